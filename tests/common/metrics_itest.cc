// Prometheus's own checker reads a scrape with every family filled in.
#include <gtest/gtest.h>

#include "common/metrics.h"
#include "testing/testing.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(MetricsPromtool, CheckMetricsAcceptsTheScrape) {
  metrics::ResetForTest();
  metrics::SetBuildInfo({"1.2.3-g1", "2.5.0", "docker", "dbus"});
  metrics::SetInstallState("ST_FINISH");
  metrics::InstallDone(metrics::InstallKind::First, true, 42s);
  metrics::RollbackDone(false);
  metrics::ServiceRequest(metrics::RequestSource::REST, "status", true);
  metrics::ServiceActive(true);
  metrics::AlertRaised(112);
  metrics::ImagePulled(true, 2s);
  metrics::ImageBytesFetched(1 << 20);
  metrics::RestRequest("/metrics", 200);
  metrics::UpgradeWaiting("slots");
  metrics::UpgradeSlotHeld(true);
  metrics::UpgradeSkipped(false);
  auto [text, err] = metrics::Serialize();
  ASSERT_FALSE(err) << err;

  testing::TempDir dir;
  dir.Write("scrape.txt", text);
  auto res = testing::RunProgram({"/bin/sh", "-c", "promtool check metrics < " + dir.Join("scrape.txt")}, 30s);
  EXPECT_EQ(res.status, 0) << res.out << res.err << "\n" << text;
  EXPECT_EQ(res.out + res.err, "");
}

}  // namespace
}  // namespace qv
