// The HTTP client against local servers: when an https URL on loopback may
// be asked over plain HTTP instead, redirects, and the bounds of a call to a
// peer that takes the connection and never answers.
#include "common/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/gofmt.h"
#include "testing/testing.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;

// A plain server and a TLS server with an unvouched certificate both stand behind https URLs on
// loopback. The fallback may step in when the peer does not speak TLS at all, but not when TLS
// works and the certificate fails to verify: that case must end in failure, although the rule is
// on.
TEST(Http, PlainHTTPOnLoopbackOnlyAfterAFailedHandshake) {
  testing::TempDir d;
  // The certificate is self-signed, and the calls below pass no CA for it, so verification has
  // nothing to trust. The IP entry in subjectAltName matches the host asked, which leaves missing
  // trust, not a wrong name, as the reason for the failure. The && makes a failed cd count as a
  // failed command too.
  ASSERT_EQ(std::system(("cd " + d.path() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -keyout s.key -out s.crt -days 1 -subj /CN=127.0.0.1"
                         " -addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                            .c_str()),
            0);
  httplib::Server plain;
  plain.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  httplib::SSLServer untrusted(d.Join("s.crt").c_str(), d.Join("s.key").c_str());
  ASSERT_TRUE(untrusted.is_valid());
  untrusted.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  // Binding comes before the threads start because the case table needs the port numbers; a port
  // that is not positive means the bind failed.
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  const int tlsPort = untrusted.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plainPort, 0);
  ASSERT_GT(tlsPort, 0);
  // One request per connection: the server closes after its answer instead of waiting for another
  // request, so stopping it does not wait on an idle connection.
  plain.set_keep_alive_max_count(1);
  untrusted.set_keep_alive_max_count(1);
  std::thread plainThread([&] { plain.listen_after_bind(); });
  std::thread tlsThread([&] { untrusted.listen_after_bind(); });

  struct Case {
    const char* name;
    int port;
    bool fallback;
    std::string wantURL, wantBody;  // empty body: the call fails
  } cases[] = {
      {"a plain server behind an https URL", plainPort, true, fmt::format("http://127.0.0.1:{}/x", plainPort), "plain"},
      {"the same without the rule", plainPort, false, fmt::format("https://127.0.0.1:{}/x", plainPort), ""},
      {"a certificate that does not verify", tlsPort, true, fmt::format("https://127.0.0.1:{}/x", tlsPort), ""},
  };
  // The checks in this loop are EXPECT, not ASSERT. An ASSERT would return from the test with both
  // threads still joinable, and destroying a joinable std::thread ends the whole program.
  for (const auto& c : cases) {
    Request req;
    req.url = fmt::format("https://127.0.0.1:{}/x", c.port);
    Options opts;
    opts.deadline = 10s;
    opts.plainHTTPOnLoopback = c.fallback;
    opts.proxy = Direct();
    Response r = Do(req, opts);
    EXPECT_EQ(r.url, c.wantURL) << c.name;
    EXPECT_EQ(r.outcome.ok(), !c.wantBody.empty()) << c.name << ": " << r.outcome.Detail();
    EXPECT_EQ(r.body, c.wantBody) << c.name;
  }
  // Stop comes before join: listen_after_bind returns once its server is stopped, so joining first
  // would hang.
  plain.stop();
  untrusted.stop();
  plainThread.join();
  tlsThread.join();
}

// Connecting succeeds here, so what runs out is the wait for an answer. Each case sets one bound
// and leaves the other at 0, which must mean no bound, not one that has already passed.
TEST(Http, APeerThatNeverAnswersEndsTheCallAtItsBound) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  // The port stays 0 from the initialiser, so the kernel picks a free one at bind.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing here calls accept, so the connections of both cases stay in the queue; a backlog of 4
  // has room for them.
  ASSERT_EQ(::listen(fd.get(), 4), 0);  // the kernel takes connections; nobody answers
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose. It is in network byte order, hence the ntohs where the
  // URL is built.
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  struct Case {
    const char* name;
    std::chrono::milliseconds deadline, headerTimeout;
    bool wantTimedOut, wantHeaderTimedOut;
  } cases[] = {
      {"deadline", 300ms, 0ms, true, false},
      {"header time-out", 0ms, 300ms, false, true},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port));
    Options opts;
    opts.deadline = c.deadline;
    opts.headerTimeout = c.headerTimeout;
    opts.proxy = Direct();
    auto start = std::chrono::steady_clock::now();
    Response r = Do(req, opts);
    // The bound under test is 300ms; 5s leaves slack for a slow machine and still shows that the
    // call did not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    EXPECT_FALSE(r.outcome.ok()) << c.name;
    // The two time-outs are told apart: running out of headerTimeout must not also report
    // TimedOut, nor the other way round.
    EXPECT_EQ(r.outcome.TimedOut(), c.wantTimedOut) << c.name << ": " << r.outcome.Detail();
    EXPECT_EQ(r.outcome.headerTimedOut, c.wantHeaderTimedOut) << c.name;
  }
}

