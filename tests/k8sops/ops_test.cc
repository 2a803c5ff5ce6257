// The Kubernetes operations against the fake API server over TLS.
#include "k8sops/ops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/metrics.h"
#include "fake_cluster.h"
#include "testing/testing.h"

namespace qv::k8s {
namespace {

using fake::FakeCluster;
using fake::NodeObject;
using fake::PodObject;
using namespace std::chrono_literals;

TEST(FindMyNode, MatchesAddressesThenHostnameThenLabel) {
  FakeCluster c;
  c->Create(NodeObject("n1", "10.0.0.1", {{"kubernetes.io/hostname", "lab-a"}}));
  c->Create(NodeObject("n2", "10.0.0.2"));
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  } cases[] = {
      {{"192.168.1.1", "10.0.0.2"}, "n2"},
      {{"n1"}, "n1"},
      {{"lab-a"}, "n1"},
      {{"10.9.9.9", "nowhere"}, ""},
  };
  for (const auto& tc : cases) {
    // The addresses are fixed when the operations are built, so each case needs its own instance.
    auto ops = NewOps({WithConfig(LoadKubeconfig(c.kubeconfig).value), WithHostAddresses(tc.addrs)});
    auto r = ops->FindMyNode();
    if (tc.want.empty()) {
      ASSERT_TRUE(r.err);
      // The literal addresses fit because a single case expects no node.
      EXPECT_EQ(r.err.message(), "failed to find k8s node for given addresses: [10.9.9.9 nowhere]");
    } else {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(NameOf(r.value), tc.want);
    }
  }
}

// The configured name is tried first and the addresses are the fallback. A name that finds a node
// wins even if the addresses disagree, with a warning; a missing or malformed name gives a warning
// and falls back to the addresses.
TEST(FindMyNode, NodeNameWinsOverAddressesWhenItNamesANode) {
  FakeCluster c;
  c->Create(NodeObject("n1", "10.0.0.1"));
  c->Create(NodeObject("n2", "10.0.0.2"));
  struct Case {
    const char* name;
    std::string nodeName;
    std::vector<std::string> addrs;
    std::string want;
    std::string warning;  // empty: none
  } cases[] = {
      {"named, this host", "n2", {"10.0.0.2"}, "n2", ""},
      {"named, on a pod network",
       "n2",
       {"192.168.7.7", "qv-oci-mon-x7k2p"},
       "n2",
       "NODE_NAME names a node whose addresses are not this host's"},
      {"named node missing", "gone", {"10.0.0.1"}, "n1", "NODE_NAME names no node"},
      {"unset", "", {"10.0.0.1"}, "n1", ""},
      {"named node missing, no address matches", "gone", {"10.9.9.9"}, "", "NODE_NAME names no node"},
      // The name goes into a request path: one that could change the path is
      // never asked for.
      {"not a node name: a path", "../namespaces/qvn/pods", {"10.0.0.1"}, "n1", "NODE_NAME is not a node name"},
      {"not a node name: a query", "n2?watch=true", {"10.0.0.1"}, "n1", "NODE_NAME is not a node name"},
      {"not a node name: upper case", "N2", {"10.0.0.1"}, "n1", "NODE_NAME is not a node name"},
      {"a dotted node name", "n2.example", {"10.0.0.1"}, "n1", "NODE_NAME names no node"},
  };
  for (const auto& tc : cases) {
    // A fresh capture for each case, so that a warning from an earlier one cannot satisfy or spoil
    // the checks below.
    testing::LogCapture logs;
    auto ops = NewOps(
        {WithConfig(LoadKubeconfig(c.kubeconfig).value), WithHostAddresses(tc.addrs), WithNodeName(tc.nodeName)});
    auto r = ops->FindMyNode();
    if (tc.want.empty()) {
      EXPECT_EQ(r.err.message(), "failed to find k8s node for given addresses: [10.9.9.9]") << tc.name;
    } else {
      ASSERT_FALSE(r.err) << tc.name << ": " << r.err.message();
      EXPECT_EQ(NameOf(r.value), tc.want) << tc.name;
    }
    if (tc.warning.empty()) {
      // A case without an expected warning must log no warning at all, whatever its text.
      EXPECT_FALSE(logs.Contains("level=warning")) << tc.name << "\n" << logs.Text();
    } else {
      EXPECT_TRUE(logs.Contains("level=warning msg=\"" + tc.warning)) << tc.name << "\n" << logs.Text();
    }
  }

  // By default the name comes from the environment, as the DaemonSet sets it;
  // the node is read by name, not found in the list.
  auto ops = NewOps({WithConfig(LoadKubeconfig(c.kubeconfig).value), WithHostAddresses({"192.168.7.7"}),
                     WithEnvironment(NewEnvironment({"NODE_NAME=n1"}))});
  // Counted after the operations are built, so the loop below looks just at the requests
  // FindMyNode makes.
  size_t before = c->Requests().size();
  auto r = ops->FindMyNode();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(NameOf(r.value), "n1");
  auto reqs = c->Requests();
  for (size_t i = before; i < reqs.size(); i++) EXPECT_NE(reqs[i].path, "/api/v1/nodes");
}

TEST(FindMyNode, LoopbackAddressesAreDroppedOneByOne) {
  // One interface list entry per address, as getifaddrs gives them.
  struct Entry {
    const char* ifname;
    const char* addr;
  };
  struct Case {
    std::vector<Entry> entries;
    std::vector<std::string> want;
  } cases[] = {
      {{{"lo", "127.0.0.1"}, {"lo", "10.96.0.10"}, {"lo", "::1"}}, {"10.96.0.10"}},
      {{{"eth0", "127.0.0.2"}, {"eth0", "10.0.0.1"}, {"eth0", "fd00::1"}}, {"10.0.0.1", "fd00::1"}},
      {{{"eth0", "0.0.0.0"}, {"eth0", "::"}, {"eth0", "::ffff:127.0.0.1"}, {"eth0", "::ffff:10.0.0.3"}},
       {"::ffff:10.0.0.3"}},
  };
  for (const auto& tc : cases) {
    // Both vectors get their full size up front, because the entries below point into them and a
    // later reallocation would leave those pointers dangling.
    std::vector<sockaddr_storage> addrs(tc.entries.size());
    std::vector<ifaddrs> list(tc.entries.size());
    for (size_t i = 0; i < tc.entries.size(); i++) {
      auto* sa = reinterpret_cast<sockaddr*>(&addrs[i]);
      if (std::string(tc.entries[i].addr).find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(sa);
        in->sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, tc.entries[i].addr, &in->sin_addr), 1);
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
        in6->sin6_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, tc.entries[i].addr, &in6->sin6_addr), 1);
      }
      list[i].ifa_name = const_cast<char*>(tc.entries[i].ifname);
      // The loopback flag is set on lo as a real host would have it, so the first case proves that
      // the flag alone does not discard an address.
      list[i].ifa_flags = std::string(tc.entries[i].ifname) == "lo" ? IFF_UP | IFF_LOOPBACK : IFF_UP;
      list[i].ifa_addr = sa;
      // The entries form a linked list as in getifaddrs, and the last one must end it with null.
      list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    EXPECT_EQ(UsableAddresses(list.data()), tc.want) << tc.entries[0].ifname;
  }
}

