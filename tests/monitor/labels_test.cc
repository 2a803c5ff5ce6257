// The node-label watcher against the fake API server: an exit from the
// watch's own task, an uninstall that fails, and the node whose labels an
// install started by the watch obeys.
#include "monitor/labels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "alerts/alerts.h"
#include "common/metrics.h"
#include "fake_cluster.h"
#include "monitor/context.h"
#include "monitor/hooks.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;
using fake::FakeCluster;
using fake::NodeObject;

TEST(LabelWatcherDeathTest, AnExitFromTheWatchTaskEndsWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fatal install step run by the node watch ends the process while the
  // watch's own thread is alive: the status must be the one asked for, not
  // an abort from tearing that thread down under itself.
  EXPECT_EXIT(
      {
        FakeCluster c;
        auto node = c->Create(NodeObject("n1", "10.0.0.1"));
        if (c.ops->WatchNode(node, [](const k8s::Object&) -> Error { ExitProcess(255); })) ::_exit(3);
        std::this_thread::sleep_for(30s);
        ::_exit(4);  // the watch never called back
      },
      ::testing::ExitedWithCode(255), "");
}

class LabelWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(alerts_->Init("oci-mon-test", true, alerts::SinkFile));
    ctx_.settings.schedulerName = "kubernetes";
    ctx_.k8s = cluster_.ops;
    ctx_.alert = HostAlertSink(alerts_, "localhost");
  }
  std::string Label(const std::string& key) {
    auto n = cluster_->Get("Node", "", "n1");
    return n["metadata"]["labels"].value(key, "");
  }

  testing::TempDir alertsRoot_;
  std::shared_ptr<alerts::Manager> alerts_ = [this] {
    alerts::ManagerOptions o;
    o.fileRoot = alertsRoot_.path();
    return std::make_shared<alerts::Manager>(o);
  }();
  FakeCluster cluster_;
  InstallContext ctx_;
};

TEST_F(LabelWatcher, AFailedUninstallLeavesTheLabelAndIsTriedAgain) {
  // No service controller: the uninstall cannot stop anything.
  auto node = cluster_->Create(NodeObject("n1", "10.0.0.1", {{"qv/enabled", "remove"}}));
  testing::LogCapture logs;
  EXPECT_FALSE(watchNodeLabels(ctx_, node));
  EXPECT_TRUE(logs.Contains("level=error msg=\"Could not uninstall Quvenor service: no service controller\""))
      << logs.Text();
  EXPECT_EQ(Label("qv/enabled"), "remove");  // not "false": the node is not uninstalled
  std::string alertsText = testing::ReadFile(alerts_->AlertsFilePath());
  EXPECT_NE(alertsText.find("\"alert_type\":112"), std::string::npos) << alertsText;
  EXPECT_NE(alertsText.find("Could not uninstall Quvenor service: no service controller"), std::string::npos);

  // The next node change tries again.
  EXPECT_FALSE(watchNodeLabels(ctx_, cluster_->Get("Node", "", "n1")));
  size_t tries = 0;
  for (const auto& l : logs.Lines()) tries += l.find("Requested QV-disablement via labels") != std::string::npos;
  EXPECT_EQ(tries, 2u);
}

TEST_F(LabelWatcher, AFailedUninstallByServiceRequestKeepsTheRequestAndIsTriedAgain) {
  // A "qv/service" uninstall request must outlive a failed uninstall, as a
  // "qv/enabled" one does: else the next change finds nothing to do and the
  // node stays half removed.
  for (const char* value : {"uninstall", "remove", "RM"}) {
    SCOPED_TRACE(value);
    InstallContext ctx;
    ctx.settings.schedulerName = "kubernetes";
    ctx.k8s = cluster_.ops;
    ctx.alert = HostAlertSink(alerts_, "localhost");
    cluster_->Delete("Node", "", "n1");
    auto node = cluster_->Create(NodeObject("n1", "10.0.0.1", {{"qv/service", value}}));
    testing::LogCapture logs;
    EXPECT_FALSE(watchNodeLabels(ctx, node));  // no service controller: the uninstall fails
    EXPECT_EQ(Label("qv/service"), value);
    EXPECT_EQ(Label("qv/enabled"), "");

    // The next node change tries again.
    EXPECT_FALSE(watchNodeLabels(ctx, cluster_->Get("Node", "", "n1")));
    size_t tries = 0;
    for (const auto& l : logs.Lines()) {
      tries +=
          l.find("level=error msg=\"Could not uninstall Quvenor service: no service controller\"") != std::string::npos;
    }
    EXPECT_EQ(tries, 2u) << logs.Text();
    EXPECT_FALSE(ctx.labelWatch.wasDisabled);
  }
}

TEST_F(LabelWatcher, AReEnableInstallObeysTheWatchedNodeNotTheStartupOne) {
  // Start-up saw a stop request and a disabled node; the node now is enabled
  // and asks for nothing.
  ctx_.myNode = NodeObject("n1", "10.0.0.1", {{"qv/service", "stop"}, {"qv/enabled", "false"}});
  ctx_.SetInstallNode(ctx_.myNode);
  // No container handler: the install stops early; its node is what counts.
  EXPECT_FALSE(watchNodeLabels(ctx_, NodeObject("n1", "10.0.0.1", {{"qv/enabled", "false"}})));
  EXPECT_TRUE(ctx_.ServiceRequestIs("stop"));
  testing::LogCapture logs;
  EXPECT_FALSE(watchNodeLabels(ctx_, NodeObject("n1", "10.0.0.1", {{"qv/service", "restart"}})));
  EXPECT_TRUE(logs.Contains("Requested QV-enablement via labels"));
  EXPECT_FALSE(ctx_.ServiceRequestIs("stop"));
  EXPECT_TRUE(ctx_.ServiceRequestIs("restart"));
}

TEST_F(LabelWatcher, ServiceRequestsAreCountedWithTheirResult) {
  // No service controller: the request fails.
  EXPECT_FALSE(watchNodeLabels(ctx_, NodeObject("n1", "10.0.0.1", {{"qv/service", "start"}})));
  std::string scrape = ctx_.metrics->Serialize().value;
  EXPECT_NE(
      scrape.find("\nqv_oci_mon_service_requests_total{action=\"start\",result=\"failure\",source=\"label\"} 1\n"),
      std::string::npos)
      << scrape;
}

TEST_F(LabelWatcher, EachContextRemembersItsOwnNodeEvents) {
  // One context has seen its node disabled; another, fresh, sees an enabled
  // node for the first time: that is no re-enablement.
  EXPECT_FALSE(watchNodeLabels(ctx_, NodeObject("n1", "10.0.0.1", {{"qv/enabled", "false"}})));
  InstallContext other;
  other.settings.schedulerName = "kubernetes";
  other.k8s = cluster_.ops;
  testing::LogCapture logs;
  EXPECT_FALSE(watchNodeLabels(other, NodeObject("n1", "10.0.0.1")));
  EXPECT_FALSE(logs.Contains("Requested QV-enablement via labels")) << logs.Text();
  EXPECT_TRUE(ctx_.labelWatch.wasDisabled);
}

}  // namespace
}  // namespace qv::monitor
