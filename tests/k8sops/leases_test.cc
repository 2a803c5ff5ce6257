// Leases as locks against the fake API server: the resource version guards
// every write, a dead holder's lease is taken over once it expired, and a
// holder that lost its lease learns so on its next renewal.
#include "k8sops/leases.h"

#include <gtest/gtest.h>

#include "fake_cluster.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;

constexpr char kNs[] = "qvn";

struct Leases : public ::testing::Test {
  fake::FakeCluster cluster;
  std::unique_ptr<LeaseClient> client = NewLeaseClient({WithEnvironment(cluster.env)});
  SysTime t0 = std::chrono::system_clock::now();
};

TEST(LeaseTimes, MicroTimeRoundTrip) {
  const SysTime t = SysTime(std::chrono::seconds(1700000000) + std::chrono::microseconds(123456));
  EXPECT_EQ(FormatMicroTime(t), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(ParseMicroTime("2023-11-14T22:13:20.123456Z"), t);
  EXPECT_EQ(ParseMicroTime("2023-11-14T22:13:20Z"), SysTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ(ParseMicroTime("2023-11-14T22:13:20.1Z"), SysTime(std::chrono::seconds(1700000000) + 100ms));
  for (const char* bad : {"", "yesterday", "2023-11-14T22:13:20", "2023-11-14T22:13:20+01:00"}) {
    EXPECT_EQ(ParseMicroTime(bad), SysTime{}) << bad;
  }
}

TEST_F(Leases, TakeRenewGiveBackAndTakeOver) {
  // Missing: created for the first holder.
  auto a = TakeLease(*client, kNs, "slot-0", "node-a", 10s, t0);
  ASSERT_FALSE(a.err) << a.err;
  ASSERT_TRUE(a.taken);
  Object stored = cluster->Get("Lease", kNs, "slot-0");
  EXPECT_EQ(stored["spec"]["holderIdentity"], "node-a");
  EXPECT_EQ(stored["spec"]["leaseDurationSeconds"], 10);
  EXPECT_EQ(stored["spec"]["renewTime"], FormatMicroTime(t0));

  // Held and fresh: not for another, and no error.
  auto b = TakeLease(*client, kNs, "slot-0", "node-b", 10s, t0 + 5s);
  ASSERT_FALSE(b.err) << b.err;
  EXPECT_FALSE(b.taken);
  EXPECT_EQ(b.value.holder, "node-a");

  // Renewed, it stays node-a's past its first expiry.
  auto r = RenewLease(*client, kNs, "slot-0", "node-a", t0 + 8s);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_FALSE(TakeLease(*client, kNs, "slot-0", "node-b", 10s, t0 + 15s).taken);

  // Not renewed within its duration: taken over, and the transition counted.
  auto over = TakeLease(*client, kNs, "slot-0", "node-b", 10s, t0 + 18s);
  ASSERT_FALSE(over.err) << over.err;
  ASSERT_TRUE(over.taken);
  EXPECT_EQ(over.value.holder, "node-b");
  EXPECT_EQ(over.value.transitions, 1);

  // The old holder's next renewal finds it lost; its give-back changes nothing.
  auto lost = RenewLease(*client, kNs, "slot-0", "node-a", t0 + 19s);
  EXPECT_TRUE(lost.err.Is(ErrLeaseLost())) << lost.err;
  EXPECT_EQ(lost.value.holder, "node-b");
  EXPECT_FALSE(GiveBackLease(*client, kNs, "slot-0", "node-a"));
  EXPECT_EQ(cluster->Get("Lease", kNs, "slot-0")["spec"]["holderIdentity"], "node-b");

  // Given back by its holder: free at once for the next.
  ASSERT_FALSE(GiveBackLease(*client, kNs, "slot-0", "node-b"));
  EXPECT_EQ(cluster->Get("Lease", kNs, "slot-0")["spec"]["holderIdentity"], "");
  auto c = TakeLease(*client, kNs, "slot-0", "node-c", 10s, t0 + 20s);
  ASSERT_FALSE(c.err) << c.err;
  EXPECT_TRUE(c.taken);

  // A restarted holder takes its own lease again while it is fresh.
  auto again = TakeLease(*client, kNs, "slot-0", "node-c", 10s, t0 + 21s);
  EXPECT_TRUE(again.taken);
  EXPECT_EQ(again.value.transitions, c.value.transitions);
}

TEST_F(Leases, EveryWriteIsGuardedByTheResourceVersion) {
  auto made = client->Create(Lease{"slot-0", kNs, "node-a", 10, t0, t0, 0, ""});
  ASSERT_FALSE(made.err) << made.err;
  EXPECT_EQ(client->Create(Lease{"slot-0", kNs, "node-b", 10, t0, t0, 0, ""}).code, 409);
  Lease stale = made.value;
  Lease next = made.value;
  next.renewTime = t0 + 1s;
  ASSERT_FALSE(client->Update(next).err);
  stale.holder = "node-b";
  auto lostRace = client->Update(stale);
  EXPECT_TRUE(lostRace.IsConflict()) << lostRace.err;
  EXPECT_EQ(cluster->Get("Lease", kNs, "slot-0")["spec"]["holderIdentity"], "node-a");
  EXPECT_TRUE(client->Get(kNs, "slot-1").IsNotFound());
}

TEST_F(Leases, TwoTakersOfAnExpiredLeaseOneWins) {
  ASSERT_FALSE(client->Create(Lease{"slot-0", kNs, "dead", 5, t0 - 60s, t0 - 60s, 0, ""}).err);
  // Between node-b's read and its write, node-c takes the lease over.
  bool raced = false;
  cluster->SetHook([&](const fake::Request& r) {
    if (r.method != "PUT" || raced) return;
    raced = true;
    Object l = cluster->Get("Lease", kNs, "slot-0");
    l["spec"]["holderIdentity"] = "node-c";
    l["spec"]["renewTime"] = FormatMicroTime(t0);
    cluster->Update(l);
  });
  auto b = TakeLease(*client, kNs, "slot-0", "node-b", 5s, t0);
  cluster->SetHook({});
  ASSERT_FALSE(b.err) << b.err;
  EXPECT_FALSE(b.taken);
  EXPECT_EQ(cluster->Get("Lease", kNs, "slot-0")["spec"]["holderIdentity"], "node-c");
}

TEST_F(Leases, ConfigMapRead) {
  cluster->Create({{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", "switch"}, {"namespace", kNs}}},
                   {"data", {{"paused", "true"}}}});
  auto cm = client->GetConfigMap(kNs, "switch");
  ASSERT_FALSE(cm.err) << cm.err;
  EXPECT_EQ(cm.value["data"]["paused"], "true");
  EXPECT_TRUE(client->GetConfigMap(kNs, "other").IsNotFound());
}

}  // namespace
}  // namespace qv::k8s
