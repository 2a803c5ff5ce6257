// The registry client against wire doubles: where basic credentials may go
// when a registry sends its clients to a token service.
#include "container/registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/testing.h"

namespace qv::container {
namespace {

TEST(Registry, CredentialsGoToATokenServiceOnlyWhereTheyTravelNoWorse) {
  struct Case {
    const char* realm;
    const char* registryScheme;
    bool want;
  } cases[] = {
      {"https://auth.example/token", "https", true},  {"HTTPS://auth.example/token", "https", true},
      {"http://auth.example/token", "https", false},  {"http://auth.example/token", "http", true},
      {"http://127.0.0.1:5001/token", "https", true}, {"http://localhost/token", "https", true},
      {"http://[::1]:5001/token", "https", true},     {"http://auth.example:x/token", "http", false},  // unreadable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry::CredentialsMayGoToRealm(c.realm, c.registryScheme), c.want)
        << c.realm << " from " << c.registryScheme;
  }
}

std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_UP)) {
      continue;
    }
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf)) out = buf;
  }
  ::freeifaddrs(list);
  return out;
}

// A registry over TLS on loopback whose challenge names a plain-HTTP token
// service: the credentials go to one on loopback, one elsewhere is asked
// anonymously and the pull token still comes.
TEST(Registry, BasicCredentialsNeverGoToAPlainHTTPTokenServiceElsewhere) {
  const std::string elsewhere = NonLoopbackIPv4();
  if (elsewhere.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  testing::TempDir d;
  ASSERT_EQ(std::system(("cd " + d.path() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -keyout reg.key -out reg.crt -days 1 -subj /CN=127.0.0.1"
                         " -addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                            .c_str()),
            0);

  std::mutex mu;
  std::string realmHost;
  std::vector<std::string> tokenAuth;  // the Authorization of each token request
  httplib::Server tokens;
  tokens.Get("/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    tokenAuth.push_back(req.get_header_value("Authorization"));
    res.set_content(R"({"token":"t1"})", "application/json");
  });
  const int tokenPort = tokens.bind_to_any_port("0.0.0.0");
  ASSERT_GT(tokenPort, 0);

  httplib::SSLServer reg(d.Join("reg.crt").c_str(), d.Join("reg.key").c_str());
  ASSERT_TRUE(reg.is_valid());
  const std::string manifest = R"({"schemaVersion":2})";
  reg.Get("/v2/a/b/manifests/1", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer t1") {
      std::lock_guard lk(mu);
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     fmt::format(R"(Bearer realm="http://{}:{}/token",service="reg")", realmHost, tokenPort));
      return;
    }
    res.set_header("Docker-Content-Digest", registry::SHA256Digest(manifest));
    res.set_content(manifest, registry::kMediaOCIManifest);
  });
  const int regPort = reg.bind_to_any_port("127.0.0.1");
  ASSERT_GT(regPort, 0);
  // One request per connection, so that stopping waits for no idle client.
  tokens.set_keep_alive_max_count(1);
  reg.set_keep_alive_max_count(1);
  std::thread tokenThread([&] { tokens.listen_after_bind(); });
  std::thread regThread([&] { reg.listen_after_bind(); });

  const std::string domain = fmt::format("127.0.0.1:{}", regPort);
  std::filesystem::create_directories(d.Join("certs/" + domain));
  std::filesystem::copy_file(d.Join("reg.crt"), d.Join("certs/" + domain + "/ca.crt"));
  registry::TransportOptions opts;
  opts.certsDir = d.Join("certs");

  struct Case {
    std::string realmHost, wantAuth;
  } cases[] = {{"127.0.0.1", "Basic dTpw"}, {elsewhere, ""}};
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      realmHost = c.realmHost;
      tokenAuth.clear();
    }
    auto r = registry::NewResolver("u", "p", opts)->Resolve(domain + "/a/b:1");
    EXPECT_FALSE(r.err) << r.err;
    EXPECT_EQ(r.value.digest, registry::SHA256Digest(manifest));
    std::lock_guard lk(mu);
    EXPECT_EQ(tokenAuth, std::vector<std::string>{c.wantAuth}) << c.realmHost;
  }
  tokens.stop();
  reg.stop();
  tokenThread.join();
  regThread.join();
}

TEST(Registry, ATransferThatStallsEndsAtTheStallLimit) {
  // A registry that sends the first bytes of a blob and then nothing more.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  httplib::Server reg;
  reg.Get("/v2/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  reg.Get(R"(/v2/a/b/blobs/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("0123456789", 10);
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
      return false;
    });
  });
  int port = reg.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { reg.listen_after_bind(); });

  registry::TransportOptions opts;
  opts.stallTimeoutSec = 1;
  registry::Descriptor blob;
  blob.mediaType = "application/octet-stream";
  blob.digest = registry::SHA256Digest(std::string(1000, 'x'));
  blob.size = 1000;
  size_t got = 0;
  auto start = std::chrono::steady_clock::now();
  Error err = registry::NewResolver("", "", opts)
                  ->Fetch(fmt::format("127.0.0.1:{}/a/b:1", port), blob, [&](std::string_view chunk) {
                    got += chunk.size();
                    return Error();
                  });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err);
  EXPECT_EQ(got, 10u);
  // The default limit is a minute: ending well before it shows the option at work.
  EXPECT_LT(took, std::chrono::seconds(15)) << err;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  reg.stop();
  serving.join();
}

}  // namespace
}  // namespace qv::container
