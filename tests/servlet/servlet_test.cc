// The REST server over real HTTP on loopback: the health answers through the
// install states, the router's own answers, the default status callback
// against a node-health server, and health requests racing state changes.
#include "servlet/servlet.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "servlet/http_client.h"
#include "testing/testing.h"

namespace qv::servlet {
namespace {

using testing::FreePort;
using testing::HttpDo;
using testing::HttpReply;

// Starts REST servlets on loopback ports and checks the status, headers, body and log lines that
// real requests bring. Running starts the servlet and sends requests through HttpDo; NodeHealth is
// the far end for the default status callback, so a request can travel from client to servlet to
// callback to node-health server and back. The status callback has a say only once the install is
// finished, so tests call SetStateInstallFinished before they expect its result over HTTP. Where
// log lines are checked, LogCapture is declared before the started servlet, so the capture is
// destroyed after it.
constexpr char kServer[] = "Quvenor/OCI-monitor v9.8.7-test";

// A started servlet on a free loopback port, without controller or handler.
struct Running {
  int port = FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<OciRESTServlet> srv;

  explicit Running(const std::string& healthURL = "http://127.0.0.1:1/v1/cluster/nodehealth") {
    srv =
        NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), healthURL, "9.8.7-test", NewEnvironment())
            .value;
    srv->Start();
    // Start returns before the socket listens, so without this wait the first request could be
    // refused. It is EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(testing::WaitListening(port));
  }
  HttpReply Do(const std::string& method, const std::string& target) { return HttpDo(method, base, target); }
};

// The storage service's node-health URL: answers with the set status and body.
struct NodeHealth {
  httplib::Server srv;
  int port = 0;
  std::atomic<int> status{200};
  std::thread task;
  std::mutex mu;
  std::string body;  // guarded by mu: a test changes it between requests

  void SetBody(std::string b) {
    std::lock_guard lk(mu);
    body = std::move(b);
  }

  NodeHealth() {
    srv.Get("/v1/cluster/nodehealth", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      std::lock_guard lk(mu);
      res.set_content(body, "text/plain");
    });
    srv.set_keep_alive_timeout(1);  // the callback's kept connection must not delay the end
    // Bound before the thread starts, so port is set and URL() is usable as soon as the
    // constructor returns.
    port = srv.bind_to_any_port("127.0.0.1");
    task = std::thread([this] { srv.listen_after_bind(); });
  }
  ~NodeHealth() {
    // stop() makes listen_after_bind return; a join without it would wait for ever.
    srv.stop();
    task.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1/cluster/nodehealth"; }
};

// A port of zero or less falls back to 9001, so the listen port is 9001 + 14 = 9015; port 1 gives
// 15 and leaves the health URL at 1.
TEST(DefaultEndpoints, ListenAddressIsPortPlus14AndHealthURLThePort) {
  struct Case {
    int port;
    std::string listen, url;
  } cases[] = {
      {0, "127.0.0.1:9015", "http://127.0.0.1:9001/v1/cluster/nodehealth"},
      {-3, "127.0.0.1:9015", "http://127.0.0.1:9001/v1/cluster/nodehealth"},
      {1, "127.0.0.1:15", "http://127.0.0.1:1/v1/cluster/nodehealth"},
      {17001, "127.0.0.1:17015", "http://127.0.0.1:17001/v1/cluster/nodehealth"},
  };
  for (const auto& c : cases) {
    auto [listen, url] = GetDefaultEndpoints(c.port);
    EXPECT_EQ(listen, c.listen) << c.port;
    EXPECT_EQ(url, c.url) << c.port;
  }
}

TEST(ParseQuery, PairsEscapesAndTheFirstBadEscape) {
  // Both & and ; part the pairs, a repeated key collects its values in order, and flag without =
  // counts as an empty value. In a%2Fb+c the %2F becomes a slash and the + a space.
  auto ok = ParseQuery("fromImage=a%2Fb+c&tag=1;tag=2&&empty=&flag");
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value["fromImage"], std::vector<std::string>{"a/b c"});
  EXPECT_EQ(ok.value["tag"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ok.value["empty"], std::vector<std::string>{""});
  EXPECT_EQ(ok.value["flag"], std::vector<std::string>{""});

  // Two escapes are bad, %zz and %4: the error names the first, and later pairs are still parsed,
  // so fromImage is there next to the error.
  auto bad = ParseQuery("a=%zz&b=%4&fromImage=x");
  EXPECT_EQ(bad.err.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.value["fromImage"], std::vector<std::string>{"x"});
}

