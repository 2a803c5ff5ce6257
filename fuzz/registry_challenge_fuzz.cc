// WWW-Authenticate headers come from the registry or whatever answers in its
// place: any header gives a list of challenges, never a crash, with schemes
// and parameter names in lower case; a list whose schemes and names are
// tokens, written back in quoted form, reads back as the same list. (A header
// of other bytes may read back otherwise: "o =,,=" gives a scheme "=" that
// the written form turns into a parameter. Such schemes are never answered.)
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "container/registry.h"

namespace {

using qv::container::registry::Challenge;

// HTTP's token characters.
bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool LowerCase(std::string_view s) {
  for (char c : s) {
    if (std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto challenges = qv::container::registry::ParseChallenges(header);
  // Every challenge starts with a scheme of at least one byte.
  if (challenges.size() > size) __builtin_trap();
  std::string again;
  bool tokens = true;
  for (const Challenge& c : challenges) {
    if (c.scheme.empty() || !LowerCase(c.scheme)) __builtin_trap();
    tokens = tokens && token(c.scheme);
    if (!again.empty()) again += ", ";
    again += c.scheme;
    const char* sep = " ";
    for (const auto& [key, value] : c.params) {
      if (!LowerCase(key)) __builtin_trap();
      tokens = tokens && token(key);
      again += sep + key + "=" + quoted(value);
      sep = ", ";
    }
  }
  if (!tokens) return 0;
  auto back = qv::container::registry::ParseChallenges(again);
  if (back.size() != challenges.size()) __builtin_trap();
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i].scheme != challenges[i].scheme || back[i].params != challenges[i].params) __builtin_trap();
  }
  return 0;
}
