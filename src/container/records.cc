// Defensive readers of the runtimes' JSON records and Go's float parsing.
#include "container/records.h"

#include <charconv>

#include "common/gofmt.h"

namespace qv::container {

using nlohmann::json;

// Looks up JSON members without throwing and converts them to plain values, with a strict float
// parser alongside. The keyed readers go through jget, which answers a failed lookup with one
// static null, so lookups can be nested without checks between them. Its reference otherwise
// points into the given document, which must outlive it.
const json& jget(const json& j, const char* key) {
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

std::string jstr(const json& j, const char* key) {
  const json& v = jget(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t jint(const json& j, const char* key) {
  const json& v = jget(j, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  // The cast cuts toward zero: 2.9 reads as 2 and -2.9 as -2.
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

bool jbool(const json& j, const char* key) {
  const json& v = jget(j, key);
  return v.is_boolean() && v.get<bool>();
}

std::vector<std::string> jstrings(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> jstrs(const json& j, const char* key) { return jstrings(jget(j, key)); }

std::map<std::string, std::string> jmap(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  const json& v = jget(j, key);
  if (!v.is_object()) return out;
  for (const auto& [k, e] : v.items()) {
    // A member of another kind leaves no key at all, not an empty text.
    if (e.is_string()) out[k] = e.get<std::string>();
  }
  return out;
}

Result<float> ParseFloat32(const std::string& s) {
  float f = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  if (ec == std::errc::result_out_of_range) {
    return {0, Error::Format("strconv.ParseFloat: parsing {}: value out of range", Quote(s))};
  }
  // from_chars stops at the first character it cannot use, so the end check is what rejects
  // "1.5x". Empty text fails through ec.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return {0, Error::Format("strconv.ParseFloat: parsing {}: invalid syntax", Quote(s))};
  }
  return {f, {}};
}

}  // namespace qv::container
