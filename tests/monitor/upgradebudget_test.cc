// The upgrade budget against the fake API server: at most N holders at once,
// the slot back only once the service is healthy and settled, the pause
// switch, a dead holder's slot taken over, and what a waiting monitor says.
#include "monitor/upgradebudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "common/metrics.h"
#include "fake_cluster.h"
#include "monitor/context.h"
#include "monitor/installstatus.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kNs[] = "qvn";

// Polls `pred` until it holds or `limit` has passed (a loaded machine answers slowly).
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

struct Budget : public ::testing::Test {
  std::shared_ptr<UpgradeGate> Gate(const std::string& holder, int slots = 1,
                                    std::function<Error()> healthy = nullptr) {
    UpgradeBudgetOptions o;
    o.slots = slots;
    o.settle = settle;
    o.leaseDuration = leaseDuration;
    o.nameSpace = kNs;
    o.holder = holder;
    o.pollEvery = 50ms;
    o.waitLogEvery = 300ms;
    o.healthy = std::move(healthy);
    o.metrics = metrics;
    return std::make_shared<UpgradeGate>(k8s::NewLeaseClient({k8s::WithEnvironment(cluster.env)}), o);
  }
  std::string Holder(int slot) {
    auto l = cluster->Get("Lease", kNs, kUpgradeSlotPrefix + std::to_string(slot));
    return l.is_null() ? "" : l["spec"].value("holderIdentity", "");
  }
  std::string Scrape() { return metrics->Serialize().value; }

  fake::FakeCluster cluster;
  metrics::RegistryPtr metrics = metrics::NewRegistry();  // the gates' records, shared
  std::chrono::milliseconds settle{200};
  std::chrono::seconds leaseDuration{5};
};

TEST_F(Budget, OneSlotOneSwitchOverAtATimeWithTheSettleDelayBetween) {
  auto a = Gate("node-a");
  auto b = Gate("node-b");
  ASSERT_FALSE(a->Acquire());
  EXPECT_EQ(Holder(0), "node-a");
  EXPECT_NE(Scrape().find("\nqv_oci_mon_upgrade_slot_held 1\n"), std::string::npos);

  testing::LogCapture cap;
  auto waiter = std::async(std::launch::async, [&] { return b->Acquire(); });
  ASSERT_TRUE(Eventually([&] { return !b->HoldReason().empty(); }));
  ASSERT_EQ(waiter.wait_for(700ms), std::future_status::timeout);  // waits while node-a holds it
  EXPECT_NE(b->HoldReason().find("waiting for an upgrade slot: held by node-a (qv-upgrade-slot-0, renewed "),
            std::string::npos)
      << b->HoldReason();
  EXPECT_NE(Scrape().find("\nqv_oci_mon_upgrade_waiting{reason=\"slots\"} 1\n"), std::string::npos);
  // Said when it began to wait and once per period after: not on every try.
  size_t said = 0;
  for (const auto& line : cap.Lines()) {
    if (line.find("Waiting for an upgrade slot: held by node-a") != std::string::npos) ++said;
  }
  EXPECT_GE(said, 2u);
  EXPECT_LE(said, 5u);  // about one a period: tried every 50 ms, said every 300 ms

  const auto released = Clock::now();
  a->ReleaseWhenSettled(false);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_GE(Clock::now() - released, settle);
  EXPECT_FALSE(a->Holding());
  EXPECT_EQ(Holder(0), "node-b");
  EXPECT_EQ(b->HoldReason(), "");
  EXPECT_NE(Scrape().find("\nqv_oci_mon_upgrade_waiting{reason=\"slots\"} 0\n"), std::string::npos);
}

TEST_F(Budget, NSlotsLetNHoldersAtOnce) {
  auto a = Gate("node-a", 2);
  auto b = Gate("node-b", 2);
  auto c = Gate("node-c", 2);
  ASSERT_FALSE(a->Acquire());
  ASSERT_FALSE(b->Acquire());
  EXPECT_EQ(Holder(0), "node-a");
  EXPECT_EQ(Holder(1), "node-b");
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return c->Acquire(stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return !c->HoldReason().empty(); }));
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  EXPECT_NE(c->HoldReason().find("held by node-a (qv-upgrade-slot-0"), std::string::npos) << c->HoldReason();
  EXPECT_NE(c->HoldReason().find("node-b (qv-upgrade-slot-1"), std::string::npos) << c->HoldReason();
  stop.request_stop();
  EXPECT_TRUE(waiter.get());  // asked to stop waiting
}

TEST_F(Budget, TheSlotGoesBackOnlyOnceTheServiceIsHealthy) {
  std::atomic<bool> healthy = false;
  auto a = Gate("node-a", 1, [&] { return healthy ? Error() : Error::New("Node status INSTALLING"); });
  ASSERT_FALSE(a->Acquire());
  a->ReleaseWhenSettled(false);
  EXPECT_FALSE(a->WaitReleased(600ms));
  EXPECT_EQ(Holder(0), "node-a");
  healthy = true;
  EXPECT_TRUE(a->WaitReleased(3s));
  EXPECT_EQ(Holder(0), "");

  // After a rollback the service's health is not waited for.
  healthy = false;
  ASSERT_FALSE(a->Acquire());
  a->ReleaseWhenSettled(true);
  EXPECT_TRUE(a->WaitReleased(3s));
  EXPECT_EQ(Holder(0), "");
}