// Four pods that differ in node, label and namespace, so that each filter has something to reject.
TEST(Pods, ByUIDByNodeAndLabelsAndDeletion) {
  FakeCluster c;
  c->Create(PodObject("kube-system", "qv-a", "uid-a", "n1", {{"name", "quvenor"}}));
  c->Create(PodObject("kube-system", "qv-b", "uid-b", "n2", {{"name", "quvenor"}}));
  c->Create(PodObject("kube-system", "other", "uid-c", "n1", {{"name", "other"}}));
  c->Create(PodObject("default", "qv-d", "uid-d", "n1", {{"name", "quvenor"}}));

  auto p = c.ops->GetPodByUID("uid-b", "kube-system");
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(NameOf(p.value), "qv-b");
  // The pod uid-d exists, but in the default namespace: a lookup must not reach beyond the
  // namespace it was given.
  auto missing = c.ops->GetPodByUID("uid-d", "kube-system");
  EXPECT_EQ(missing.err.message(), "Pod(s) not found");

  auto sel = c.ops->GetPodsByNodeAndLabels("n1", "kube-system", {{"name", "quvenor"}});
  ASSERT_FALSE(sel.err) << sel.err.message();
  // Of the four pods, qv-b is on another node, "other" has another label and qv-d is in another
  // namespace, which leaves qv-a.
  ASSERT_EQ(sel.value.size(), 1u);
  EXPECT_EQ(NameOf(sel.value[0]), "qv-a");
  EXPECT_EQ(c.ops->GetPodsByNodeAndLabels("", "kube-system", {}).err.message(), "node name is required for this API");

  // The flag selects a forced deletion, seen below as a grace period of zero in the request body;
  // without it the body is empty and the server's default applies.
  ASSERT_FALSE(c.ops->DeletePods({p.value}, true));
  ASSERT_FALSE(c.ops->DeletePods({sel.value[0]}, false));
  EXPECT_TRUE(c->Get("Pod", "kube-system", "qv-a").is_null());
  EXPECT_TRUE(c->Get("Pod", "kube-system", "qv-b").is_null());
  // Counted before the failing deletion further down, which would add another DELETE for qv-b.
  int forced = 0, plain = 0;
  for (const auto& r : c->Requests()) {
    if (r.method != "DELETE") continue;
    if (r.path.ends_with("/qv-b")) forced += nlohmann::json::parse(r.body)["gracePeriodSeconds"] == 0;
    if (r.path.ends_with("/qv-a")) plain += r.body.empty();
  }
  EXPECT_EQ(forced, 1);
  EXPECT_EQ(plain, 1);
  // The first failure stops the deletions.
  Error e = c.ops->DeletePods({p.value, sel.value[0]}, false);
  // Both pods are already gone, so the error names the first in the list; had the loop gone on to
  // qv-a, its error could have replaced this one.
  EXPECT_EQ(e.message(), "pods \"qv-b\" not found");
}

