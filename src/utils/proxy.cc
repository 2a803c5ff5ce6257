// Proxy selection from the monitor's proxy variables, with the usual
// proxy-from-environment rules.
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
#include "common/url.h"

namespace qv::utils {
namespace {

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
      std::string p = LowerASCII(TrimSpace(entry));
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
  if (!NoProxy(env.Get("NO_PROXY")).UseProxy(LowerASCII(req.value.Hostname()), port)) return {"", {}};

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
