// Map helpers.
#pragma once

#include <map>
#include <string>

namespace qv::utils {

using StrMap = std::map<std::string, std::string>;

// A new map with the same pairs; none (nullptr) gives an empty map.
StrMap CopyStrMap(const StrMap& m);
StrMap CopyStrMap(const StrMap* m);

}  // namespace qv::utils