TEST(Secrets, ReadAndNotFound) {
  FakeCluster c;
  c->Create({{"apiVersion", "v1"},
             {"kind", "Secret"},
             {"metadata", {{"name", "regcred"}, {"namespace", "kube-system"}}},
             {"type", "kubernetes.io/dockerconfigjson"},
             {"data", {{".dockerconfigjson", "e30="}}}});
  auto s = c.ops->GetSecret("regcred", "kube-system");
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.value["type"], "kubernetes.io/dockerconfigjson");
  // The secret exists under the same name in kube-system, so this shows that the namespace is part
  // of the lookup.
  auto m = c.ops->GetSecret("regcred", "default");
  EXPECT_TRUE(m.IsNotFound());
  EXPECT_EQ(m.err.message(), "secrets \"regcred\" not found");
}

TEST(Labels, AddAndRemoveReadTheNodeAgainOnConflict) {
  FakeCluster c;
  c->Create(NodeObject("n1", "10.0.0.1"));
  // Another writer changes the node just before our first write.
  std::atomic<int> bumps{1};
  // With bumps at 1, the first PUT sees 1 and is raced, and the second sees 0 and goes through.
  // The change made here gives the node a newer resource version than the one the PUT carries,
  // which the server then refuses as a conflict.
  c->SetHook([&](const fake::Request& r) {
    if (r.method == "PUT" && bumps-- > 0) {
      auto n = c->Get("Node", "", "n1");
      n["metadata"]["annotations"]["other"] = "writer";
      c->Update(n);
    }
  });
  ASSERT_FALSE(c.ops->AddLabelOnNode("n1", "qv/enabled", "false"));
  auto n = c->Get("Node", "", "n1");
  EXPECT_EQ(n["metadata"]["labels"]["qv/enabled"], "false");
  // The other writer's annotation survives, so the retry applied the label to a newly read node
  // and did not push its old copy over it.
  EXPECT_EQ(n["metadata"]["annotations"]["other"], "writer");
  ASSERT_FALSE(c.ops->RemoveLabelOnNode("n1", "qv/enabled"));
  EXPECT_FALSE(c->Get("Node", "", "n1")["metadata"]["labels"].contains("qv/enabled"));

  // Counts the PUT requests of the whole test so far; callers compare it with an earlier count.
  auto puts = [&] {
    int n = 0;
    for (const auto& r : c->Requests()) n += r.method == "PUT";
    return n;
  };
  // Nothing to write when the label already holds the value or is absent.
  int before = puts();
  ASSERT_FALSE(c.ops->RemoveLabelOnNode("n1", "qv/enabled"));
  EXPECT_EQ(puts(), before);

  // Five lost races end with the last conflict, not a false success.
  bumps = 100;
  // With bumps at 100 every attempt is raced, so the attempt limit is what ends the call.
  Error e = c.ops->AddLabelOnNode("n1", "qv/service", "stop");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("the object has been modified"), std::string::npos) << e.message();
  EXPECT_EQ(puts(), before + 5);
  // A read error returns at once.
  EXPECT_EQ(c.ops->AddLabelOnNode("nope", "a", "b").message(), "nodes \"nope\" not found");
}

