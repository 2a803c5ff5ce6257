// Reading the runtimes' JSON records (the daemon's inspect answers, OCI specs,
// image configurations) defensively: a missing or odd member reads as empty
// instead of throwing; and Go's 32-bit float parsing of their number texts.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/errors.h"

namespace qv::container {

// The member `key` of an object; JSON null when absent or not an object.
const nlohmann::json& jget(const nlohmann::json& j, const char* key);
// The member as text, integer or flag; empty, 0 or false when absent or of
// another kind (a float member reads as its integer part).
std::string jstr(const nlohmann::json& j, const char* key);
int64_t jint(const nlohmann::json& j, const char* key);
bool jbool(const nlohmann::json& j, const char* key);
// The texts of a list, other elements skipped; empty when not a list.
std::vector<std::string> jstrings(const nlohmann::json& list);
// The texts of the member list `key`.
std::vector<std::string> jstrs(const nlohmann::json& j, const char* key);
// The text members of the member object `key`.
std::map<std::string, std::string> jmap(const nlohmann::json& j, const char* key);

// Go's strconv.ParseFloat(s, 32), with its error texts.
Result<float> ParseFloat32(const std::string& s);

}  // namespace qv::container
