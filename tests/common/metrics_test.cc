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

std::string scrape() {
  auto [text, err] = metrics::Serialize();
  EXPECT_FALSE(err) << err;
  return text;
}

TEST(Metrics, FamiliesAfterEvents) {
  struct Case {
    const char* name;
    std::function<void()> event;
    std::vector<std::string> lines;
    std::string absent = "";  // text that must not appear
  } cases[] = {
      {"fresh registry",
       [] {},
       {"# TYPE qv_oci_mon_install_state gauge", "qv_oci_mon_install_state{state=\"ST_UNKNOWN\"} 1",
        "qv_oci_mon_install_state{state=\"ST_FINISH\"} 0", "qv_oci_mon_service_active 0",
        "qv_oci_mon_image_pull_bytes_total 0"}},
      {"build info",
       [] {
         metrics::SetBuildInfo({"0.9", "2.4.0", "cri", "nsups"});
         metrics::SetBuildInfo({"1.2.3-g1", "2.5.0", "docker", "dbus"});
       },
       {"qv_oci_mon_build_info{monitor_version=\"1.2.3-g1\",product_version=\"2.5.0\",runtime=\"docker\","
        "service_controller=\"dbus\"} 1"},
       "nsups"},
      {"install state",
       [] { metrics::SetInstallState("ST_INSTALL"); },
       {"qv_oci_mon_install_state{state=\"ST_UNKNOWN\"} 0", "qv_oci_mon_install_state{state=\"ST_INSTALL\"} 1",
        "qv_oci_mon_install_state{state=\"ST_FINISH\"} 0"}},
      {"installs and their duration",
       [] {
         metrics::InstallDone(metrics::InstallKind::First, true, 42s);
         metrics::InstallDone(metrics::InstallKind::Upgrade, false, 3s);
       },
       {"# TYPE qv_oci_mon_installs_total counter", "qv_oci_mon_installs_total{kind=\"first\",result=\"success\"} 1",
        "qv_oci_mon_installs_total{kind=\"upgrade\",result=\"failure\"} 1",
        "# TYPE qv_oci_mon_install_duration_seconds histogram",
        "qv_oci_mon_install_duration_seconds_bucket{kind=\"first\",le=\"30\"} 0",
        "qv_oci_mon_install_duration_seconds_bucket{kind=\"first\",le=\"60\"} 1",
        "qv_oci_mon_install_duration_seconds_sum{kind=\"first\"} 42",
        "qv_oci_mon_install_duration_seconds_count{kind=\"upgrade\"} 1"}},
      {"an install timer without success counts a failure",
       [] {
         metrics::InstallTimer t;
         t.SetKind(metrics::InstallKind::None);
       },
       {"qv_oci_mon_installs_total{kind=\"none\",result=\"failure\"} 1"}},
      {"rollbacks", [] { metrics::RollbackDone(true); }, {"qv_oci_mon_rollbacks_total{result=\"success\"} 1"}},
      {"service requests, unknown words as other",
       [] {
         metrics::ServiceRequest(metrics::RequestSource::Label, "restart", true);
         metrics::ServiceRequest(metrics::RequestSource::REST, "Start", false);
         metrics::ServiceRequest(metrics::RequestSource::REST, "bogus", false);
       },
       {"qv_oci_mon_service_requests_total{action=\"restart\",result=\"success\",source=\"label\"} 1",
        "qv_oci_mon_service_requests_total{action=\"other\",result=\"failure\",source=\"rest\"} 2"}},
      {"service activity", [] { metrics::ServiceActive(true); }, {"qv_oci_mon_service_active 1"}},
      {"alerts",
       [] {
         metrics::AlertRaised(112);
         metrics::AlertRaised(112);
       },
       {"qv_oci_mon_alerts_total{alert_type=\"112\"} 2"}},
      {"image pulls",
       [] {
         metrics::ImagePulled(true, 1500ms);
         metrics::ImageBytesFetched(1000);
         metrics::ImagePulled(false, 100ms);
         metrics::ImageBytesFetched(24);
       },
       {"qv_oci_mon_image_pulls_total{result=\"success\"} 1", "qv_oci_mon_image_pulls_total{result=\"failure\"} 1",
        "qv_oci_mon_image_pull_bytes_total 1024", "qv_oci_mon_image_pull_duration_seconds_bucket{le=\"1\"} 1",
        "qv_oci_mon_image_pull_duration_seconds_sum 1.6", "qv_oci_mon_image_pull_duration_seconds_count 2"}},
      {"REST requests",
       [] {
         metrics::RestRequest("/health", 503);
         metrics::RestRequest("/health", 503);
         metrics::RestRequest("other", 404);
       },
       {"qv_oci_mon_rest_requests_total{code=\"503\",path=\"/health\"} 2",
        "qv_oci_mon_rest_requests_total{code=\"404\",path=\"other\"} 1"}},
  };
  for (const auto& c : cases) {
    metrics::ResetForTest();
    c.event();
    std::string text = scrape();
    for (const auto& line : c.lines) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << c.name << ": no line " << line << "\n" << text;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace qv
