// Go-compatible text helpers used by log lines and error messages.
#include "common/gofmt.h"

#include <fmt/format.h>

#include <cstdint>

namespace qv {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  // The lead byte gives the length and the top bits of the rune. For "é", the bytes C3 A9, that is
  // n = 2 and 3, and the second byte then makes it (3 << 6) | 0x29 = 0xE9.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, *r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, *r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, *r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the check also keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    *r = (*r << 6) | (cc & 0x3F);
  }
  // A value below min was written with more bytes than it needs, such as C0 80 for zero. That
  // form, surrogate halves and values past the end of Unicode are refused, so Quote shows their
  // bytes one by one.
  if (*r < min || *r > 0x10FFFF || (*r >= 0xD800 && *r <= 0xDFFF)) return 0;
  return n;
}

// Close to Go's unicode.IsPrint for the runes log lines meet.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x2029) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFEFF) return false;
  return true;
}

// Appends a fractional value v/10^prec without trailing zeros, as Go's fmtFrac.
void AppendFrac(std::string& out, uint64_t v, int prec, uint64_t* rest) {
  std::string digits;
  bool print = false;
  // Digits come off the low end, and nothing is kept until the first non-zero one, which drops
  // trailing zeros but not inner ones. With prec 6, 1050000 appends ".05" and leaves 1 in rest.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  *rest = v;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Only one byte is skipped, so a valid sequence right after a bad byte is still decoded.
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The smallest int64_t has no positive counterpart, so one is added before negating and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: one unit with a fraction.
    int prec;
    const char* unit;
    if (u < 1000) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t rest;
    std::string frac;
    AppendFrac(frac, u, prec, &rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac;
    // For 3723.5 seconds this yields ".5" and 3723, which the steps below split into 3 seconds, 2
    // minutes and 1 hour: "1h2m3.5s". Once there are minutes the seconds are shown even when zero,
    // as in "2m0s".
    AppendFrac(frac, u, 9, &rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    out = std::to_string(secs) + frac + "s";
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..", so "a/../b" gives
      // "b" while "../../a" stays as it is. At the root there is nothing above, and "/../a"
      // becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A relative path whose elements all cancel, such as "a/..", is the current directory.
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined.append(part);
    any = true;
  }
  // With no non-empty part the result is empty, not the "." that CleanPath gives for an empty
  // path. A later part with a leading slash does not start over: "/a" and "/b" join to "/a/b".
  return any ? CleanPath(joined) : "";
}

std::string JoinPath(const std::vector<std::string>& parts) {
  std::string joined;
  bool any = false;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  return any ? CleanPath(joined) : "";
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, not UTF-8 characters, and an empty text then
  // gives no elements.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  size_t i = 0;
  // At most n - 1 cuts are made and the rest stays whole: with n = 2, "a=b=c" gives "a" and "b=c".
  // An empty separator makes no cut.
  while (static_cast<int>(out.size()) < n - 1) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos || sep.empty()) break;
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
  out.emplace_back(s.substr(i));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // Trailing white space leaves j equal to i, so no empty field is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's text and must not outlive it.
  return s;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z, including those of UTF-8 sequences, pass through whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv
