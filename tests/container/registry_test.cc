// The registry client against wire doubles: where basic credentials may go
// when a registry sends its clients to a token service, the proxy of each
// redirect hop, and the bounds on slow answers.
#include "container/registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/testing.h"

namespace qv::container {
namespace {

// An https realm qualifies in either letter case, a plain HTTP one only when its host is loopback:
// localhost, ::1 or an address starting with 127. "127.0.0.1.nip.io" and "127.example" merely
// begin like such an address. They are names that DNS may point anywhere, so comparing prefixes
// would not do. A realm that cannot be parsed gets no credentials.
TEST(Registry, CredentialsGoToATokenServiceOnlyWhereTheyTravelNoWorse) {
  // How the registry itself is reached does not count: a mirror on loopback
  // over plain HTTP may name a token service anywhere.
  struct Case {
    const char* realm;
    bool want;
  } cases[] = {
      {"https://auth.example/token", true},   {"HTTPS://auth.example/token", true},
      {"http://auth.example/token", false},   {"http://127.0.0.1:5001/token", true},
      {"http://localhost/token", true},       {"http://[::1]:5001/token", true},
      {"http://127.3.2.1/token", true},       {"http://127.0.0.1.nip.io/token", false},
      {"http://127.example/token", false},    {"http://[::2]/token", false},
      {"http://auth.example:x/token", false},  // unreadable
  };
  for (const auto& c : cases) EXPECT_EQ(registry::CredentialsMayGoToRealm(c.realm), c.want) << c.realm;
}

// Gives the first IPv4 address of an interface that is up and not loopback, or an empty string
// when there is none or the list cannot be read.
std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read through it.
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

// A registry on loopback, over TLS or over plain HTTP, whose challenge names
// a plain-HTTP token service: the credentials go to one on loopback, one
// elsewhere is asked anonymously and the pull token still comes.
TEST(Registry, BasicCredentialsNeverGoToAPlainHTTPTokenServiceElsewhere) {
  const std::string elsewhere = NonLoopbackIPv4();
  // Without a second address the token service could not be reached as "elsewhere", and half of
  // the cases would have nothing to test.
  if (elsewhere.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  testing::TempDir d;
  ASSERT_EQ(std::system(("cd " + d.path() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -keyout reg.key -out reg.crt -days 1 -subj /CN=127.0.0.1"
                         " -addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                            .c_str()),
            0);

  // Guards realmHost and tokenAuth, which the servers' threads and the test's loop both use.
  std::mutex mu;
  std::string realmHost;
  std::vector<std::string> tokenAuth;  // the Authorization of each token request
  httplib::Server tokens;
  // The token is handed to anyone who asks. Whether credentials came along shows only in the
  // recorded header.
  tokens.Get("/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    tokenAuth.push_back(req.get_header_value("Authorization"));
    res.set_content(R"({"token":"t1"})", "application/json");
  });
  // Bound to all addresses, so one server and one port stand for both the loopback realm and the
  // one elsewhere.
  const int tokenPort = tokens.bind_to_any_port("0.0.0.0");
  ASSERT_GT(tokenPort, 0);

  const std::string manifest = R"({"schemaVersion":2})";
  auto serveManifest = [&](const httplib::Request& req, httplib::Response& res) {
    // Without the pull token the answer is a challenge that points at the realm of the current
    // case. With it the manifest follows, so a successful Resolve has been through the token
    // service.
    if (req.get_header_value("Authorization") != "Bearer t1") {
      std::lock_guard lk(mu);
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     fmt::format(R"(Bearer realm="http://{}:{}/token",service="reg")", realmHost, tokenPort));
      return;
    }
    res.set_header("Docker-Content-Digest", registry::SHA256Digest(manifest));
    res.set_content(manifest, registry::kMediaOCIManifest);
  };
  httplib::SSLServer tlsReg(d.Join("reg.crt").c_str(), d.Join("reg.key").c_str());
  ASSERT_TRUE(tlsReg.is_valid());
  httplib::Server plainReg;
  tlsReg.Get("/v2/a/b/manifests/1", serveManifest);
  plainReg.Get("/v2/a/b/manifests/1", serveManifest);
  // The ports are settled before the threads start, because the challenge text, the certificate
  // directory and the references are built from them.
  const int tlsPort = tlsReg.bind_to_any_port("127.0.0.1");
  const int plainPort = plainReg.bind_to_any_port("127.0.0.1");
  ASSERT_GT(tlsPort, 0);
  ASSERT_GT(plainPort, 0);
  // One request per connection, so that stopping waits for no idle client.
  tokens.set_keep_alive_max_count(1);
  tlsReg.set_keep_alive_max_count(1);
  plainReg.set_keep_alive_max_count(1);
  // listen_after_bind blocks until stop is called, so each server gets a thread of its own.
  std::thread tokenThread([&] { tokens.listen_after_bind(); });
  std::thread tlsThread([&] { tlsReg.listen_after_bind(); });
  std::thread plainThread([&] { plainReg.listen_after_bind(); });

  const std::string tlsDomain = fmt::format("127.0.0.1:{}", tlsPort);
  std::filesystem::create_directories(d.Join("certs/" + tlsDomain));
  // The directory is named after host and port, as in the references below. Being self-signed, the
  // certificate serves as its own authority in ca.crt.
  std::filesystem::copy_file(d.Join("reg.crt"), d.Join("certs/" + tlsDomain + "/ca.crt"));
  registry::TransportOptions opts;
  opts.certsDir = d.Join("certs");

  struct Case {
    const char* registry;
    // wantAuth is the complete header the token service should see: the Basic form of the user and
    // password given to NewResolver, or an empty string where the request must come without one.
    std::string domain, realmHost, wantAuth;
  } cases[] = {
      {"tls", tlsDomain, "127.0.0.1", "Basic dTpw"},
      {"tls", tlsDomain, elsewhere, ""},
      {"plain", fmt::format("127.0.0.1:{}", plainPort), "127.0.0.1", "Basic dTpw"},
      {"plain", fmt::format("127.0.0.1:{}", plainPort), elsewhere, ""},
  };
  for (const auto& c : cases) {
    {
      // Both are reset under the lock before the next Resolve, so the record holds the requests of
      // one case only.
      std::lock_guard lk(mu);
      realmHost = c.realmHost;
      tokenAuth.clear();
    }
    auto r = registry::NewResolver("u", "p", opts)->Resolve(c.domain + "/a/b:1");
    EXPECT_FALSE(r.err) << r.err;
    EXPECT_EQ(r.value.digest, registry::SHA256Digest(manifest));
    std::lock_guard lk(mu);
    // Comparing with a list of one element also demands exactly one token request. In the
    // anonymous cases that is one request with an empty header, which differs from no request at
    // all.
    EXPECT_EQ(tokenAuth, std::vector<std::string>{c.wantAuth}) << c.registry << " registry, realm on " << c.realmHost;
  }
  tokens.stop();
  tlsReg.stop();
  plainReg.stop();
  // The joins follow the stops, since the threads return only once their servers have stopped, and
  // destroying a thread that is still joinable would terminate the program.
  tokenThread.join();
  tlsThread.join();
  plainThread.join();
}

TEST(Registry, ATransferThatStallsEndsAtTheStallLimit) {
  // A registry that sends the first bytes of a blob and then nothing more.
  std::mutex mu;
  std::condition_variable cv;
  // Set at the end of the test to let the stalled handler go. Otherwise stopping the server would
  // wait out the handler's 30 seconds.
  bool release = false;
  httplib::Server reg;
  reg.Get("/v2/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  reg.Get(R"(/v2/a/b/blobs/.*)", [&](const httplib::Request&, httplib::Response& res) {
    // The answer promises 1000 bytes. The first call, at offset 0, sends ten of them. The next
    // call blocks, and its false then aborts the transfer.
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
  // The descriptor agrees with the promised length, so nothing looks wrong to the client until the
  // bytes stop coming.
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
  // What arrived before the stall had already been passed to the callback, so a caller may hold
  // part of a blob when Fetch fails.
  EXPECT_EQ(got, 10u);
  // The default limit is a minute: ending well before it shows the option at work.
  EXPECT_LT(took, std::chrono::seconds(15)) << err;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // This comes after the release, because the server's thread finishes only when its handlers have
  // returned.
  reg.stop();
  serving.join();
}

using qv::testing::ScopedEnv;

// A registry in NO_PROXY that sends a blob to storage only the proxy
// reaches ("blobs.invalid" resolves nowhere): that hop goes through the
// proxy without the registry's Authorization; a hop on the registry itself
// goes direct and keeps it.
TEST(Registry, EveryRedirectHopChoosesItsProxy) {
  // The two contents differ, so a blob served from the wrong place would fail the comparison as
  // well as the digest.
  const std::string blobA(300, 'a'), blobB(300, 'b');
  const std::string digestA = registry::SHA256Digest(blobA), digestB = registry::SHA256Digest(blobB);

  struct Seen {
    std::string path, host, auth;
  };
  std::mutex mu;
  std::vector<Seen> proxied;
  httplib::Server proxy;
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    proxied.push_back({req.path, req.get_header_value("Host"), req.get_header_value("Authorization")});
    if (req.path == "http://blobs.invalid/data/a") {
      res.set_content(blobA, "application/octet-stream");
    } else {
      // Requests for another address get a 502, so a registry hop sent through the proxy by
      // mistake fails the fetch besides showing up in the record.
      res.status = 502;
    }
  });
  const int proxyPort = proxy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(proxyPort, 0);

  std::vector<std::string> movedAuth;  // the Authorization the registry's own second hop carried
  httplib::Server reg;
  // On false the 401 and its challenge are already in the response, and the handler has to return
  // without adding to it.
  auto authorized = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Basic dTpw") return true;
    res.status = 401;
    res.set_header("WWW-Authenticate", R"(Basic realm="reg")");
    return false;
  };
  reg.Get("/v2/a/b/blobs/" + digestA, [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    res.status = 307;
    res.set_header("Location", "http://blobs.invalid/data/a");
    // The redirect has a body of its own. It must not reach the callback, which the comparison of
    // the received bytes with the blob would reveal.
    res.set_content("see elsewhere", "text/plain");
  });
  reg.Get("/v2/a/b/blobs/" + digestB, [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    res.status = 307;
    // A location without scheme and host, which the client has to resolve against the registry it
    // asked.
    res.set_header("Location", "/v2/a/b/moved/b");
    res.set_content("see here", "text/plain");
  });
  reg.Get("/v2/a/b/moved/b", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      // Recorded before the check, so a hop that arrived without credentials would be seen too.
      movedAuth.push_back(req.get_header_value("Authorization"));
    }
    if (authorized(req, res)) res.set_content(blobB, "application/octet-stream");
  });
  const int regPort = reg.bind_to_any_port("127.0.0.1");
  ASSERT_GT(regPort, 0);
  proxy.set_keep_alive_max_count(1);
  reg.set_keep_alive_max_count(1);
  std::thread proxyThread([&] { proxy.listen_after_bind(); });
  std::thread regThread([&] { reg.listen_after_bind(); });

  registry::TransportOptions opts;
  // NO_PROXY covers the registry's address but not blobs.invalid, so the two hops of the first
  // case need different routes. The variables travel in the options, and the process's own
  // environment is left as it is.
  opts.env = NewEnvironment({fmt::format("QV_HTTP_PROXY=http://127.0.0.1:{}", proxyPort),
                             fmt::format("QV_HTTPS_PROXY=http://127.0.0.1:{}", proxyPort), "NO_PROXY=127.0.0.1"});
  const std::string ref = fmt::format("127.0.0.1:{}/a/b:1", regPort);

  struct Case {
    const char* name;
    const std::string& blob;
    const std::string& digest;
    size_t wantProxied, wantMoved;
  } cases[] = {
      {"to storage elsewhere", blobA, digestA, 1, 0},
      {"on the registry", blobB, digestB, 0, 1},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      proxied.clear();
      movedAuth.clear();
    }
    registry::Descriptor desc;
    desc.mediaType = "application/octet-stream";
    desc.digest = c.digest;
    desc.size = static_cast<int64_t>(c.blob.size());
    std::string got;
    Error err = registry::NewResolver("u", "p", opts)->Fetch(ref, desc, [&](std::string_view chunk) {
      got.append(chunk);
      return Error();
    });
    EXPECT_FALSE(err) << c.name << ": " << err;
    EXPECT_EQ(got, c.blob) << c.name;
    std::lock_guard lk(mu);
    ASSERT_EQ(proxied.size(), c.wantProxied) << c.name;
    for (const auto& p : proxied) {
      // The Host header names the storage and not the proxy that received the request.
      EXPECT_EQ(p.host, "blobs.invalid") << c.name;
      EXPECT_EQ(p.auth, "") << c.name << ": the registry's credentials went to " << p.path;
    }
    // The vector is built from a count and a value: empty for the first case, a single header for
    // the second. The second hop therefore has to carry the credentials at its first attempt,
    // since one refused and repeated would leave two entries.
    EXPECT_EQ(movedAuth, std::vector<std::string>(c.wantMoved, "Basic dTpw")) << c.name;
  }
  proxy.stop();
  reg.stop();
  proxyThread.join();
  regThread.join();
}

// A peer that trickles its answer out, a byte every 100 ms: fast enough
// never to count as a stall, far too slow for a small answer. A manifest or
// a token ends at the request time-out; a blob runs while it moves.
TEST(Registry, ManifestsAndTokensHaveADeadlineBlobsRunWhileTheyMove) {
  using namespace std::chrono_literals;
  constexpr size_t kTrickled = 50;  // bytes, 5 s at the trickle's pace
  const std::string blob(kTrickled, 'x');
  // Atomic because the server's threads read it while the test's thread sets it.
  std::atomic<bool> stopping{false};
  auto trickle = [&](const std::string& body, const char* type, httplib::Response& res) {
    // The provider runs after the handler has returned, so it holds its own copy of the body. The
    // flag is captured by reference so that a later change is seen.
    res.set_content_provider(body.size(), type, [&stopping, body](size_t offset, size_t, httplib::DataSink& sink) {
      if (stopping) return false;
      std::this_thread::sleep_for(100ms);
      return sink.write(body.data() + offset, 1);
    });
  };
  std::string token = R"({"token":"t1"})";
  // Spaces after the closing brace keep the JSON valid and stretch the token to 50 bytes, so that
  // it also takes 5 s to send. The manifest is padded the same way.
  token.resize(kTrickled, ' ');
  std::string manifest = R"({"schemaVersion":2})";
  manifest.resize(kTrickled, ' ');

  httplib::Server reg;
  reg.Get("/token", [&](const httplib::Request&, httplib::Response& res) { trickle(token, "application/json", res); });
  // Declared ahead of the handlers, which capture it by reference for the realm. It gets its value
  // before the server starts to answer.
  int port = 0;
  // /v2/slow/manifests/1 trickles the manifest out; /v2/locked/... asks for
  // a token, which trickles.
  reg.Get(R"(/v2/(slow|locked)/manifests/1)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] == "locked" && req.get_header_value("Authorization") != "Bearer t1") {
      res.status = 401;
      res.set_header("WWW-Authenticate", fmt::format(R"(Bearer realm="http://127.0.0.1:{}/token")", port));
      return;
    }
    // httplib passes HEAD requests to the Get handlers. Refusing them makes the client fetch the
    // manifest with GET, where the trickle takes effect.
    if (req.method == "HEAD") {
      res.status = 405;  // read whole, then
      return;
    }
    trickle(manifest, registry::kMediaOCIManifest, res);
  });
  reg.Get(R"(/v2/slow/blobs/.*)",
          [&](const httplib::Request&, httplib::Response& res) { trickle(blob, "application/octet-stream", res); });
  port = reg.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  reg.set_keep_alive_max_count(1);
  std::thread serving([&] { reg.listen_after_bind(); });

  registry::TransportOptions opts;
  opts.requestTimeoutSec = 1;
  // The gaps of 100 ms stay far below this limit, so the two small answers can be ended only by
  // the request time-out of one second.
  opts.stallTimeoutSec = 3;
  struct Case {
    const char* name;
    std::function<Error()> call;
    bool wantErr;
  } cases[] = {
      {"manifest",
       [&] { return registry::NewResolver("", "", opts)->Resolve(fmt::format("127.0.0.1:{}/slow:1", port)).err; },
       true},
      {"token",
       [&] { return registry::NewResolver("", "", opts)->Resolve(fmt::format("127.0.0.1:{}/locked:1", port)).err; },
       true},
      {"blob",
       [&] {
         registry::Descriptor desc;
         desc.mediaType = "application/octet-stream";
         desc.digest = registry::SHA256Digest(blob);
         desc.size = static_cast<int64_t>(blob.size());
         std::string got;
         Error err = registry::NewResolver("", "", opts)
                         ->Fetch(fmt::format("127.0.0.1:{}/slow:1", port), desc, [&](std::string_view chunk) {
                           got.append(chunk);
                           return Error();
                         });
         // Wrong content is turned into an error, so the one flag in the table covers both a
         // failed and a damaged transfer.
         if (!err && got != blob) err = Error::Format("got {} bytes", got.size());
         return err;
       },
       false},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Error err = c.call();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.name << ": " << err;
    if (c.wantErr) {
      // The whole answer would take 5 s.
      EXPECT_LT(took, 4s) << c.name << ": " << err;
    } else {
      // Two seconds is twice the request time-out. A blob that took at least that long and still
      // succeeded was not held to it.
      EXPECT_GE(took, 2s) << c.name;
    }
  }
  // Set before the server stops, so that a trickle whose client has gone ends at its next call
  // instead of running through its remaining bytes.
  stopping = true;
  reg.stop();
  serving.join();
}

}  // namespace
}  // namespace qv::container
