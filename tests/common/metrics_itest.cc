// Prometheus's own checker reads a scrape with every family filled in.
#include <gtest/gtest.h>

#include "common/metrics.h"
#include "testing/testing.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Records events of each kind in one registry, serializes it to a temporary file and has promtool
// read that file on standard input. Serialization must succeed first, since the checker would
// otherwise judge an incomplete text.
TEST(MetricsPromtool, CheckMetricsAcceptsTheScrape) {
  metrics::Registry m;
  m.SetBuildInfo({"1.2.3-g1", "2.5.0", "docker", "dbus"});
  m.SetInstallState("ST_FINISH");
  m.InstallDone(metrics::InstallKind::First, true, 42s);
  m.RollbackDone(false);
  m.ServiceRequest(metrics::RequestSource::REST, "status", true);
  m.ServiceActive(true);
  m.AlertRaised(112);
  m.ImagePulled(true, 2s);
  m.ImageBytesFetched(1 << 20);
  m.RestRequest("/metrics", 200);
  m.UpgradeWaiting("slots");
  m.UpgradeSlotHeld(true);
  m.UpgradeSkipped(false);
  auto [text, err] = m.Serialize();
  ASSERT_FALSE(err) << err;

  testing::TempDir dir;
  dir.Write("scrape.txt", text);
  auto res = testing::RunProgram({"/bin/sh", "-c", "promtool check metrics < " + dir.Join("scrape.txt")}, 30s);
  EXPECT_EQ(res.status, 0) << res.out << res.err << "\n" << text;
  // Both streams must be empty besides the zero status, so a message from the checker on either
  // one fails the test.
  EXPECT_EQ(res.out + res.err, "");
}

}  // namespace
}  // namespace qv