TEST_F(Budget, ThePauseSwitchHoldsNewSwitchOvers) {
  cluster->Create({{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", kUpgradeConfigMap}, {"namespace", kNs}}},
                   {"data", {{kUpgradePausedKey, "true"}}}});
  auto a = Gate("node-a");
  auto waiter = std::async(std::launch::async, [&] { return a->Acquire(); });
  ASSERT_TRUE(Eventually([&] { return !a->HoldReason().empty(); }));
  ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(a->HoldReason(), "upgrades paused by ConfigMap qvn/qv-oci-mon-upgrades key paused");
  EXPECT_NE(Scrape().find("\nqv_oci_mon_upgrade_waiting{reason=\"paused\"} 1\n"), std::string::npos);
  EXPECT_EQ(Holder(0), "");  // no slot was taken meanwhile
  cluster->Delete("ConfigMap", kNs, kUpgradeConfigMap);
  ASSERT_EQ(waiter.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(Holder(0), "node-a");
}

TEST_F(Budget, ADeadHoldersSlotIsTakenOverAfterItsLeaseDuration) {
  leaseDuration = 1s;
  auto dead = Gate("node-dead");
  ASSERT_FALSE(dead->Acquire());
  const auto taken = Clock::now();
  dead.reset();  // ends its renewals without giving the slot back, as a killed monitor does
  EXPECT_EQ(Holder(0), "node-dead");
  auto b = Gate("node-b");
  ASSERT_FALSE(b->Acquire());
  EXPECT_GE(Clock::now() - taken, 1s);
  EXPECT_EQ(Holder(0), "node-b");
  EXPECT_EQ(cluster->Get("Lease", kNs, "qv-upgrade-slot-0")["spec"]["leaseTransitions"], 1);
}

TEST_F(Budget, ARestartedHolderTakesBackItsOwnSlotAndLeavesTheFreeOne) {
  auto other = Gate("node-x", 2);
  auto before = Gate("node-a", 2);
  ASSERT_FALSE(other->Acquire());
  ASSERT_FALSE(before->Acquire());
  ASSERT_EQ(Holder(1), "node-a");
  before.reset();  // killed while it held slot 1: the lease still names it
  other->ReleaseWhenSettled(false);
  ASSERT_TRUE(other->WaitReleased(5s));
  ASSERT_EQ(Holder(0), "");

  auto restarted = Gate("node-a", 2);
  ASSERT_FALSE(restarted->Acquire());
  EXPECT_EQ(restarted->HeldSlot(), "qv-upgrade-slot-1");
  EXPECT_EQ(Holder(0), "");
  // So another node switches over at once, not after node-a's old lease ran out.
  auto c = Gate("node-c", 2);
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return c->Acquire(stop.get_token()); });
  EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
  stop.request_stop();
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(Holder(0), "node-c");
}

TEST_F(Budget, AHolderRenewsItsSlotPastTheLeaseDuration) {
  leaseDuration = 1s;
  auto a = Gate("node-a");
  ASSERT_FALSE(a->Acquire());
  auto b = Gate("node-b");
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return b->Acquire(stop.get_token()); });
  EXPECT_EQ(waiter.wait_for(2500ms), std::future_status::timeout);
  EXPECT_EQ(Holder(0), "node-a");
  stop.request_stop();
  EXPECT_TRUE(waiter.get());
}

TEST_F(Budget, OnlyASwitchOverOfARunningBuildTakesASlot) {
  InstallContext ctx;
  ctx.upgradeGate = Gate("node-a");
  InstallStatus first;
  first.initial = true;
  first.needInstall = true;
  EXPECT_FALSE(TakeUpgradeSlot(ctx, first));
  EXPECT_TRUE(cluster->Get("Lease", kNs, "qv-upgrade-slot-0").is_null());

  InstallStatus upgrade;
  upgrade.needInstall = true;
  EXPECT_TRUE(TakeUpgradeSlot(ctx, upgrade));
  EXPECT_EQ(Holder(0), "node-a");
  SwitchOverDone(ctx, true, Error::New("Could not run `qv-runc install`: bad option"));
  // A failed switch-over's slot is back before the caller goes on to exit.
  EXPECT_FALSE(ctx.upgradeGate->Holding());
  EXPECT_EQ(Holder(0), "");

  // Without a budget nothing waits.
  ctx.upgradeGate = std::make_shared<UpgradeGate>(nullptr, UpgradeBudgetOptions{});
  EXPECT_FALSE(TakeUpgradeSlot(ctx, upgrade));
}

}  // namespace
}  // namespace qv::monitor