TEST(Http, LoopbackIsAnAddressOrLocalhostNotANameThatLooksLikeOne) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:5000", true},
      {"127.255.1.2", true},        {"localhost", true},
      {"localhost:5000", true},     {"::1", true},
      {"[::1]:80", true},           {"[0:0:0:0:0:0:0:1]", true},
      {"127.0.0.1.nip.io", false},  {"127.0.0.1.nip.io:443", false},
      {"127.example", false},       {"127.1", false},
      {"128.0.0.1", false},         {"[::2]", false},
      {"[::ffff:10.0.0.1]", false}, {"[::1", false},
      {"localhost.example", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

// Serves over TLS with a certificate for 127.0.0.1 made for the test.
struct TestCert {
  testing::TempDir d;
  // A constructor cannot use ASSERT, which returns from the function, so a failed openssl run is
  // only recorded here; the is_valid check in the test that uses the files then stops it.
  TestCert() {
    EXPECT_EQ(std::system(("cd " + d.path() +
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                           " -keyout s.key -out s.crt -days 1 -subj /CN=127.0.0.1"
                           " -addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                              .c_str()),
              0);
  }
  std::string crt() const { return d.Join("s.crt"); }
  std::string key() const { return d.Join("s.key"); }
};

// A trusted https server redirects to an https URL on loopback where a
// plain server listens: the hop that failed is the one asked over plain
// HTTP, not the first URL.
TEST(Http, PlainHTTPRetryTakesTheHopThatFailed) {
  TestCert cert;
  httplib::Server plain;
  plain.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plainPort, 0);
  httplib::SSLServer tls(cert.crt().c_str(), cert.key().c_str());
  ASSERT_TRUE(tls.is_valid());
  // The target has the https scheme but the plain server's port, so the first hop succeeds over
  // TLS and the second fails in its handshake.
  tls.Get("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("https://127.0.0.1:{}/x", plainPort), 302);
  });
  // The TLS server has its own /x, so a client that followed the path but stayed on the first
  // server would show up by the body "tls".
  tls.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  const int tlsPort = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(tlsPort, 0);
  plain.set_keep_alive_max_count(1);
  tls.set_keep_alive_max_count(1);
  std::thread plainThread([&] { plain.listen_after_bind(); });
  std::thread tlsThread([&] { tls.listen_after_bind(); });

  struct Case {
    const char* name;
    bool fallback;
    std::string wantFinalURL, wantBody;  // empty body: the call fails
  } cases[] = {
      {"with the rule", true, fmt::format("http://127.0.0.1:{}/x", plainPort), "plain"},
      {"without it", false, fmt::format("https://127.0.0.1:{}/x", plainPort), ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = fmt::format("https://127.0.0.1:{}/start", tlsPort);
    Options opts;
    opts.deadline = 10s;
    // Being self-signed, the server's certificate is its own issuer and can be passed as the CA.
    // This makes the first hop verify, unlike in the earlier test.
    opts.caPEM = testing::ReadFile(cert.crt());
    opts.plainHTTPOnLoopback = c.fallback;
    opts.maxRedirects = 3;
    opts.proxy = Direct();
    Response r = Do(req, opts);
    // url keeps the address of the first hop, which was not replaced; the change to http shows in
    // finalURL alone.
    EXPECT_EQ(r.url, req.url) << c.name;
    EXPECT_EQ(r.finalURL, c.wantFinalURL) << c.name;
    EXPECT_EQ(r.outcome.ok(), !c.wantBody.empty()) << c.name << ": " << r.outcome.Detail();
    EXPECT_EQ(r.body, c.wantBody) << c.name;
  }
  plain.stop();
  tls.stop();
  plainThread.join();
  tlsThread.join();
}

// Redirects followed by the client itself: credentials, basic or in a
// header, stay with the host asked first ("localhost" is another host than
// 127.0.0.1 though the same machine); the deadline covers every hop; the
// body of a followed redirect is not the answer's.
TEST(Http, RedirectsKeepCredentialsWithTheFirstHost) {
  // Guards seen, which the handler fills on a server thread while the test clears and reads it on
  // its own.
  std::mutex mu;
  std::vector<std::string> seen;  // the Authorization at /end
  httplib::Server s;
  // Captured by reference, since the handler for /other is registered before the port is known. It
  // is set before the serving thread starts and not changed afterwards.
  int port = 0;
  s.Get("/same", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/end");
    res.set_content("redirect body", "text/plain");
  });
  s.Get("/other", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", fmt::format("http://localhost:{}/end", port));
  });
  s.Get("/end", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    // A missing header reads as an empty string, so a request that arrives without credentials
    // still leaves an entry.
    seen.push_back(req.get_header_value("Authorization"));
    res.set_content("end", "text/plain");
  });
  port = s.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  s.set_keep_alive_max_count(1);
  std::thread serving([&] { s.listen_after_bind(); });

  struct Case {
    const char* path;
    bool basic;
    std::string want;
  } cases[] = {
      {"/same", true, "Basic dTpw"},
      {"/other", true, ""},
      {"/same", false, "Bearer t"},
      {"/other", false, ""},
  };
  for (const auto& c : cases) {
    {
      // The lock is held for this block only. Held across Do, it would block the /end handler, and
      // the call would run into its deadline.
      std::lock_guard lk(mu);
      seen.clear();
    }
    Request req;
    req.url = fmt::format("http://127.0.0.1:{}{}", port, c.path);
    if (!c.basic) req.headers.push_back("Authorization: Bearer t");
    Options opts;
    opts.deadline = 10s;
    opts.maxRedirects = 3;
    opts.proxy = Direct();
    if (c.basic) opts.basicAuth = std::make_pair("u", "p");
    Response r = Do(req, opts);
    EXPECT_TRUE(r.outcome.ok()) << c.path << ": " << r.outcome.Detail();
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, "end") << c.path;
    std::lock_guard lk(mu);
    // Comparing the whole vector also checks that /end was asked exactly once: {""} means one
    // request without credentials, while an empty vector would mean none arrived.
    EXPECT_EQ(seen, std::vector<std::string>{c.want}) << c.path << (c.basic ? " basic" : " header");
  }
  s.stop();
  serving.join();
}

