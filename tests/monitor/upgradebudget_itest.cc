// The upgrade budget of three monitors against a real API server (the lab
// cluster's, lab/leases-cluster.sh), all started at once: at most N switch
// over at the same time, a monitor killed while it holds a slot frees it
// after the lease duration, and the pause switch holds them all. Skipped
// unless QVLAB_KUBECONFIG and QVLAB_LEASE_NS name the cluster and an empty
// namespace of the run's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/env.h"
#include "k8sops/leases.h"
#include "monitor/upgradebudget.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Span {
  std::string holder;
  Clock::time_point from, to;
};

// The most spans that overlap at any moment.
size_t MostAtOnce(const std::vector<Span>& spans) {
  size_t most = 0;
  for (const auto& s : spans) {
    size_t n = 0;
    for (const auto& o : spans) n += (o.from <= s.from && s.from < o.to) ? 1 : 0;
    most = std::max(most, n);
  }
  return most;
}

struct BudgetOnTheClusterAPI : public ::testing::Test {
  void SetUp() override {
    auto lab = testing::LabClusterFromEnv();
    if (!lab) GTEST_SKIP() << testing::kNoLabCluster;
    nameSpace = lab->nameSpace;
    env->Set("KUBECONFIG", lab->kubeconfig);
  }
  std::shared_ptr<UpgradeGate> Gate(const std::string& holder, int slots, const std::string& prefix = "") {
    UpgradeBudgetOptions o;
    o.slots = slots;
    o.settle = 300ms;
    o.leaseDuration = 2s;
    o.nameSpace = nameSpace;
    o.holder = prefix + holder;
    o.pollEvery = 100ms;
    return std::make_shared<UpgradeGate>(k8s::NewLeaseClient({k8s::WithEnvironment(env)}), o);
  }
  // Three monitors at once, each "switching over" for `work` once it holds a
  // slot; the spans from taking the slot to its give-back.
  std::vector<Span> RunThree(int slots, std::chrono::milliseconds work) {
    std::mutex mu;
    std::vector<Span> spans;
    std::vector<std::thread> monitors;
    for (const char* node : {"node-1", "node-2", "node-3"}) {
      monitors.emplace_back([&, node] {
        auto gate = Gate(node, slots, "n" + std::to_string(slots) + "-");
        EXPECT_FALSE(gate->Acquire());
        const auto from = Clock::now();
        std::this_thread::sleep_for(work);
        gate->ReleaseWhenSettled(false);
        EXPECT_TRUE(gate->WaitReleased(10s));
        std::lock_guard lk(mu);
        spans.push_back({node, from, Clock::now()});
      });
    }
    for (auto& m : monitors) m.join();
    return spans;
  }

  EnvironmentPtr env = NewEnvironment();
  std::string nameSpace;
};

TEST_F(BudgetOnTheClusterAPI, AtMostNSwitchOverAtOnce) {
  for (int slots : {1, 2}) {
    SCOPED_TRACE(slots);
    auto spans = RunThree(slots, 500ms);
    ASSERT_EQ(spans.size(), 3u);
    const size_t most = MostAtOnce(spans);
    std::cout << "slots=" << slots << " most switching at once=" << most << "\n";
    EXPECT_EQ(most, static_cast<size_t>(slots));
  }
}

TEST_F(BudgetOnTheClusterAPI, AKilledHoldersSlotIsFreeAfterTheLeaseDuration) {
  auto killed = Gate("node-killed", 1, "k-");
  ASSERT_FALSE(killed->Acquire());
  const auto taken = Clock::now();
  killed.reset();  // its renewals end, the slot is not given back
  auto next = Gate("node-next", 1, "k-");
  ASSERT_FALSE(next->Acquire());
  const auto waited = Clock::now() - taken;
  std::cout << "slot taken over after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
            << " ms (lease duration 2 s)\n";
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 5s);
  next->ReleaseWhenSettled(true);
  EXPECT_TRUE(next->WaitReleased(5s));
}

TEST_F(BudgetOnTheClusterAPI, ThePauseSwitchHoldsThemAll) {
  const std::string cm = std::string("/api/v1/namespaces/") + nameSpace + "/configmaps";
  // The switch is the operator's: set through the API as kubectl would.
  auto [cfg, cfgErr] = k8s::LoadConfig(env);
  ASSERT_FALSE(cfgErr) << cfgErr;
  auto [rest, restErr] = k8s::NewRestClient(cfg);
  ASSERT_FALSE(restErr) << restErr;
  auto made = rest->Do("POST", cm, {},
                       {{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata", {{"name", kUpgradeConfigMap}}},
                        {"data", {{kUpgradePausedKey, "true"}}}});
  ASSERT_FALSE(made.err) << made.err;
  std::vector<std::shared_ptr<UpgradeGate>> gates = {Gate("node-1", 3, "p-"), Gate("node-2", 3, "p-"),
                                                     Gate("node-3", 3, "p-")};
  std::vector<std::future<Error>> waits;
  for (auto& g : gates) waits.push_back(std::async(std::launch::async, [g] { return g->Acquire(); }));
  std::this_thread::sleep_for(1500ms);
  for (size_t i = 0; i < gates.size(); ++i) {
    EXPECT_EQ(waits[i].wait_for(0s), std::future_status::timeout);
    EXPECT_NE(gates[i]->HoldReason().find("upgrades paused by ConfigMap"), std::string::npos);
  }
  auto del = rest->Do("DELETE", cm + "/" + kUpgradeConfigMap);
  ASSERT_FALSE(del.err) << del.err;
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
}

}  // namespace
}  // namespace qv::monitor
