// Leases against a real API server (the lab cluster's, lab/leases-cluster.sh):
// take, renew, give back, expiry and take-over in real time, and the server's
// own optimistic concurrency. Skipped unless QVLAB_KUBECONFIG and
// QVLAB_LEASE_NS name the cluster and an empty namespace of the run's own.
#include <gtest/gtest.h>

#include <thread>

#include "k8sops/leases.h"
#include "testing/testing.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct LeasesOnTheClusterAPI : public ::testing::Test {
  void SetUp() override {
    auto lab = testing::LabClusterFromEnv();
    if (!lab) GTEST_SKIP() << testing::kNoLabCluster;
    nameSpace = lab->nameSpace;
    env->Set("KUBECONFIG", lab->kubeconfig);
    client = NewLeaseClient({WithEnvironment(env)});
  }
  std::string Holder(const std::string& name) {
    auto l = client->Get(nameSpace, name);
    EXPECT_FALSE(l.err) << l.err;
    return l.value.holder;
  }

  EnvironmentPtr env = NewEnvironment();
  std::string nameSpace;
  std::unique_ptr<LeaseClient> client;
};

TEST_F(LeasesOnTheClusterAPI, TakeRenewGiveBack) {
  const std::string name = "slot-take";
  auto a = TakeLease(*client, nameSpace, name, "node-a", 3s, Clock::now());
  ASSERT_FALSE(a.err) << a.err;
  ASSERT_TRUE(a.taken);
  EXPECT_FALSE(a.value.resourceVersion.empty());
  EXPECT_EQ(a.value.durationSeconds, 3);

  // Renewed every second for longer than its duration: nobody else gets it.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(1s);
    auto r = RenewLease(*client, nameSpace, name, "node-a", Clock::now());
    ASSERT_FALSE(r.err) << r.err;
    auto b = TakeLease(*client, nameSpace, name, "node-b", 3s, Clock::now());
    ASSERT_FALSE(b.err) << b.err;
    EXPECT_FALSE(b.taken);
    EXPECT_EQ(b.value.holder, "node-a");
  }
  ASSERT_FALSE(GiveBackLease(*client, nameSpace, name, "node-a"));
  EXPECT_EQ(Holder(name), "");
  auto b = TakeLease(*client, nameSpace, name, "node-b", 3s, Clock::now());
  ASSERT_FALSE(b.err) << b.err;
  EXPECT_TRUE(b.taken);
  EXPECT_EQ(Holder(name), "node-b");
}

TEST_F(LeasesOnTheClusterAPI, ExpiryAndTakeOver) {
  const std::string name = "slot-expiry";
  const auto start = Clock::now();
  auto dead = TakeLease(*client, nameSpace, name, "node-dead", 2s, start);
  ASSERT_TRUE(dead.taken) << dead.err;
  // The holder stops renewing (killed): the lease is not free before its duration.
  auto early = TakeLease(*client, nameSpace, name, "node-b", 2s, Clock::now());
  ASSERT_FALSE(early.err) << early.err;
  EXPECT_FALSE(early.taken);
  std::this_thread::sleep_for(2100ms);
  auto over = TakeLease(*client, nameSpace, name, "node-b", 2s, Clock::now());
  ASSERT_FALSE(over.err) << over.err;
  ASSERT_TRUE(over.taken);
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_EQ(over.value.transitions, dead.value.transitions + 1);
  // The old holder, back, finds it lost and cannot give it back.
  auto lost = RenewLease(*client, nameSpace, name, "node-dead", Clock::now());
  EXPECT_TRUE(lost.err.Is(ErrLeaseLost())) << lost.err;
  ASSERT_FALSE(GiveBackLease(*client, nameSpace, name, "node-dead"));
  EXPECT_EQ(Holder(name), "node-b");
}

TEST_F(LeasesOnTheClusterAPI, TheServerRefusesAStaleWrite) {
  const std::string name = "slot-stale";
  auto made = TakeLease(*client, nameSpace, name, "node-a", 3s, Clock::now());
  ASSERT_TRUE(made.taken) << made.err;
  ASSERT_FALSE(RenewLease(*client, nameSpace, name, "node-a", Clock::now()).err);
  Lease stale = made.value;  // the version before the renewal
  stale.holder = "node-b";
  auto upd = client->Update(stale);
  EXPECT_TRUE(upd.IsConflict()) << upd.code << " " << upd.err;
  EXPECT_EQ(Holder(name), "node-a");
  // Creating an existing lease is a conflict too.
  auto again = client->Create(made.value);
  EXPECT_TRUE(again.IsConflict()) << again.code << " " << again.err;
}

TEST_F(LeasesOnTheClusterAPI, ManyTakersOneWinner) {
  const std::string name = "slot-race";
  const auto now = Clock::now();
  std::vector<TakeResult> results(6);
  std::vector<std::thread> takers;
  for (size_t i = 0; i < results.size(); ++i) {
    takers.emplace_back([&, i] {
      auto c = NewLeaseClient({WithEnvironment(env)});
      results[i] = TakeLease(*c, nameSpace, name, "node-" + std::to_string(i), 5s, now);
    });
  }
  for (auto& t : takers) t.join();
  int winners = 0;
  std::string winner;
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(results[i].err) << results[i].err;
    if (results[i].taken) {
      ++winners;
      winner = "node-" + std::to_string(i);
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(Holder(name), winner);
}

}  // namespace
}  // namespace qv::k8s
