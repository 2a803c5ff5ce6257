// "/metrics" over real HTTP on loopback: the scrape's format, the answers it
// shares with unknown paths, and the REST and health events it counts.
#include "common/metrics.h"

#include <gtest/gtest.h>

#include "servlet/http_client.h"
#include "servlet/servlet.h"
#include "testing/testing.h"

namespace qv::servlet {
namespace {

using testing::HttpReply;

// Starts a REST servlet on a free loopback port for each test and reads its metrics back over
// HTTP. In Serving the order of members matters: `port` comes first because the base URL and the
// listen address are built from it, and the constructor then starts the server and waits until it
// accepts connections. The tests send requests through Do and search the scraped text with
// HasLine.
struct Serving {
  int port = testing::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<OciRESTServlet> srv = NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port),
                                                       "http://127.0.0.1:1/", "9.8.7-test", NewEnvironment())
                                            .value;

  Serving() {
    srv->Start();
    EXPECT_TRUE(testing::WaitListening(port));
  }
  HttpReply Do(const std::string& method, const std::string& target) { return testing::HttpDo(method, base, target); }
};

// The newlines on both sides force a whole-line match, so a count of 1 is not found in a line that
// ends in 10. The very first line of a text is never matched.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, GetAnswersTheTextFormat) {
  Serving s;
  HttpReply rep = s.Do("GET", "/metrics");
  EXPECT_EQ(rep.code, 200);
  EXPECT_EQ(rep.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(rep.Header("server"), "Quvenor/OCI-monitor v9.8.7-test");
  EXPECT_TRUE(HasLine(rep.body, "# TYPE qv_oci_mon_install_state gauge")) << rep.body;
}

TEST(Metrics, OtherMethodsAndPathsAnswerAsUnknownPaths) {
  Serving s;
  HttpReply unknown = s.Do("GET", "/nosuch");
  ASSERT_EQ(unknown.code, 404);
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"POST", "/metrics"}, {"PUT", "/metrics"},  {"DELETE", "/metrics"},
               {"HEAD", "/metrics"}, {"GET", "/metrics/"}, {"GET", "/metrics/x"}};
  // The answers are compared with that of an unknown path, not with fixed values, so the two
  // cannot drift apart.
  for (const auto& c : cases) {
    HttpReply rep = s.Do(c.method, c.target);
    EXPECT_EQ(rep.code, unknown.code) << c.method << " " << c.target;
    EXPECT_EQ(rep.Header("content-type"), unknown.Header("content-type")) << c.method << " " << c.target;
    EXPECT_FALSE(rep.Has("server")) << c.method << " " << c.target;
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(rep.body, unknown.body) << c.method << " " << c.target;
    }
  }
}

TEST(Metrics, RestRequestsHealthAndInstallStateAreCounted) {
  Serving s;
  EXPECT_EQ(s.Do("GET", "/health").code, 503);  // nothing decided yet
  // The path is sent unnormalised and the redirect is not followed, so this adds exactly one 301
  // under "other".
  EXPECT_EQ(s.Do("GET", "/nosuch/../x").code, 301);
  EXPECT_EQ(s.Do("POST", "/metrics").code, 404);
  // Health turns from 503 to 200 only after these two calls.
  s.srv->ResetExternalStatusCallback({});
  s.srv->SetStateInstallFinished();
  EXPECT_EQ(s.Do("GET", "/health").code, 200);

  std::string text = s.Do("GET", "/metrics").body;
  for (const char* line : {
           "qv_oci_mon_rest_requests_total{code=\"503\",path=\"/health\"} 1",
           "qv_oci_mon_rest_requests_total{code=\"200\",path=\"/health\"} 1",
           "qv_oci_mon_rest_requests_total{code=\"301\",path=\"other\"} 1",
           "qv_oci_mon_rest_requests_total{code=\"404\",path=\"other\"} 1",
           "qv_oci_mon_install_state{state=\"ST_FINISH\"} 1",
           "qv_oci_mon_install_state{state=\"ST_UNKNOWN\"} 0",
           "qv_oci_mon_service_active 1",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
  // A scrape does not count itself: this is the second GET of /metrics, and it reports 1.
  EXPECT_TRUE(
      HasLine(s.Do("GET", "/metrics").body, "qv_oci_mon_rest_requests_total{code=\"200\",path=\"/metrics\"} 1"));
}

}  // namespace
}  // namespace qv::servlet
