// Proxy choice from the monitor's proxy variables.
#include "utils/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::utils {
namespace {

const char* const kVars[] = {"QV_HTTP_PROXY", "QV_HTTPS_PROXY", "NO_PROXY", "REQUEST_METHOD"};

// An environment with the four variables of one case (unset where null).
EnvironmentPtr ProxyEnv(const char* http, const char* https, const char* noProxy, const char* method) {
  const char* values[] = {http, https, noProxy, method};
  std::vector<std::string> entries;
  for (int i = 0; i < 4; ++i) {
    if (values[i]) entries.push_back(std::string(kVars[i]) + "=" + values[i]);
  }
  return NewEnvironment(entries);
}

struct Case {
  const char* http;
  const char* https;
  const char* noProxy;
  const char* method;
  const char* url;
  std::string want;
  std::string wantErr;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto env = ProxyEnv(c.http, c.https, c.noProxy, c.method);
    auto r = ProxyFromQvEnvironment(*env, c.url);
    std::string ctx = std::string("url=") + c.url + " http=" + (c.http ? c.http : "-") +
                      " https=" + (c.https ? c.https : "-") + " no_proxy=" + (c.noProxy ? c.noProxy : "-");
    EXPECT_EQ(r.value, c.want) << ctx;
    EXPECT_EQ(r.err.message(), c.wantErr) << ctx;
  }
}

TEST(ProxyFromQvEnvironment, SchemeChoice) {
  RunCases({
      {nullptr, nullptr, nullptr, nullptr, "https://registry.example.com/v2/", "", ""},
      {"http://hp:3128", nullptr, nullptr, nullptr, "http://registry.example.com/v2/", "http://hp:3128", ""},
      {"http://hp:3128", nullptr, nullptr, nullptr, "https://registry.example.com/v2/", "http://hp:3128", ""},
      {"http://hp:3128", "https://sp:3129", nullptr, nullptr, "https://registry.example.com/", "https://sp:3129", ""},
      {"http://hp:3128", "https://sp:3129", nullptr, nullptr, "http://registry.example.com/", "http://hp:3128", ""},
      {nullptr, "https://sp:3129", nullptr, nullptr, "http://registry.example.com/", "", ""},
      {"", "", nullptr, nullptr, "https://registry.example.com/", "", ""},
  });
}

TEST(ProxyFromQvEnvironment, CGIRefusesHTTPProxyOnly) {
  RunCases({
      {nullptr, "http://sp:3129", nullptr, "GET", "https://registry.example.com/", "http://sp:3129", ""},
      {nullptr, nullptr, nullptr, "GET", "https://registry.example.com/", "", ""},
  });
  auto env = ProxyEnv("http://hp:3128", nullptr, nullptr, "POST");
  auto r = ProxyFromQvEnvironment(*env, "https://registry.example.com/");
  EXPECT_EQ(r.err, ErrProxyInCGI());
  EXPECT_EQ(r.value, "");
  // Refused before the exclusions are looked at.
  EXPECT_EQ(ProxyFromQvEnvironment(*env, "http://localhost/").err, ErrProxyInCGI());
}

