// The probes' paths and the read-only status listener over real HTTP on
// loopback: what each listener serves, the probe answers, and a status
// address that cannot be bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/metrics.h"
#include "servlet/http_client.h"
#include "servlet/servlet.h"
#include "testing/testing.h"

namespace qv::servlet {
namespace {

using testing::HttpReply;

// Runs a servlet with two listeners, the REST one and the status one, and compares what each
// answers to the same requests. Both picks two free ports, starts the servlet and waits for the
// two listeners, so a test can send requests at once through HttpDo with either base address. The
// probe answers are steered through the liveness and readiness callbacks. The remaining cases
// cover the default status address, a status port already taken, a joint shutdown and a servlet
// without a status address.
constexpr char kServer[] = "Quvenor/OCI-monitor v9.8.7-test";

// Both listeners on free loopback ports.
struct Both {
  // Members are initialised in the order of declaration, so both ports must stay ahead of the
  // addresses and the servlet that are built from them.
  int port = testing::FreePort();
  int statusPort = testing::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string statusBase = "http://127.0.0.1:" + std::to_string(statusPort);
  std::unique_ptr<OciRESTServlet> srv =
      NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), "http://127.0.0.1:1/", "9.8.7-test",
                     NewEnvironment(), "127.0.0.1:" + std::to_string(statusPort))
          .value;

  Both() {
    srv->Start();
    EXPECT_TRUE(testing::WaitListening(port));
    EXPECT_TRUE(testing::WaitListening(statusPort));
  }
};

// The status port is the REST port plus 15: 9100 gives 9115. Zero and negative ports fall back to
// 9016, the same result as for 9001.
TEST(StatusEndpoint, DefaultIsAllAddressesOnPortPlus15) {
  struct Case {
    int port;
    std::string want;
  } cases[] = {{0, "0.0.0.0:9016"}, {-3, "0.0.0.0:9016"}, {9001, "0.0.0.0:9016"}, {9100, "0.0.0.0:9115"}};
  for (const auto& c : cases) EXPECT_EQ(GetDefaultStatusEndpoint(c.port), c.want) << c.port;
}

// The status listener answers the probes and the scrape, nothing that acts
// on the node; the loopback listener keeps all it served and adds the probes.
TEST(StatusEndpoint, ServesOnlyMetricsAndProbes) {
  Both b;
  // The two codes tell absence from unreadiness: 404 on the status listener means that the path is
  // not served there, while 503 on loopback means that it is known but has nothing behind it yet.
  struct Case {
    std::string method, target;
    long status, loopback;
  } cases[] = {
      {"GET", "/metrics", 200, 200},         {"GET", "/livez", 200, 200},
      {"HEAD", "/livez", 200, 200},          {"GET", "/readyz", 503, 503},
      {"POST", "/service/status", 404, 503},  // loopback: no controller yet
      {"POST", "/service/stop", 404, 503},   {"GET", "/service/", 404, 405},
      {"GET", "/images/json", 404, 503},     {"POST", "/images/create?fromImage=x", 404, 503},
      {"GET", "/health", 404, 503},          {"GET", "/", 404, 404},
  };
  for (const auto& c : cases) {
    HttpReply r = testing::HttpDo(c.method, b.statusBase, c.target);
    EXPECT_EQ(r.code, c.status) << "status " << c.method << " " << c.target << " " << r.error;
    HttpReply l = testing::HttpDo(c.method, b.base, c.target);
    EXPECT_EQ(l.code, c.loopback) << "loopback " << c.method << " " << c.target << " " << l.error;
  }
  EXPECT_EQ(b.srv->GetStatusEndpoint(), "127.0.0.1:" + std::to_string(b.statusPort));
}

