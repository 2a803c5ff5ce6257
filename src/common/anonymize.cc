// Prefix-driven masking of secret values.
#include "common/anonymize.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "common/gofmt.h"

namespace qv {
namespace {

bool IsSeparator(unsigned char c) {
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case '(':
    case ')':
    case ',':
    case ':':
    case '=':
    case '{':
    case '}': return true;
    default: return false;
  }
}

bool IsWhite(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0: return true;
    default: return false;
  }
}

}  // namespace

const std::vector<std::string>& SecretPrefixes() {
  static const std::vector<std::string> prefixes = {
      "-acltoken",
      "-cluster_secret_key",
      "-jwt_issuer",
      "-oidc_issuer",
      "-userpwd",
      "AWS_ACCESS_KEY_ID",
      "AWS_CMK",
      "AWS_SECRET_ACCESS_KEY",
      "AWS_SECRET_TOKEN_KEY",
      "AZURE_CERTIFICATE_PASSWORD",
      "AZURE_CLIENT_ID",
      "AZURE_CLIENT_SECRET",
      "AZURE_PASSWORD",
      "AZURE_TENANT_ID",
      "AZURE_VAULT_URL",
      "DCOS_SECRETS_PASSWORD",
      "DCOS_SECRETS_USERNAME",
      "DOCKER_HUB_PASSWD",
      "ETCD_PASSWORD",
      "HTTP_PASSWORD",
      "JQO_CUSTOMER_ROOT_KEY",
      "JQO_SERVICE_API_KEY",
      "MINIO_CERT_PASSWD",
      "QVNCONFIG_PASSWORD",
      "QUVENOR_AUTH_JWT_ISSUER",
      "QUVENOR_AUTH_JWT_SHAREDSECRET",
      "QUVENOR_AUTH_OIDC_ISSUER",
      "QUVENOR_AUTH_TALVE_KEY",
      "QUVENOR_AUTH_SYSTEM_APPS_KEY",
      "QUVENOR_AUTH_SYSTEM_KEY",
      "QVN_AUTH_SYSTEM_KEY",
      "QVN_JWT_ISSUER",
      "QVN_JWT_SHARED_SECRET",
      "QVN_OIDC_ISSUER",
      "QV_MORIX_PASSWORD",
      "REGISTRY_CONFIG",
      "REGISTRY_PASS",
      "REGISTRY_SECRET",
      "VAULT_TOKEN",
      "VSPHERE_PASSWORD",
      "VSPHERE_USER",
  };
  return prefixes;
}

Anon NewAnonymizer(const std::vector<std::string>& prefixes) { return Anon(prefixes); }

const Anon& SharedAnon() {
  static const Anon anon = NewAnonymizer(SecretPrefixes());
  return anon;
}

namespace {

struct SecretNames {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};

SecretNames& KnownSecretNames() {
  static SecretNames s;
  return s;
}

bool EndsWithProxy(std::string_view name) {
  constexpr std::string_view suffix = "_proxy";
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

void AddSecretEnvName(std::string name) {
  auto& s = KnownSecretNames();
  std::lock_guard lock(s.mu);
  s.names.insert(std::move(name));
}

bool IsSecretEnvName(std::string_view name) {
  auto& s = KnownSecretNames();
  std::lock_guard lock(s.mu);
  return s.names.find(name) != s.names.end();
}

std::string MaskEnvEntry(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return SharedAnon().Replace(entry);
  std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
  const auto& table = SecretPrefixes();
  std::string out(entry.substr(0, eq + 1));
  // The anonymizer stops at white space; a value known to be secret is
  // hidden whole, line breaks and blanks included.
  if (IsSecretEnvName(name) || std::find(table.begin(), table.end(), name) != table.end()) {
    out.append(value.size(), '*');
  } else if (EndsWithProxy(name)) {
    out += MaskProxyURL(value);
  } else {
    out += value;
  }
  return SharedAnon().ReplaceBytes(out);
}

std::string MaskCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // The value of a name nobody knows to be secret stays as it is.
    out += args[i].find('=') == std::string::npos ? args[i] : MaskEnvEntry(args[i]);
  }
  return SharedAnon().ReplaceBytes(out);
}

std::string Anon::Replace(std::string_view text) const {
  std::string copy(text);
  ReplaceBytes(copy);
  return copy;
}

std::string& Anon::ReplaceBytes(std::string& buf) const {
  if (buf.empty()) return buf;
  const size_t n = buf.size();
  for (const auto& prefix : prefixes_) {
    if (prefix.empty()) continue;
    size_t pos = 0;
    while (pos < n) {
      size_t at = buf.find(prefix, pos);
      if (at == std::string::npos) break;
      pos = at + prefix.size();
      if (pos >= n) break;
      auto c = static_cast<unsigned char>(buf[pos]);
      if (!IsSeparator(c) && !IsWhite(c)) continue;  // part of a longer word
      while (pos < n && (IsSeparator(buf[pos]) || IsWhite(buf[pos]))) ++pos;
      while (pos < n && !IsWhite(buf[pos])) {
        if (!IsSeparator(buf[pos])) buf[pos] = '*';
        ++pos;
      }
    }
  }
  return buf;
}

std::string MaskProxyURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) {
    // A password holding an unescaped '/', '?' or '#' ends the authority
    // early, leaving text that is no host[:port]: then everything up to the
    // last '@' is taken for the credentials.
    auto isHostPort = [](std::string_view hp) {
      if (HasPrefix(hp, "[")) {
        size_t close = hp.find(']');
        if (close == std::string_view::npos) return false;
        hp.remove_prefix(close + 1);
        if (hp.empty()) return true;
      } else {
        size_t colon = hp.find(':');
        std::string_view host = hp.substr(0, colon);
        if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                   "0123456789-._~%!$&'()*+,;=") != std::string_view::npos) {
          return false;
        }
        if (colon == std::string_view::npos) return true;
        hp.remove_prefix(colon);
      }
      return hp.size() > 1 && hp[0] == ':' && hp.find_first_not_of("0123456789", 1) == std::string_view::npos;
    };
    at = url.rfind('@');
    if (at == std::string_view::npos || at < start || isHostPort(url.substr(start, end - start))) {
      return std::string(url);
    }
  }
  std::string_view info = url.substr(start, at - start);
  std::string masked = info.find(':') == std::string_view::npos ? "xxxxx" : "xxxxx:xxxxx";
  return std::string(url.substr(0, start)) + masked + std::string(url.substr(at));
}

}  // namespace qv
