// The metric families in the text format: names, labels and values after
// each kind of event.
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Applies events to a new Registry, serializes it through scrape() and looks for expected lines in
// the text. The table pairs each event function with the lines it must produce and, where needed,
// with text that must be gone. Expected values are absolute, which works because no registry is
// shared between cases. The last test keeps two registries side by side to show that records made
// in one do not appear in the other.
std::string scrape(const metrics::Registry& m) {
  auto [text, err] = m.Serialize();
  EXPECT_FALSE(err) << err;
  return text;
}

TEST(Metrics, FamiliesAfterEvents) {
  struct Case {
    const char* name;
    std::function<void(metrics::Registry&)> event;
    std::vector<std::string> lines;
    std::string absent = "";  // text that must not appear
  } cases[] = {
      {"fresh registry",
       [](metrics::Registry&) {},
       {"# TYPE qv_oci_mon_install_state gauge", "qv_oci_mon_install_state{state=\"ST_UNKNOWN\"} 1",
        "qv_oci_mon_install_state{state=\"ST_FINISH\"} 0", "qv_oci_mon_service_active 0",
        "qv_oci_mon_image_pull_bytes_total 0"}},
      {"build info",
       [](metrics::Registry& m) {
         // The second call has to replace the first. If both label sets stayed, the scrape would
         // show two builds at once, which the absent word nsups detects.
         m.SetBuildInfo({"0.9", "2.4.0", "cri", "nsups"});
         m.SetBuildInfo({"1.2.3-g1", "2.5.0", "docker", "dbus"});
       },
       {"qv_oci_mon_build_info{monitor_version=\"1.2.3-g1\",product_version=\"2.5.0\",runtime=\"docker\","
        "service_controller=\"dbus\"} 1"},
       "nsups"},
      {"install state",
       [](metrics::Registry& m) { m.SetInstallState("ST_INSTALL"); },
       {"qv_oci_mon_install_state{state=\"ST_UNKNOWN\"} 0", "qv_oci_mon_install_state{state=\"ST_INSTALL\"} 1",
        "qv_oci_mon_install_state{state=\"ST_FINISH\"} 0"}},
      {"installs and their duration",
       [](metrics::Registry& m) {
         // 42 seconds lies between the bounds 30 and 60, so the first bucket stays 0 and the
         // second becomes 1. The failed upgrade is timed too: its duration count is 1.
         m.InstallDone(metrics::InstallKind::First, true, 42s);
         m.InstallDone(metrics::InstallKind::Upgrade, false, 3s);
       },
       {"# TYPE qv_oci_mon_installs_total counter", "qv_oci_mon_installs_total{kind=\"first\",result=\"success\"} 1",
        "qv_oci_mon_installs_total{kind=\"upgrade\",result=\"failure\"} 1",
        "# TYPE qv_oci_mon_install_duration_seconds histogram",
        "qv_oci_mon_install_duration_seconds_bucket{kind=\"first\",le=\"30\"} 0",
        "qv_oci_mon_install_duration_seconds_bucket{kind=\"first\",le=\"60\"} 1",
        "qv_oci_mon_install_duration_seconds_sum{kind=\"first\"} 42",
        "qv_oci_mon_install_duration_seconds_count{kind=\"upgrade\"} 1"}},
      {"an install timer without success counts a failure",
       [](metrics::Registry& m) {
         // Nothing here reports a result. Once the lambda has ended and t is destroyed, one failed
         // install must be counted under the kind that was set.
         metrics::InstallTimer t(m);
         t.SetKind(metrics::InstallKind::None);
       },
       {"qv_oci_mon_installs_total{kind=\"none\",result=\"failure\"} 1"}},
      {"rollbacks",
       [](metrics::Registry& m) { m.RollbackDone(true); },
       {"qv_oci_mon_rollbacks_total{result=\"success\"} 1"}},
      {"service requests, unknown words as other",
       [](metrics::Registry& m) {
         m.ServiceRequest(metrics::RequestSource::Label, "restart", true);
         // Action words are matched with their case, so Start is as unknown as bogus. Both land in
         // the one series for other, giving 2, and arbitrary request words cannot add new series.
         m.ServiceRequest(metrics::RequestSource::REST, "Start", false);
         m.ServiceRequest(metrics::RequestSource::REST, "bogus", false);
       },
       {"qv_oci_mon_service_requests_total{action=\"restart\",result=\"success\",source=\"label\"} 1",
        "qv_oci_mon_service_requests_total{action=\"other\",result=\"failure\",source=\"rest\"} 2"}},
      {"service activity", [](metrics::Registry& m) { m.ServiceActive(true); }, {"qv_oci_mon_service_active 1"}},
      {"alerts",
       [](metrics::Registry& m) {
         // Equal alert types share a series, so the second call raises it to 2 instead of adding a
         // line.
         m.AlertRaised(112);
         m.AlertRaised(112);
       },
       {"qv_oci_mon_alerts_total{alert_type=\"112\"} 2"}},
      {"image pulls",
       [](metrics::Registry& m) {
         // Both pulls are timed whatever their result: 1.5 + 0.1 gives the sum 1.6 with count 2.
         // Only the 0.1 second pull fits the bucket up to 1 second. The byte counter adds up
         // across pulls, 1000 + 24 = 1024.
         m.ImagePulled(true, 1500ms);
         m.ImageBytesFetched(1000);
         m.ImagePulled(false, 100ms);
         m.ImageBytesFetched(24);
       },
       {"qv_oci_mon_image_pulls_total{result=\"success\"} 1", "qv_oci_mon_image_pulls_total{result=\"failure\"} 1",
        "qv_oci_mon_image_pull_bytes_total 1024", "qv_oci_mon_image_pull_duration_seconds_bucket{le=\"1\"} 1",
        "qv_oci_mon_image_pull_duration_seconds_sum 1.6", "qv_oci_mon_image_pull_duration_seconds_count 2"}},
      {"REST requests",
       [](metrics::Registry& m) {
         // Path and code together select the series, so the two 503 answers add up while the 404
         // gets its own.
         m.RestRequest("/health", 503);
         m.RestRequest("/health", 503);
         m.RestRequest("other", 404);
       },
       {"qv_oci_mon_rest_requests_total{code=\"503\",path=\"/health\"} 2",
        "qv_oci_mon_rest_requests_total{code=\"404\",path=\"other\"} 1"}},
  };
  for (const auto& c : cases) {
    // A new registry for each case starts the counters from zero; a shared one would carry earlier
    // events into the expected values.
    metrics::Registry m;
    c.event(m);
    std::string text = scrape(m);
    for (const auto& line : c.lines) {
      // The newlines on both sides demand a whole line. Without the trailing one, an expected
      // value of 1 would also match 10 or 1.6.
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << c.name << ": no line " << line << "\n" << text;
    }
    // An empty string is found at position 0 of any text, so without this guard each case that
    // names no absent text would fail.
    if (!c.absent.empty()) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << "\n" << text;
    }
  }
}

// Two monitors' worth of records in one process (a test beside start-up's)
// never mix.
TEST(Metrics, RegistriesAreApart) {
  metrics::Registry a, b;
  a.AlertRaised(112);
  a.SetInstallState("ST_FINISH");
  EXPECT_NE(scrape(a).find("qv_oci_mon_alerts_total{alert_type=\"112\"} 1"), std::string::npos);
  const std::string other = scrape(b);
  // The opening brace limits the search to labelled samples, so a TYPE line for the family would
  // not count as a leak.
  EXPECT_EQ(other.find("qv_oci_mon_alerts_total{"), std::string::npos) << other;
  // The second registry must still report its starting state, although the first has moved on to
  // ST_FINISH.
  EXPECT_NE(other.find("qv_oci_mon_install_state{state=\"ST_UNKNOWN\"} 1"), std::string::npos) << other;
}

}  // namespace
}  // namespace qv
