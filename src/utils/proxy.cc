// Proxy selection from the monitor's proxy variables, with the usual
// proxy-from-environment rules, and a small URL splitter for it.
#include "utils/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/hexec.h"

namespace qv::utils {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a character may stand unescaped in an authority part: letters,
// digits, the unreserved marks, the sub-delimiters and ':', and the part's own
// `extra` ones.
bool AuthorityCharOK(char c, std::string_view extra) {
  static constexpr std::string_view kShared = "-._~!$&'()*+,;=:";
  return IsAlnum(c) || kShared.find(c) != std::string_view::npos || extra.find(c) != std::string_view::npos;
}

// A host also carries brackets (IPv6) and, as readers accept them, '<', '>' and '"'.
bool HostCharOK(char c) { return AuthorityCharOK(c, "[]<>\""); }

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
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme = Lower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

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
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (host.err) return host.err;
    u.host = std::move(host.value);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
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

// An IP address in 16-byte form, IPv4 as IPv4-mapped IPv6, so that IPv4
// addresses and their mapped forms compare equal.
using IP = std::array<uint8_t, 16>;

std::optional<IP> ParseIP(std::string_view s) {
  std::string text(s);
  IP ip{};
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4(const IP& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static const IP v6loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == v6loopback;
}

struct CIDR {
  IP net{};
  int bits = 0;  // over the 16-byte form

  bool Contains(const IP& ip) const {
    for (int i = 0; i < 16; ++i) {
      int left = bits - i * 8;
      if (left <= 0) break;
      uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
      if ((net[i] & mask) != (ip[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash), bitsText = s.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  std::string text(addr);
  CIDR cidr;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    if (bits > 32) return std::nullopt;
    cidr.net[10] = cidr.net[11] = 0xff;
    std::memcpy(&cidr.net[12], &a4, 4);
    cidr.bits = 96 + bits;
  } else if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (bits > 128) return std::nullopt;
    std::memcpy(cidr.net.data(), &a6, 16);
    cidr.bits = bits;
  } else {
    return std::nullopt;
  }
  return cidr;
}

// net.SplitHostPort: "host:port" or "[host]:port", nothing else.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, i));
    if (host.find(':') != std::string::npos) return false;
  }
  if (hostport.find('[', j) != std::string_view::npos) return false;
  if (hostport.find(']', k) != std::string_view::npos) return false;
  port = std::string(hostport.substr(i + 1));
  return true;
}

// The NO_PROXY list, read into address and domain matchers.
struct NoProxy {
  bool all = false;
  struct IPMatch {
    std::optional<CIDR> cidr;
    IP ip{};
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // with its leading '.'
    std::string port;
    bool matchHost = false;  // the bare name matches too
  };
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;

  explicit NoProxy(std::string_view list) {
    for (const auto& entry : Split(list, ",")) {
      std::string p = Lower(TrimSpace(entry));
      if (p.empty()) continue;
      if (p == "*") {
        all = true;
        return;
      }
      if (auto cidr = ParseCIDR(p)) {
        ips.push_back({cidr, {}, ""});
        continue;
      }
      std::string phost, pport;
      if (SplitHostPort(p, phost, pport)) {
        if (phost.empty()) continue;  // no host part: a malformed entry
      } else {
        phost = p;
      }
      if (auto ip = ParseIP(phost)) {
        ips.push_back({std::nullopt, *ip, pport});
        continue;
      }
      if (HasPrefix(phost, "*.")) phost.erase(0, 1);
      bool matchHost = false;
      if (phost[0] != '.') {
        matchHost = true;
        phost.insert(0, ".");
      }
      domains.push_back({phost, pport, matchHost});
    }
  }

  // Whether a request to host:port goes through the proxy.
  bool UseProxy(const std::string& host, const std::string& port) const {
    if (host.find_first_of("[]") != std::string::npos) return false;
    if (host == "localhost") return false;
    std::optional<IP> ip = ParseIP(host);
    if (ip && IsLoopback(*ip)) return false;
    if (all) return false;
    if (ip) {
      for (const auto& m : ips) {
        if (m.cidr ? m.cidr->Contains(*ip) : (m.ip == *ip && (m.port.empty() || m.port == port))) return false;
      }
    }
    for (const auto& m : domains) {
      if (HasSuffix(host, m.suffix) || (m.matchHost && host == std::string_view(m.suffix).substr(1))) {
        if (m.port.empty() || m.port == port) return false;
      }
    }
    return true;
  }
};

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "";
}

}  // namespace

std::string URLParts::Hostname() const {
  std::string_view h = host;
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
    if (frag.err) return {{}, Error::Format("parse {}: {}", Quote(raw), frag.err)};
    u.fragment = std::move(frag.value);
  }
  return {std::move(u), {}};
}

const Error& ErrProxyInCGI() {
  static const Error err = Error::New("refusing to use QV_HTTP_PROXY value in CGI environment");
  return err;
}

Result<std::string> ProxyFromQvEnvironment(const Environment& env, std::string_view url) {
  auto req = SplitURL(url);
  if (req.err) return {"", req.err};

  std::string proxy;
  if (req.value.scheme == "https") proxy = env.Get("QV_HTTPS_PROXY");
  if (proxy.empty()) {
    proxy = env.Get("QV_HTTP_PROXY");
    // In a CGI program the variable could come from a request's "Proxy:" header.
    if (!proxy.empty() && !env.Get("REQUEST_METHOD").empty()) return {"", ErrProxyInCGI()};
  }
  if (proxy.empty()) return {"", {}};

  std::string port = req.value.Port();
  if (port.empty()) port = DefaultPort(req.value.scheme);
  // Host names compare without regard to case.
  if (!NoProxy(env.Get("NO_PROXY")).UseProxy(Lower(req.value.Hostname()), port)) return {"", {}};

  auto parsed = SplitURL(proxy);
  if (parsed.err ||
      (parsed.value.scheme != "http" && parsed.value.scheme != "https" && parsed.value.scheme != "socks5")) {
    // A bare "host:port" (or an unknown scheme) is meant as an HTTP proxy.
    std::string withScheme = "http://" + proxy;
    if (!SplitURL(withScheme).err) return {withScheme, {}};
  }
  if (parsed.err) {
    // The error reaches logs, alerts and events: it names the address with
    // its credentials masked, and its cause comes from reading that masked
    // form, so that no part of a password is quoted.
    std::string masked = MaskProxyURL(proxy);
    Error cause = SplitURL(masked).err;
    if (!cause) cause = Error::Format("parse {}: net/url: invalid userinfo", Quote(masked));
    return {"", Error::Format("invalid proxy address {}: {}", Quote(masked), cause)};
  }
  return {proxy, {}};
}

}  // namespace qv::utils