TEST(ProxyFromQvEnvironment, ProxyValueForms) {
  const char* u = "http://registry.example.com/";
  RunCases({
      {"proxy.corp:3128", nullptr, nullptr, nullptr, u, "http://proxy.corp:3128", ""},
      {"10.0.0.1:3128", nullptr, nullptr, nullptr, u, "http://10.0.0.1:3128", ""},
      {"proxy.corp", nullptr, nullptr, nullptr, u, "http://proxy.corp", ""},
      {"socks5://s.corp:1080", nullptr, nullptr, nullptr, u, "socks5://s.corp:1080", ""},
      {"HTTPS://user:pw@p.corp:443", nullptr, nullptr, nullptr, u, "HTTPS://user:pw@p.corp:443", ""},
      {"%zz", nullptr, nullptr, nullptr, u, "",
       R"(invalid proxy address "%zz": parse "%zz": invalid URL escape "%zz")"},
      {"http://p.corp\n", nullptr, nullptr, nullptr, u, "",
       R"(invalid proxy address "http://p.corp\n": parse "http://p.corp\n": net/url: invalid control character in URL)"},
      // Credentials never reach the error, not even in part.
      {"http://user:s3cret@p.corp\n", nullptr, nullptr, nullptr, u, "",
       R"(invalid proxy address "http://xxxxx:xxxxx@p.corp\n": parse "http://xxxxx:xxxxx@p.corp\n": net/url: invalid control character in URL)"},
      {"http://user:s3c%zzret@p.corp:3128", nullptr, nullptr, nullptr, u, "",
       R"(invalid proxy address "http://xxxxx:xxxxx@p.corp:3128": parse "http://xxxxx:xxxxx@p.corp:3128": net/url: invalid userinfo)"},
  });
}

TEST(ProxyFromQvEnvironment, LoopbackNeverProxied) {
  RunCases({
      {"http://hp:3128", nullptr, nullptr, nullptr, "http://localhost:5000/v2/", "", ""},
      {"http://hp:3128", nullptr, nullptr, nullptr, "http://LocalHost/", "", ""},
      {"http://hp:3128", nullptr, nullptr, nullptr, "http://127.0.0.1:5000/v2/", "", ""},
      {"http://hp:3128", nullptr, nullptr, nullptr, "http://127.9.9.9/", "", ""},
      {"http://hp:3128", nullptr, nullptr, nullptr, "http://[::1]:5000/", "", ""},
      {"http://hp:3128", nullptr, nullptr, nullptr, "http://[::ffff:127.0.0.1]/", "", ""},
      {"http://hp:3128", nullptr, nullptr, nullptr, "http://128.0.0.1/", "http://hp:3128", ""},
  });
}

TEST(ProxyFromQvEnvironment, NoProxyForms) {
  const char* hp = "http://hp:3128";
  const std::string P = hp;
  RunCases({
      {hp, nullptr, "*", nullptr, "http://anything.example/", "", ""},
      {hp, nullptr, "example.com", nullptr, "http://example.com/", "", ""},
      {hp, nullptr, "example.com", nullptr, "http://reg.example.com/", "", ""},
      {hp, nullptr, "example.com", nullptr, "http://notexample.com/", P, ""},
      {hp, nullptr, ".example.com", nullptr, "http://reg.example.com/", "", ""},
      {hp, nullptr, ".example.com", nullptr, "http://example.com/", P, ""},
      {hp, nullptr, "*.example.com", nullptr, "http://a.b.example.com/", "", ""},
      {hp, nullptr, "*.example.com", nullptr, "http://example.com/", P, ""},
      {hp, nullptr, " other.org , EXAMPLE.com ", nullptr, "http://Reg.Example.COM/", "", ""},
      {hp, nullptr, "example.com:5000", nullptr, "http://example.com:5000/", "", ""},
      {hp, nullptr, "example.com:5000", nullptr, "http://example.com/", P, ""},
      {hp, nullptr, "example.com:80", nullptr, "http://example.com/", "", ""},
      {hp, nullptr, "10.0.0.0/8", nullptr, "http://10.1.2.3:5000/", "", ""},
      {hp, nullptr, "10.0.0.0/8", nullptr, "http://11.0.0.1/", P, ""},
      {hp, nullptr, "192.168.1.5", nullptr, "http://192.168.1.5/", "", ""},
      {hp, nullptr, "192.168.1.5:8443", nullptr, "http://192.168.1.5:8443/", "", ""},
      {hp, nullptr, "192.168.1.5:8443", nullptr, "http://192.168.1.5/", P, ""},
      {hp, nullptr, "2001:db8::/32", nullptr, "http://[2001:db8::5]/", "", ""},
      {hp, nullptr, "[2001:db8::1]:80", nullptr, "http://[2001:db8::1]/", "", ""},
      {hp, nullptr, "[2001:db8::1]:80", nullptr, "http://[2001:db8::2]/", P, ""},
      {hp, nullptr, ":80,,", nullptr, "http://example.com/", P, ""},
  });
}

TEST(ProxyFromQvEnvironment, UnparsableRequestURL) {
  auto env = ProxyEnv("http://hp:3128", nullptr, nullptr, nullptr);
  auto r = ProxyFromQvEnvironment(*env, "http://reg:port/");
  EXPECT_EQ(r.err.message(), R"(parse "http://reg:port/": invalid port ":port" after host)");
}

}  // namespace
}  // namespace qv::utils
