// Splitting a URL into its parts, with the common URL readers' rules and
// error texts.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.h"

namespace qv {

// The parts of a URL that proxy selection looks at. `host` is the authority's
// host with its port, unescaped ("[::1]:80"); Hostname() and Port() split it.
struct URLParts {
  std::string scheme;  // lower case
  std::string opaque;  // the text after "scheme:" when no "//" follows
  std::string userinfo;
  std::string host;
  std::string path;
  std::string rawQuery;
  std::string fragment;

  std::string Hostname() const;  // without port and IPv6 brackets
  std::string Port() const;      // "" when none
};

// Splits a URL the way the common URL readers do, with their error texts
// (`parse "TEXT": invalid port ":x" after host`, `missing protocol scheme`, ...).
Result<URLParts> SplitURL(std::string_view raw);

}  // namespace qv