// Collects what a node watch delivers.
struct Seen {
  // The watch delivers from its own thread while the test reads, so objects is touched under this
  // lock.
  std::mutex mu;
  std::vector<Object> objects;
  NodeCallback Callback() {
    return [this](const Object& o) {
      std::lock_guard lock(mu);
      objects.push_back(o);
      // An empty Error tells the watch that the object was handled.
      return Error();
    };
  }
  // Looks through everything delivered so far, not just the latest state. A value once seen stays
  // seen, so a test that waits for a new delivery has to set a value it has not used before.
  bool Has(const std::string& label, const std::string& value) {
    std::lock_guard lock(mu);
    for (const auto& o : objects) {
      if (LabelsOf(o).count(label) && LabelsOf(o)[label] == value) return true;
    }
    return false;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return objects.size();
  }
};

// Plays another client that changes n1 directly in the fake's store, without a request through the
// operations under test.
void SetLabel(FakeCluster& c, const std::string& key, const std::string& value) {
  auto n = c->Get("Node", "", "n1");
  n["metadata"]["labels"][key] = value;
  c->Update(n);
}

TEST(WatchNode, SurvivesStreamCloseAndGone) {
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  // Short pauses keep the reconnects within the 10s waits, while the 5s limit leaves room for the
  // outages this test causes.
  FakeCluster c("test-token", {WithWatchRetry(100ms, 5s), WithWatchBackoff(100ms, 500ms)});
  auto node = c->Create(NodeObject("n1", "10.0.0.1"));
  c->Create(NodeObject("n2", "10.0.0.2"));
  Seen seen;
  ASSERT_FALSE(c.ops->WatchNode(node, seen.Callback()));
  ASSERT_TRUE(c->WaitFor([&] { return seen.Count() >= 1; }, 10s));  // the node as it is

  SetLabel(c, "qv/service", "stop");
  ASSERT_TRUE(c->WaitFor([&] { return seen.Has("qv/service", "stop"); }, 10s));

  // The server ends the stream; the watch comes back and sees later changes.
  c->CloseWatches();
  // Waiting for the reconnect before the next change makes sure that the change arrives over the
  // new stream.
  ASSERT_TRUE(c->WaitFor([&] { return logs.Contains("watch re-established"); }, 10s)) << logs.Text();
  EXPECT_TRUE(logs.Contains("Kubernetes watch closed (attempting to re-establish)"));
  SetLabel(c, "qv/service", "start");
  ASSERT_TRUE(c->WaitFor([&] { return seen.Has("qv/service", "start"); }, 10s));

  // A change while the stream is down, then history gone: 410, list, resume.
  c->CloseWatches();
  c->SetHook([&](const fake::Request& r) {
    if (r.query.find("watch=") != std::string::npos) {
      // The hook removes itself first, so it disturbs a single watch request. The list and the
      // watch that follow must run normally for the test to recover.
      c->SetHook(nullptr);
      SetLabel(c, "qv/service", "restart");
      c->Compact();
    }
  });
  ASSERT_TRUE(c->WaitFor([&] { return seen.Has("qv/service", "restart"); }, 10s));
  bool relisted = false;
  for (const auto& r : c->Requests()) {
    // A list and a watch share the path, and the query alone tells them apart.
    relisted |= r.method == "GET" && r.path == "/api/v1/nodes" && r.query.find("watch") == std::string::npos;
  }
  EXPECT_TRUE(relisted);
  // One more change after the recovery: a fresh list alone is not enough, the stream has to
  // deliver again.
  SetLabel(c, "qv/service", "reload");
  ASSERT_TRUE(c->WaitFor([&] { return seen.Has("qv/service", "reload"); }, 10s));
  // Only our node was delivered.
  std::lock_guard lock(seen.mu);
  // The node n2 is in the cluster too, so a watch or list without the restriction to n1 would show
  // up here.
  for (const auto& o : seen.objects) EXPECT_EQ(NameOf(o), "n1");
}