TEST(Health, AnswersFollowTheInstallState) {
  Running r;
  HttpReply get = r.Do("GET", "/health");
  EXPECT_EQ(get.code, 503);
  EXPECT_EQ(get.body, "Node status UNKNOWN\n");
  EXPECT_EQ(get.Header("server"), kServer);
  EXPECT_EQ(get.Header("content-type"), "text/plain");

  // HEAD gets the status of GET but a content-length of 0, not the 20 bytes of "Node status
  // UNKNOWN\n".
  HttpReply head = r.Do("HEAD", "/health");
  EXPECT_EQ(head.code, 503);
  EXPECT_EQ(head.Header("content-length"), "0");
  EXPECT_EQ(head.body, "");

  r.srv->SetStateInstalling();
  get = r.Do("GET", "/health");
  EXPECT_EQ(get.code, 503);
  EXPECT_EQ(get.body, "Node status INSTALLING\n");

  // A null callback counts as healthy. Without this reset the finished state would ask the
  // fixture's health URL on port 1 instead.
  r.srv->ResetExternalStatusCallback(nullptr);
  r.srv->SetStateInstallFinished();
  get = r.Do("GET", "/health");
  EXPECT_EQ(get.code, 200);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.Header("content-length"), "0");
  EXPECT_EQ(get.Header("server"), kServer);
}

TEST(Health, StateChangesAreLogged) {
  testing::LogCapture logs;
  Running r;
  r.srv->SetStateInstalling();
  r.srv->SetStateInstallFinished();
  EXPECT_TRUE(logs.Contains("REST: Changing install-state: ST_UNKNOWN -> ST_INSTALL")) << logs.Text();
  EXPECT_TRUE(logs.Contains("REST: Changing install-state: ST_INSTALL -> ST_FINISH")) << logs.Text();
}

TEST(Health, RecoveryIsLoggedOncePerRecovery) {
  testing::LogCapture logs;
  log::SetLevel(log::Level::Info);
  Running r;
  std::atomic<bool> healthy{true};
  r.srv->ResetExternalStatusCallback([&] { return healthy ? Error() : Error::New("degraded"); });
  r.srv->SetStateInstallFinished();
  auto recoveries = [&] {
    int n = 0;
    for (const auto& l : logs.Lines())
      n += l.find("QV node status reports quvenor service is healthy") != std::string::npos;
    return n;
  };
  // The first good answer after the install counts as a recovery and is logged, the next two are
  // not; the failure below arms the line again, which makes two in all.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.Do("GET", "/health").code, 200);
  EXPECT_EQ(recoveries(), 1);
  healthy = false;
  HttpReply bad = r.Do("GET", "/health");
  EXPECT_EQ(bad.code, 503);
  EXPECT_EQ(bad.body, "degraded\n");
  healthy = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.Do("GET", "/health").code, 200);
  EXPECT_EQ(recoveries(), 2) << logs.Text();
}