TEST(Probes, AnswersFollowTheCallbacks) {
  Both b;
  // Both callbacks read this variable by reference when a probe arrives. It is changed only
  // between requests, since HttpDo returns after the answer. It is also destroyed before `b`, so
  // the callbacks must be replaced before the test ends.
  std::string reason;
  b.srv->SetLivenessCallback([&] { return reason.empty() ? Error() : Error::New(reason); });
  b.srv->SetReadinessCallback([&] { return reason.empty() ? Error() : Error::New(reason); });
  struct Case {
    std::string reason, method, path;
    long status;
    std::string body;
  } cases[] = {
      {"", "GET", "/livez", 200, "ok\n"},
      {"", "GET", "/readyz", 200, "ready\n"},
      {"", "HEAD", "/readyz", 200, ""},
      {"node watch ended: gone", "GET", "/livez", 503, "node watch ended: gone\n"},
      {"service not healthy: down", "GET", "/readyz", 503, "service not healthy: down\n"},
      {"service not healthy: down", "HEAD", "/readyz", 503, ""},
      // The service's own answer may have several lines; a probe's reason has one.
      {"service not healthy: line one\nline two\n", "GET", "/readyz", 503, "service not healthy: line one line two\n"},
      {"", "POST", "/livez", 405, ""},
      {"", "DELETE", "/readyz", 405, ""},
  };
  for (const auto& c : cases) {
    reason = c.reason;
    // Both listeners share the callbacks, so each row must give the same answer on either address.
    for (const auto& base : {b.base, b.statusBase}) {
      HttpReply r = testing::HttpDo(c.method, base, c.path);
      EXPECT_EQ(r.code, c.status) << base << " " << c.method << " " << c.path << " " << c.reason;
      // HEAD and refused methods expect an empty body. Otherwise the text ends in exactly one
      // newline, whatever line breaks the reason had.
      EXPECT_EQ(r.body, c.body) << base << " " << c.method << " " << c.path;
      EXPECT_EQ(r.Header("server"), kServer);
    }
  }
  // An empty callback puts the defaults back.
  b.srv->SetLivenessCallback({});
  b.srv->SetReadinessCallback({});
  // The defaults differ: liveness passes without a callback, but readiness stays at 503 until the
  // service state has been checked.
  EXPECT_EQ(testing::HttpDo("GET", b.base, "/livez").code, 200);
  HttpReply r = testing::HttpDo("GET", b.base, "/readyz");
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, "service state not checked yet\n");
}

TEST(StatusEndpoint, AnAddressInUseIsLoggedAndTheRestServes) {
  // A socket that holds the status port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  a.sin_port = 0;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);

  // Capturing starts before the servlet does, or the bind error could be missed.
  testing::LogCapture logs;
  int port = testing::FreePort();
  auto srv = NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), "", "1", NewEnvironment(),
                            "127.0.0.1:" + std::to_string(taken))
                 .value;
  srv->Start();
  ASSERT_TRUE(testing::WaitListening(port));
  // The loopback listener may accept before the status listener's failure is logged, so this polls
  // for up to 500 times 10 ms, which is 5 seconds.
  for (int i = 0; i < 500 && !logs.Contains("Could not start status HTTP server"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.Contains("level=error msg=\"Could not start status HTTP server\" error=\"listen tcp 127.0.0.1:" +
                            std::to_string(taken) + ": bind: address already in use\""))
      << logs.Text();
  // The failed status listener must not take the probes on the REST address down with it.
  EXPECT_EQ(testing::HttpDo("GET", "http://127.0.0.1:" + std::to_string(port), "/livez").code, 200);
  // The deadline is a point in time, not a duration, hence now() plus 10 seconds.
  EXPECT_FALSE(srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  ::close(holder);
}

TEST(StatusEndpoint, ShutDownWithTheRESTServer) {
  Both b;
  ASSERT_FALSE(b.srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // A non-empty `error` means that no HTTP answer came at all; an error status would leave it
  // empty. The shorter limit of 2 seconds keeps a hanging connection from stalling the test.
  EXPECT_NE(testing::HttpDo("GET", b.statusBase, "/livez", 2000).error, "");
  EXPECT_NE(testing::HttpDo("GET", b.base, "/livez", 2000).error, "");
}

TEST(StatusEndpoint, NoneWhenEmpty) {
  int port = testing::FreePort();
  // The status address is left out here, and its default is the empty string, which means no
  // status listener. The servlet need not be started for this check.
  auto srv = NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), "", "1", NewEnvironment()).value;
  EXPECT_EQ(srv->GetStatusEndpoint(), "");
}

}  // namespace
}  // namespace qv::servlet