TEST(WatchNode, GivesUpAfterTheRetryLimit) {
  testing::LogCapture logs;
  auto c = std::make_unique<FakeCluster>("test-token", std::vector<OpsOption>{WithWatchRetry(50ms, 300ms)});
  auto node = (*c)->Create(NodeObject("n1", "10.0.0.1"));
  auto ops = NewOps({WithConfig(LoadKubeconfig(c->kubeconfig).value), WithWatchRetry(50ms, 300ms)});
  Seen seen;
  ASSERT_FALSE(ops->WatchNode(node, seen.Callback()));
  // A null node is refused with an error before any watch starts.
  EXPECT_EQ(ops->WatchNode(nullptr, seen.Callback()).message(), "no node given to watch");
  ASSERT_TRUE((*c)->WaitFor([&] { return seen.Count() >= 1; }, 10s));
  c->server.reset();  // the API server goes away for good
  // Polls the log for at most 200 times 50ms, that is 10s, though the retry limit is 300ms.
  for (int i = 0; i < 200 && !logs.Contains("Could not re-establish the watch"); i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(logs.Contains("level=error msg=\"Could not re-establish the watch\"")) << logs.Text();
}

// The watch tells of its turns, asks the server for streams of bounded life
// (so that a quiet node still turns), and tells of its end.
TEST(WatchNode, ReportsProgressAndItsEnd) {
  auto c = std::make_unique<FakeCluster>("test-token", std::vector<OpsOption>{WithWatchRetry(50ms, 5s)});
  auto node = (*c)->Create(NodeObject("n1", "10.0.0.1"));
  auto ops = NewOps({WithConfig(LoadKubeconfig(c->kubeconfig).value), WithWatchBackoff(10ms, 50ms)});
  // The last argument of WatchNode is called with false for a turn and true for the end; the two
  // are counted apart.
  std::atomic<int> beats{0}, ends{0};
  Seen seen;
  ASSERT_FALSE(ops->WatchNode(node, seen.Callback(), {}, [&](bool ended) { (ended ? ends : beats)++; }));
  ASSERT_TRUE((*c)->WaitFor([&] { return seen.Count() >= 1; }, 10s));
  int before = beats;
  EXPECT_GE(before, 2);  // the loop's turn and the stream's start
  (*c)->CloseWatches();
  // A reconnect adds the same two beats again, one for the loop's turn and one for the new stream.
  ASSERT_TRUE((*c)->WaitFor([&] { return beats >= before + 2; }, 10s));
  bool bounded = false;
  for (const auto& r : (*c)->Requests()) bounded |= r.query.find("timeoutSeconds=300") != std::string::npos;
  EXPECT_TRUE(bounded);
  EXPECT_EQ(ends, 0);
  ops.reset();
  // Checked without waiting: destroying the operations has to stop the watch and report its end
  // before it returns.
  EXPECT_EQ(ends, 1);
}

// Follows the watch through an outage: quick retries up to the limit, then a report, the lost
// callback and slower retries, then recovery. The log, the callback and the gauge must agree at
// each stage.
TEST(WatchNode, KeepsTryingPastTheRetryLimitAtASlowerPaceAndComesBack) {
  using clock = std::chrono::steady_clock;
  testing::LogCapture logs;
  auto reg = metrics::NewRegistry();
  FakeCluster c;
  auto node = c->Create(NodeObject("n1", "10.0.0.1"));
  // An outage: watch requests get no answer in time.
  std::atomic<bool> outage{false};
  std::mutex mu;
  std::vector<clock::time_point> tries;
  // During the outage a watch request is held for 300ms, longer than the 100ms answer timeout set
  // below, so each one fails on the client's side. The time of arrival is noted for the pace
  // check.
  c->SetHook([&](const fake::Request& r) {
    if (!outage || r.query.find("watch=") == std::string::npos) return;
    {
      std::lock_guard lock(mu);
      tries.push_back(clock::now());
    }
    std::this_thread::sleep_for(300ms);
  });
  auto cfg = LoadKubeconfig(c.kubeconfig).value;
  cfg.watchAnswerTimeout = 100ms;
  // Retries start 50ms apart and count as lost after 300ms; from then on the pause is 200ms and
  // the report is repeated after 700ms.
  auto ops = NewOps({WithConfig(cfg), WithWatchRetry(50ms, 300ms), WithWatchLost(200ms, 700ms), WithMetrics(reg)});
  Seen seen;
  std::atomic<int> lost{0};
  clock::time_point lostAt{};
  ASSERT_FALSE(ops->WatchNode(node, seen.Callback(), [&](const Error&) {
    // The same lock as for the tries, because lostAt is compared with them below.
    std::lock_guard lock(mu);
    lostAt = clock::now();
    lost++;
  }));
  ASSERT_TRUE(c->WaitFor([&] { return seen.Count() >= 1; }, 10s));
  // The newlines on both sides make the match a whole line, so a value such as 10 or a help text
  // does not count. The result -1 means that the gauge is absent.
  auto gauge = [&reg] {
    std::string text = reg->Serialize().value;
    if (text.find("\nqv_oci_mon_node_watch_active 1\n") != std::string::npos) return 1;
    if (text.find("\nqv_oci_mon_node_watch_active 0\n") != std::string::npos) return 0;
    return -1;
  };
  EXPECT_EQ(gauge(), 1);

  // Set before the streams are closed, so that the very first reconnect already runs into the
  // outage.
  outage = true;
  c->CloseWatches();
  auto reports = [&] {
    size_t n = 0;
    for (const auto& l : logs.Lines()) n += l.find("msg=\"Could not re-establish the watch\"") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 200 && reports() < 2; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports(), 2u) << logs.Text();  // once at the limit, once more after 700ms
  // The log line is repeated as a reminder, but the callback runs once per loss.
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(gauge(), 0);
  {
    std::lock_guard lock(mu);
    size_t slow = 0;
    for (size_t i = 1; i < tries.size(); i++) {
      // A gap counts only if it began after the loss; earlier tries still ran at the quick pace.
      if (tries[i - 1] < lostAt) continue;
      // The expected gap is 200ms plus 100ms, so 250ms leaves 50ms for the jitter of thread
      // scheduling.
      EXPECT_GE(tries[i] - tries[i - 1], 250ms) << i;  // the 200ms pause and the 100ms answer wait
      slow++;
    }
    // Without this, the loop could pass by finding no slow gap to check.
    EXPECT_GE(slow, 1u);
  }

  // The server answers again: the watch is back and sees changes.
  outage = false;
  SetLabel(c, "qv/service", "stop");
  ASSERT_TRUE(c->WaitFor([&] { return seen.Has("qv/service", "stop"); }, 10s)) << logs.Text();
  EXPECT_EQ(gauge(), 1);
  EXPECT_EQ(lost.load(), 1);
}

// A stream that opens and then fails at once must count as a failure. If a successful open reset
// the backoff or the retry limit, the watch would spin and never give up.
TEST(WatchNode, BacksOffWhenEveryStreamEndsInAnErrorAndGivesUpAtTheLimit) {
  testing::LogCapture logs;
  FakeCluster c;
  auto node = c->Create(NodeObject("n1", "10.0.0.1"));
  c->FailWatches(500);  // each watch: 200, one ERROR event, end of stream
  auto ops = NewOps(
      {WithConfig(LoadKubeconfig(c.kubeconfig).value), WithWatchRetry(50ms, 1500ms), WithWatchBackoff(50ms, 400ms)});
  Seen seen;
  ASSERT_FALSE(ops->WatchNode(node, seen.Callback()));
  EXPECT_TRUE(c->WaitFor([&] { return logs.Contains("Could not re-establish the watch"); }, 5s));
  int watches = 0, lists = 0;
  for (const auto& r : c->Requests()) {
    if (r.method != "GET" || r.path != "/api/v1/nodes") continue;
    (r.query.find("watch=") != std::string::npos ? watches : lists)++;
  }
  // 50ms doubling to 400ms over 1.5s is about six streams; a reconnect at
  // once after each error event makes hundreds.
  EXPECT_LE(watches, 15);
  EXPECT_GE(watches, 3);
  EXPECT_GE(lists, 1);  // repeated errors drop the resource version for a fresh list
  EXPECT_TRUE(seen.Count() >= 1);
}

TEST(WatchNode, AServerThatNeverAnswersTheWatchFailsItInTime) {
  FakeCluster c;
  auto node = c->Create(NodeObject("n1", "10.0.0.1"));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  c->SetHook([&](const fake::Request& r) {
    if (r.query.find("watch=") == std::string::npos) return;
    std::unique_lock lock(mu);
    // The 30s cap frees the handler even if the release below is never reached.
    cv.wait_for(lock, 30s, [&] { return release; });  // takes the request, answers nothing
  });
  auto cfg = LoadKubeconfig(c.kubeconfig).value;
  cfg.watchAnswerTimeout = 300ms;
  auto ops = NewOps({WithConfig(cfg)});
  Seen seen;
  auto start = std::chrono::steady_clock::now();
  // The first attempt is made within the call, so its timeout comes back as the returned error and
  // not through the log.
  Error err = ops->WatchNode(node, seen.Callback());
  auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    // Released before the assertions, since a failing ASSERT leaves the test at once and would
    // keep the handler waiting.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no response within 300ms"), std::string::npos) << err.message();
  // Far below the 30s hold, which shows that the timeout ended the call and not the server letting
  // go.
  EXPECT_LT(took, 5s);
}

TEST(WatchNode, SkipsLinesThatAreNotJSON) {
  testing::LogCapture logs;
  FakeCluster c;
  auto node = c->Create(NodeObject("n1", "10.0.0.1"));
  auto cfg = LoadKubeconfig(c.kubeconfig).value;
  auto client = NewRestClient(cfg).value;
  std::vector<std::string> types;
  std::stop_source stop;
  WatchEnd end;
  // Watch blocks until its stream ends, so it runs in a thread of its own; types and end are read
  // after the join, when nothing writes them any more.
  std::thread t([&] {
    end = client->Watch(
        "/api/v1/nodes", {{"fieldSelector", "metadata.name=n1"}}, stop.get_token(), [] {},
        [&](const std::string& type, const Object&) {
          types.push_back(type);
          // The second event ends the watch. If a bad line were delivered as an event, it would
          // take this place and the comparison below would fail.
          if (types.size() == 2) stop.request_stop();
        });
  });
  // The lines have to be injected into an open stream, so the test waits until the server has one.
  ASSERT_TRUE(c->WaitFor([&] { return c->OpenWatches() == 1; }, 10s));
  c->InjectWatchLine("{not json");
  // Valid JSON but an array, not an event object: parsing alone does not catch it.
  c->InjectWatchLine("[1,2]");
  SetLabel(c, "a", "b");
  t.join();
  EXPECT_TRUE(end.established);
  EXPECT_FALSE(end.err) << end.err;  // a stop request is a clean end
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED"}));
  EXPECT_TRUE(logs.Contains("Skipping watch event that is not a JSON event"));
}

TEST(Events, RecordedOnTheInvolvedObject) {
  FakeCluster c;
  Object ref = {{"kind", "Pod"}, {"apiVersion", "v1"}, {"namespace", "kube-system"}, {"name", "qv-a"}, {"uid", "u1"}};
  c.ops->RecordEvent({{"component", "quvenor"}, {"host", "n1"}}, ref, "Warning", "Reason1", "msg one");
  // The event is awaited, as the call does not promise that it is stored on return.
  ASSERT_TRUE(c->WaitFor([&] { return c->List("Event", "kube-system").size() == 1; }, 10s));
  auto ev = c->List("Event", "kube-system")[0];
  EXPECT_EQ(ev["involvedObject"]["name"], "qv-a");
  EXPECT_EQ(ev["type"], "Warning");
  EXPECT_EQ(ev["reason"], "Reason1");
  EXPECT_EQ(ev["message"], "msg one");
  EXPECT_EQ(ev["source"]["component"], "quvenor");
  EXPECT_EQ(ev["source"]["host"], "n1");
}

TEST(StorageNode, StatusSubresourceAndMissingKind) {
  FakeCluster c;
  c->Create({{"apiVersion", "core.quvenor.io/v1alpha1"},
             {"kind", "StorageNode"},
             {"metadata", {{"name", "n1"}, {"namespace", "kube-system"}}},
             {"spec", {{"x", 1}}}});
  auto sn = c.qvOperator->GetStorageNode("n1", "kube-system");
  ASSERT_FALSE(sn.err) << sn.err.message();
  Object obj = sn.value;
  obj["spec"]["x"] = 2;  // not written through the status subresource
  obj["status"]["phase"] = "Initializing";
  // Sends the whole object with both changes, and the server takes the status alone: the phase is
  // stored while x stays 1.
  auto up = c.qvOperator->UpdateStorageNodeStatus(obj);
  ASSERT_FALSE(up.err) << up.err.message();
  auto stored = c->Get("StorageNode", "kube-system", "n1");
  EXPECT_EQ(stored["status"]["phase"], "Initializing");
  EXPECT_EQ(stored["spec"]["x"], 1);
  EXPECT_NE(ResourceVersionOf(stored), ResourceVersionOf(sn.value));
  // A stale version conflicts.
  EXPECT_NE(c.qvOperator->UpdateStorageNodeStatus(obj).err.message().find("has been modified"), std::string::npos);

  EXPECT_TRUE(c.qvOperator->GetStorageNode("n9", "kube-system").IsNotFound());
  // The kind itself is no longer served, as when its definition is not installed. This is a
  // not-found too, and just the message tells it from a missing object.
  c->SetServed("StorageNode", false);
  auto gone = c.qvOperator->GetStorageNode("n1", "kube-system");
  EXPECT_TRUE(gone.IsNotFound());
  EXPECT_EQ(gone.err.message(), "the server could not find the requested resource");
}

TEST(StorageNode, ConditionMerge) {
  Object status = Object::object();
  // The merge works in place and returns whether anything changed. An empty status gets its
  // conditions list on the first call.
  EXPECT_TRUE(UpdateStorageNodeCondition(status, {{"type", "NodeState"}, {"status", "Initializing"}}));
  EXPECT_TRUE(UpdateStorageNodeCondition(status, {{"type", "NodeInit"}, {"status", "Failed"}, {"reason", "A"}}));
  ASSERT_EQ(status["conditions"].size(), 2u);
  // An old, fixed time makes a rewrite visible; a time set moments ago could equal the new one.
  status["conditions"][0]["lastTransitionTime"] = "2020-01-01T00:00:00Z";
  // Same status: the old time stays and nothing changed.
  EXPECT_FALSE(UpdateStorageNodeCondition(status, {{"type", "NodeState"}, {"status", "Initializing"}}));
  EXPECT_EQ(status["conditions"][0]["lastTransitionTime"], "2020-01-01T00:00:00Z");
  // A new message with the same status keeps the time but is a change.
  status["conditions"][1]["lastTransitionTime"] = "2020-01-01T00:00:00Z";
  EXPECT_TRUE(UpdateStorageNodeCondition(status, {{"type", "NodeInit"}, {"status", "Failed"}, {"reason", "B"}}));
  EXPECT_EQ(status["conditions"][1]["lastTransitionTime"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(status["conditions"][1]["reason"], "B");
  // Another status is a transition with a fresh time.
  EXPECT_TRUE(UpdateStorageNodeCondition(status, {{"type", "NodeState"}, {"status", "Online"}}));
  EXPECT_NE(status["conditions"][0]["lastTransitionTime"], "2020-01-01T00:00:00Z");
  // Conditions are matched by type, so the new status replaced the NodeState entry and added no
  // third one.
  EXPECT_EQ(status["conditions"].size(), 2u);
}

}  // namespace
}  // namespace qv::k8s
