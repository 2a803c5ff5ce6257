// Base64 as the API server, Docker configurations and registry logins use it.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.h"

namespace qv {

// Standard alphabet with padding (RFC 4648 section 4); `urlSafe` uses the
// alphabet of section 5, still padded.
std::string Base64Encode(std::string_view data, bool urlSafe = false);
// Strict decoding of the standard alphabet with padding; line breaks are
// not allowed. Errors name the offset of the first bad byte.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qv