// libcurl's reading of the proxy variables, done on the passed environment.
TEST(Http, ProxyVariablesAreReadFromTheGivenEnvironment) {
  struct Case {
    std::vector<std::string> env;
    const char* url;
    std::string proxy, noProxy;
  } cases[] = {
      {{}, "http://a/", "", ""},
      {{"http_proxy=http://p:1"}, "http://a/", "http://p:1", ""},
      {{"HTTP_PROXY=http://p:1"}, "http://a/", "", ""},  // never in upper case for http
      {{"HTTP_PROXY=http://p:1", "all_proxy=http://all:3"}, "http://a/", "http://all:3", ""},
      {{"http_proxy=http://p:1"}, "https://a/", "", ""},
      {{"https_proxy=http://s:2"}, "HTTPS://a/", "http://s:2", ""},
      {{"HTTPS_PROXY=http://s:2"}, "https://a/", "http://s:2", ""},
      {{"https_proxy=http://s:2", "HTTPS_PROXY=http://S:9"}, "https://a/", "http://s:2", ""},
      {{"https_proxy=", "ALL_PROXY=http://all:3"}, "https://a/", "", ""},  // set but empty counts
      {{"ALL_PROXY=http://all:3", "no_proxy=a,b", "NO_PROXY=c"}, "https://a/", "http://all:3", "a,b"},
      {{"NO_PROXY=c"}, "http://a/", "", "c"},
  };
  for (const auto& c : cases) {
    ProxyVariables v = LibcurlProxyVariables(*NewEnvironment(c.env), c.url);
    EXPECT_EQ(v.proxy, c.proxy) << c.url << " " << Join(c.env, " ");
    EXPECT_EQ(v.noProxy, c.noProxy) << c.url << " " << Join(c.env, " ");
  }
}

// Without a chooser a call goes where the passed environment's variables
// say: through its proxy, or direct for a host in its no_proxy.
TEST(Http, WithoutAChooserTheEnvironmentsProxyIsUsed) {
  std::mutex mu;
  std::vector<std::string> proxied;
  httplib::Server proxy;
  // The pattern takes any path because a client sends a proxy the absolute URL as the request
  // target, which does not begin with a slash.
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    proxied.push_back(req.path);
    res.set_content("via proxy", "text/plain");
  });
  const int port = proxy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { proxy.listen_after_bind(); });

  const std::string via = fmt::format("http://127.0.0.1:{}", port);
  Request req;
  // The .invalid domain is reserved and does not resolve, so an answer with status 200 must have
  // come through the proxy, and a direct call must fail.
  req.url = "http://qv-nowhere.invalid/x";
  Options opts;
  opts.deadline = 10s;
  opts.env = NewEnvironment({"http_proxy=" + via});
  Response r = Do(req, opts);
  EXPECT_EQ(r.status, 200) << r.outcome.Detail();
  EXPECT_EQ(r.body, "via proxy");

  // In no_proxy: direct, and the name resolves nowhere.
  opts.env = NewEnvironment({"http_proxy=" + via, "no_proxy=.invalid"});
  r = Do(req, opts);
  // Status 0 means that no HTTP response came at all, as opposed to an error status sent by a
  // server.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.outcome.ok());
  // No environment: direct as well.
  opts.env = nullptr;
  r = Do(req, opts);
  EXPECT_EQ(r.status, 0);
  {
    std::lock_guard lk(mu);
    // One entry for three calls: the first went through the proxy, and the two direct ones left no
    // trace there.
    EXPECT_EQ(proxied, std::vector<std::string>{"http://qv-nowhere.invalid/x"});
  }
  proxy.stop();
  serving.join();
}

}  // namespace
}  // namespace qv::http
