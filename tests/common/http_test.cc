// The HTTP client against local servers: when an https URL on loopback may
// be asked over plain HTTP instead, and the bounds of a call to a peer that
// takes the connection and never answers.
#include "common/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "common/fd.h"
#include "testing/testing.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;

TEST(Http, PlainHTTPOnLoopbackOnlyAfterAFailedHandshake) {
  testing::TempDir d;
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
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  const int tlsPort = untrusted.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plainPort, 0);
  ASSERT_GT(tlsPort, 0);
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
  plain.stop();
  untrusted.stop();
  plainThread.join();
  tlsThread.join();
}

TEST(Http, APeerThatNeverAnswersEndsTheCallAtItsBound) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd.get(), 4), 0);  // the kernel takes connections; nobody answers
  socklen_t len = sizeof addr;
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    EXPECT_FALSE(r.outcome.ok()) << c.name;
    EXPECT_EQ(r.outcome.TimedOut(), c.wantTimedOut) << c.name << ": " << r.outcome.Detail();
    EXPECT_EQ(r.outcome.headerTimedOut, c.wantHeaderTimedOut) << c.name;
  }
}

}  // namespace
}  // namespace qv::http