TEST(Health, FailuresAreQuietDuringTheGraceOnly) {
  testing::LogCapture logs;
  // A failure within the grace is logged at debug level, so at Info the line would be filtered
  // out.
  log::SetLevel(log::Level::Debug);
  Running r;
  r.srv->ResetExternalStatusCallback([] { return Error::New("not yet"); });
  r.srv->SetStateInstallFinished();
  EXPECT_EQ(r.Do("GET", "/health").code, 503);
  bool quiet = false;
  for (const auto& l : logs.Lines()) {
    if (l.find("Could not retrieve QV node status") != std::string::npos) {
      // The last matching line decides; with no match quiet stays false and the test fails.
      quiet = l.find("level=debug") != std::string::npos && l.find("error=\"not yet\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(quiet) << logs.Text();
  log::SetLevel(log::Level::Info);
}

TEST(Health, OtherMethodsAre405WithConnectionCloseAndNoCallback) {
  testing::LogCapture logs;
  Running r;
  std::atomic<int> calls{0};
  // Would answer healthy if asked, so a count of 0 shows that the method is turned down before the
  // callback.
  r.srv->ResetExternalStatusCallback([&] {
    ++calls;
    return Error();
  });
  r.srv->SetStateInstallFinished();
  for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    HttpReply rep = r.Do(m, "/health");
    EXPECT_EQ(rep.code, 405) << m;
    EXPECT_EQ(rep.Header("connection"), "close") << m;
    EXPECT_EQ(rep.Header("server"), kServer) << m;
    EXPECT_EQ(rep.Header("content-length"), "0") << m;
    EXPECT_EQ(rep.body, "") << m;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(logs.Contains("level=warning msg=\"Ignoring REST call POST /health\"")) << logs.Text();
}

TEST(Router, RedirectsAndNotFoundAreTheRoutersOwn) {
  Running r;
  struct Case {
    const char* method;
    const char* target;
    long code;
    const char* location;
  } cases[] = {
      {"GET", "/service", 301, "/service/"}, {"POST", "/images?x=1", 301, "/images/?x=1"},
      {"GET", "/health/", 404, ""},          {"GET", "/", 404, ""},
      {"GET", "/healthz", 404, ""},          {"GET", "/a/../health", 301, "/health"},
  };
  // The servlet's own handlers put a server header on their answers, so its absence shows that the
  // router answered. The router adds the missing slash and keeps the query (/images?x=1 to
  // /images/?x=1), and it resolves dots (/a/../health to /health).
  for (const auto& c : cases) {
    HttpReply rep = r.Do(c.method, c.target);
    EXPECT_EQ(rep.code, c.code) << c.target;
    EXPECT_FALSE(rep.Has("server")) << c.target;
    EXPECT_EQ(rep.Header("location"), c.location) << c.target;
    if (c.code == 404) {
      EXPECT_EQ(rep.body, "404 page not found\n") << c.target;
    }
  }
}

TEST(Router, TheRawRequestURIDecidesTheRemainder) {
  Running r;
  // The decoded path is "/images/json", but the remainder as sent is not "json".
  for (const char* t : {"/images/%6Ason", "/images/json?all=1", "/images/json/"}) {
    // %6A is j, so decoding would give json; compared as sent, the remainders %6Ason, json?all=1
    // and json/ all differ from json, and even a GET gets 405.
    HttpReply rep = r.Do("GET", t);
    EXPECT_EQ(rep.code, 405) << t;
    EXPECT_EQ(rep.Header("server"), kServer) << t;
    EXPECT_EQ(rep.Header("connection"), "close") << t;
  }
  // The ? belongs to the match: /images/create is no create request, while /images/create? gets as
  // far as the parameter check and its 400.
  EXPECT_EQ(r.Do("POST", "/images/create").code, 405);
  EXPECT_EQ(r.Do("GET", "/service/start").code, 405);
}

TEST(Images, CreateWithoutFromImageIs400) {
  testing::LogCapture logs;
  Running r;
  for (const char* t : {"/images/create?tag=1", "/images/create?fromImage=", "/images/create?"}) {
    HttpReply rep = r.Do("POST", t);
    EXPECT_EQ(rep.code, 400) << t;
    EXPECT_EQ(rep.body, "Must provide fromImage param") << t;
    EXPECT_EQ(rep.Header("server"), kServer) << t;
  }
  EXPECT_TRUE(logs.Contains("Request /images/create?tag=1 missing fromImage param ")) << logs.Text();
  // A query that fails to parse is answered with the parse error, not with the missing-parameter
  // text.
  HttpReply bad = r.Do("POST", "/images/create?fromImage=%zz");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body, "invalid URL escape \"%zz\"");
  EXPECT_TRUE(logs.Contains("Could not parse /images/create?fromImage=%zz")) << logs.Text();
}

// Requests with and without a body, one after the other on one kept
// connection: the body is consumed, so the next request is read from where
// it starts.
TEST(Router, BodiesAreConsumedOnAKeptConnection) {
  Running r;
  // A raw socket keeps all three requests on one connection. Were the body left unread, the second
  // request line would start with hello and not be recognised.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(r.port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // One request at a time: the answer is read before the next is sent.
  std::string got;
  // Looks for until in all that has arrived so far, not just in the newest answer, so each marker
  // must be text that no earlier answer holds. Reading also ends when the server closes or read
  // fails; the checks below then show what is absent.
  auto exchange = [&](const std::string& req, const std::string& until) {
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[4096];
    for (ssize_t n; got.find(until) == std::string::npos && (n = ::read(fd, buf, sizeof(buf))) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
  };
  exchange("POST /images/create?tag=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
           "Must provide fromImage param");
  exchange("POST /service/start HTTP/1.1\r\nHost: x\r\n\r\n", "Service not ready");
  exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\nNode status UNKNOWN\n");
  ::close(fd);
  size_t first = got.find("HTTP/1.1 400 ");
  size_t second = got.find("HTTP/1.1 503 ");  // no controller here
  // Starts at second + 1, or the same 503 would be found again. If second is npos the sum wraps to
  // 0 and third means nothing, but the ASSERT on second ends the test first.
  size_t third = got.find("HTTP/1.1 503 ", second + 1);
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(got.find("Must provide fromImage param"), std::string::npos) << got;
  EXPECT_NE(got.find("Node status UNKNOWN\n"), std::string::npos) << got;
}

// The server listens before the controller and the container handler
// exist: what needs them is not ready yet; a wrong request is still wrong.
TEST(Router, ServiceAndImagesAre503UntilTheirPeersAreSet) {
  Running r;
  struct Case {
    const char* method;
    const char* target;
    long code;
    const char* body;
  } cases[] = {
      {"POST", "/service/status", 503, "Service not ready"},
      {"POST", "/service/start", 503, "Service not ready"},
      {"GET", "/images/json", 503, "Images not ready"},
      {"POST", "/images/create?fromImage=a&tag=1", 503, "Images not ready"},
      {"POST", "/images/create?tag=1", 400, "Must provide fromImage param"},
      {"GET", "/service/status", 405, ""},
  };
  // The last two cases fix the order of the checks: a missing parameter gives 400 and a wrong
  // method 405 even with no handler or controller, so 503 comes last.
  for (const auto& c : cases) {
    HttpReply rep = r.Do(c.method, c.target);
    EXPECT_EQ(rep.code, c.code) << c.target;
    EXPECT_EQ(rep.body, c.body) << c.target;
    EXPECT_EQ(rep.Header("server"), kServer) << c.target;
  }
}

TEST(Start, ReturnsAtOnceAndLogsWhenTheAddressIsTaken) {
  testing::LogCapture logs;
  Running first;
  auto second =
      NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(first.port), "", "1", NewEnvironment()).value;
  second->Start();
  second->Start();  // a server exists: nothing more happens
  // The bind fails in the background after Start has returned, so the log is polled: 500 rounds of
  // 10 ms give it about 5 seconds.
  for (int i = 0; i < 500 && !logs.Contains("Could not start new HTTP server"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string want =
      "level=error msg=\"Could not start new HTTP server\" error=\"listen tcp 127.0.0.1:" + std::to_string(first.port) +
      ": bind: address already in use\"";
  EXPECT_TRUE(logs.Contains(want)) << logs.Text();
  // The first server carries on.
  EXPECT_EQ(first.Do("GET", "/health").code, 503);
}

TEST(Shutdown, NothingBeforeStartThenTheServerCloses) {
  auto idle = NewRESTServlet(nullptr, nullptr, "127.0.0.1:1", "", "1", NewEnvironment()).value;
  // Never started, so there is nothing to wait for: no error even though the deadline is now.
  EXPECT_FALSE(idle->Shutdown(std::chrono::steady_clock::now()));
  testing::LogCapture logs;
  Running r;
  EXPECT_FALSE(r.srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_NE(r.Do("GET", "/health").error, "");
  EXPECT_TRUE(logs.Contains("msg=\"Could not start new HTTP server\" error=\"http: Server closed\"")) << logs.Text();
}

TEST(DefaultCallback, AsksTheNodeHealthURL) {
  NodeHealth node;
  auto cb = getDefaultQvHealthCallback(node.URL(), NewEnvironment());
  EXPECT_FALSE(cb());
  node.SetBody("QV is not operational\n");
  node.status = 503;
  EXPECT_EQ(cb().message(), "QV is not operational\n");

  // With no listener on this port the connection is refused, and the message names the URL, the
  // address and the reason.
  int closed = FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/v1/cluster/nodehealth";
  EXPECT_EQ(getDefaultQvHealthCallback(url, NewEnvironment())().message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
}

TEST(DefaultCallback, ARefusedConnectionRunsTheCallbackOnEveryRequest) {
  int closed = FreePort();
  Running r("http://127.0.0.1:" + std::to_string(closed) + "/v1/cluster/nodehealth");
  std::atomic<int> refused{0};
  r.srv->SetHealthConnRefusedCallback([&] { ++refused; });
  r.srv->SetStateInstallFinished();
  for (int i = 0; i < 3; ++i) {
    HttpReply rep = r.Do("GET", "/health");
    EXPECT_EQ(rep.code, 503);
    EXPECT_NE(rep.body.find("connect: connection refused\n"), std::string::npos) << rep.body;
  }
  EXPECT_EQ(refused, 3);
  // Other failures do not count as a refusal.
  NodeHealth node;
  // An answer of 503 is a failure but not a refusal, so the count stays at 3. The servlet adds the
  // newline after down.
  node.status = 503;
  node.SetBody("down");
  r.srv->ResetExternalStatusCallback(getDefaultQvHealthCallback(node.URL(), NewEnvironment()));
  EXPECT_EQ(r.Do("GET", "/health").body, "down\n");
  r.srv->SetHealthConnRefusedCallback(nullptr);
  r.srv->ResetExternalStatusCallback(
      getDefaultQvHealthCallback("http://127.0.0.1:" + std::to_string(closed) + "/", NewEnvironment()));
  EXPECT_EQ(r.Do("GET", "/health").code, 503);
  EXPECT_EQ(refused, 3);
}

// Health requests from several clients while the start-up task moves the
// state and swaps the callbacks: every answer is one of the whole answers.
TEST(Health, ConcurrentRequestsSeeWholeStates) {
  Running r;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        HttpReply rep = r.Do(answered % 2 ? "GET" : "HEAD", "/health");
        // HEAD answers have no body, so an empty body is allowed with 503 too. A mixed answer,
        // such as 200 with a failure text, counts as bad.
        bool ok = (rep.code == 200 && rep.body.empty()) ||
                  (rep.code == 503 && (rep.body.empty() || rep.body == "Node status UNKNOWN\n" ||
                                       rep.body == "Node status INSTALLING\n" || rep.body == "flapping\n"));
        if (!ok) ++bad;
        ++answered;
      }
    });
  }
  // Waits for n more answers. Each of the four clients may have a request under way at the call,
  // so up to four answers may reflect the old state: of 20, at least 16 were asked for after it.
  auto waitAnswers = [&](int n) {
    for (int target = answered + n; answered < target;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  waitAnswers(20);
  r.srv->SetStateInstalling();
  waitAnswers(20);
  // The fixture's own callback (a closed port) must not answer once the
  // install is finished: the swapped callbacks are in place before.
  r.srv->ResetExternalStatusCallback([] { return Error::New("flapping"); });
  r.srv->SetStateInstallFinished();
  for (int i = 0; i < 50; ++i) {
    if (i % 2) {
      r.srv->ResetExternalStatusCallback(nullptr);
    } else {
      r.srv->ResetExternalStatusCallback([] { return Error::New("flapping"); });
    }
    // Cleared when i is a multiple of 3, so rounds 0 to 3 already bring all four pairings with the
    // status callback. The explicit type is needed because a lambda and nullptr have no common
    // type.
    r.srv->SetHealthConnRefusedCallback(i % 3 ? ConnRefusedCallback([] {}) : nullptr);
    waitAnswers(2);
  }
  // The clients use r and the counters by reference, so they must be joined before the test
  // returns; stop is set first or the joins would not end.
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace qv::servlet
