// A small URL splitter: the parts and the errors that proxy selection, the
// registry's token realm and the health checks read.
#include "common/url.h"

#include "common/gofmt.h"

namespace qv {
namespace {

// Splits a URL by peeling parts off the text: SplitURL cuts the fragment at the first '#', then
// ParseNoFragment takes scheme, query, authority and path in that order. Delimiters are looked for
// in the raw text and Unescape runs on the pieces afterwards, so an escaped delimiter does not
// split a part. The parts collect in one URLParts; the first error discards it, and SplitURL puts
// "parse" and the quoted text in front. Hostname and Port split the stored host again on each
// call.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that IsHex accepted; other characters give a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether a character may stand unescaped in an authority part: letters,
// digits, the unreserved marks, the sub-delimiters and ':', and the part's own
// `extra` ones.
bool AuthorityCharOK(char c, std::string_view extra) {
  static constexpr std::string_view kShared = "-._~!$&'()*+,;=:";
  return IsAlnum(c) || kShared.find(c) != std::string_view::npos || extra.find(c) != std::string_view::npos;
}

// A host also carries brackets (IPv6) and, as readers accept them, '<', '>' and '"'.
bool HostCharOK(char c) { return AuthorityCharOK(c, "[]<>\""); }

// Only Host adds checks in Unescape; the other modes decode alike, and '+' stays '+' in each.
enum class Mode { Path, Host, UserPassword, Fragment };

// Percent-decoding with the readers' checks: every '%' needs two hex digits,
// a host may escape only non-ASCII bytes (and "%25"), and a host's plain ASCII
// characters must be allowed ones.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return {"", Error::Format("invalid URL escape {}", Quote(s.substr(i, 3)))};
      }
      // A first digit below 8 means an ASCII byte: in a host "%41" is refused, while "%C3" passes.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return {"", Error::Format("invalid URL escape {}", Quote(s.substr(i, 3)))};
      }
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && !HostCharOK(c)) {
      return {"", Error::Format("invalid character {} in host name", Quote(s.substr(i, 1)))};
    }
    out += c;
    ++i;
  }
  return {out, {}};
}

// Accepts nothing, a bare ':' or ':' with digits. The number's range is not checked here.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// User information also carries its escapes and '@'.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!AuthorityCharOK(c, "%@")) return false;
  }
  return true;
}

// The port is checked on the raw text but stays in the result. In brackets the search starts after
// the last ']', so the colons of "[::1]:80" are skipped and only ":80" is checked.
Result<std::string> ParseHost(std::string_view host) {
  if (HasPrefix(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return {"", Error::New("missing ']' in host")};
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return {"", Error::Format("invalid port {} after host", Quote(colonPort))};
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return {"", Error::Format("invalid port {} after host", Quote(colonPort))};
  }
  return Unescape(host, Mode::Host);
}

// The URL without its fragment; errors are bare (the caller adds "parse ...").
Error ParseNoFragment(std::string_view raw, URLParts& u) {
  for (char c : raw) {
    // Without the cast, a signed char would make bytes from 0x80 up negative and refuse them as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest = raw;
  // Looks for a scheme up to the first character that cannot be in one. "/a:b" stops at '/' and
  // "1a:b" at its leading digit, so neither has a scheme and `rest` stays the whole text.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme = LowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  // A lone '?' at the end is dropped and leaves the query empty; "a?b?" takes the other branch and
  // gives the query "b?".
  if (HasSuffix(rest, "?") && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x", "host:3128").
      u.opaque = std::string(rest);
      return {};
    }
    // Reached only without a scheme: "1a:b/c" fails here, while "a/b:c" passes because its colon
    // comes after the first slash.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !HasPrefix(rest, "///")) && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the user information, so "u:p@x@h" gives the host "h" and leaves "p@x" as
    // the password.
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (host.err) return host.err;
    u.host = std::move(host.value);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      // Checked before decoding, so '%' must pass here; Unescape then checks the escapes
      // themselves.
      if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
      // The first raw colon ends the user name. Without one, substr takes the whole text and no
      // ':' is added.
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), Mode::UserPassword);
      if (user.err) return user.err;
      u.userinfo = std::move(user.value);
      if (colon != std::string_view::npos) {
        auto pass = Unescape(userinfo.substr(colon + 1), Mode::UserPassword);
        if (pass.err) return pass.err;
        u.userinfo += ":" + pass.value;
      }
    }
  }

  auto path = Unescape(rest, Mode::Path);
  if (path.err) return path.err;
  u.path = std::move(path.value);
  return {};
}

}  // namespace

std::string URLParts::Hostname() const {
  std::string_view h = host;
  // The digits check keeps "[::1]" whole: its last colon is followed by "1]", which is no port.
  // The brackets come off only after the port, since they must be at both ends.
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (HasPrefix(h, "[") && HasSuffix(h, "]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URLParts::Port() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

Result<URLParts> SplitURL(std::string_view raw) {
  URLParts u;
  std::string_view noFragment = raw;
  std::string_view fragment;
  bool hasFragment = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    noFragment = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
    hasFragment = true;
  }
  if (Error err = ParseNoFragment(noFragment, u)) {
    return {{}, Error::Format("parse {}: {}", Quote(noFragment), err)};
  }
  if (hasFragment) {
    auto frag = Unescape(fragment, Mode::Fragment);
    // This error quotes the whole URL, whereas the one above quotes it without the fragment.
    if (frag.err) return {{}, Error::Format("parse {}: {}", Quote(raw), frag.err)};
    u.fragment = std::move(frag.value);
  }
  return {std::move(u), {}};
}

}  // namespace qv
