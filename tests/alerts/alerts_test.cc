// Alert raising: the table, rate limiting, the alerts file and, under
// Kubernetes, events and storage-node conditions on the fake API server.
#include "alerts/alerts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "alerts/reporter.h"
#include "common/gofmt.h"
#include "common/metrics.h"
#include "fake_cluster.h"
#include "testing/testing.h"

namespace qv::alerts {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Checks what a raised alert leaves behind: lines in the alerts file, counters, events and
// storage-node conditions. AlertsTest builds a Manager over a temporary root with a clock the
// tests set, so they move now_ instead of waiting, and compares the file with lines rendered by
// Line(). KubeAlertsTest puts a fake cluster and a reporter behind the manager and initializes it
// before the test body runs. Raises within a test depend on their order, because count, first_seen
// and the rate limit carry over from one to the next.
class AlertsTest : public ::testing::Test {
 protected:
  // The manager is built but not initialized, because the tests differ in the arguments they pass
  // to Init.
  void SetUp() override { manager_ = Build(root_.path(), nullptr); }
  // A manager of the test's own: its file below `root`, the test's clock.
  std::unique_ptr<Manager> Build(const std::string& root, std::shared_ptr<SchedAlerter> alerter) {
    ManagerOptions o;
    o.alerter = std::move(alerter);
    o.fileRoot = root;
    // The lambda reads now_ at each call, so an assignment in a test takes effect at once. It
    // captures the fixture, which must outlive the manager.
    o.now = [this] { return now_; };
    // Managers built by one fixture share this registry, even when their file roots differ.
    o.metrics = metrics_;
    return std::make_unique<Manager>(std::move(o));
  }
  Error Init(const std::string& name, bool noAsync, int flags) { return manager_->Init(name, noAsync, flags); }
  Error RaiseAlert(AlertType type, const std::string& message, const std::string& resourceID) {
    return manager_->RaiseAlert(type, message, resourceID);
  }
  std::string AlertsFilePath() const { return manager_->AlertsFilePath(); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    // The newline that ends the last line leaves an empty piece after the split, which is dropped
    // here.
    for (const auto& l : Split(testing::ReadFile(AlertsFilePath()), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // Renders the exact text expected for resource "n1". The message goes in unescaped, so it must
  // not contain characters that JSON escapes. The default severity and ttl fit type 109; other
  // types may need their own, as 114 does with 3 and 43200.
  std::string Line(int64_t type, const std::string& msg, int64_t ts, int64_t count, int64_t first, int severity = 1,
                   int ttl = 432000) {
    return fmt::format(
        R"({{"severity":{},"alert_type":{},"message":"{}","timestamp":{{"seconds":{}}},"resource_id":"n1",)"
        R"("resource":2,"ttl":{},"count":{},"first_seen":{{"seconds":{}}}}})",
        severity, type, msg, ts, ttl, count, first);
  }

  testing::TempDir root_;
  metrics::RegistryPtr metrics_ = metrics::NewRegistry();
  std::unique_ptr<Manager> manager_;
  // The same instant as the literal 1765000000 in the tests. It must be declared before now_,
  // which is initialized from it.
  Clock::time_point t0_ = Clock::time_point(std::chrono::seconds(1765000000));
  Clock::time_point now_ = t0_;
};

TEST_F(AlertsTest, FileLinesWithoutKubernetes) {
  // A raise before Init is refused and leaves no history: the first accepted one below still has
  // count 1.
  EXPECT_EQ(RaiseAlert(109, "m", "n1").message(), "alerts not initialized");
  ASSERT_FALSE(Init("oci-mon-n1", true, 42));
  ASSERT_FALSE(Init("again", false, 0));  // only the first call counts
  struct stat st;
  ASSERT_EQ(::stat(root_.Join("var/cores/.alerts").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ASSERT_FALSE(RaiseAlert(109, "mount gone", "n1"));
  now_ = t0_ + 10s;
  ASSERT_FALSE(RaiseAlert(109, "mount gone", "n1"));  // held back, but no cluster sink says so
  now_ = t0_ + 41s;
  ASSERT_FALSE(RaiseAlert(109, "mount gone", "n1"));
  now_ = t0_ + 42s;
  ASSERT_FALSE(RaiseAlert(114, "pulling", "n1"));
  // An undefined type is refused before anything is written or counted, as the line count and the
  // scrape below confirm.
  EXPECT_EQ(RaiseAlert(113, "x", "n1").message(), "undefined AlertType and SeverityType");
  int64_t s = 1765000000;
  auto lines = Lines();
  // Six raises were made, but the one before Init and the one of type 113 leave no line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], Line(109, "mount gone", s, 1, s));
  // The raise after ten seconds is still written: the timestamp and the count advance while
  // first_seen stays at the first raise.
  EXPECT_EQ(lines[1], Line(109, "mount gone", s + 10, 2, s));
  EXPECT_EQ(lines[2], Line(109, "mount gone", s + 41, 3, s));
  // Type 114 has a history of its own, so its count starts at 1 with first_seen at its own time.
  EXPECT_EQ(lines[3], Line(114, "pulling", s + 42, 1, s + 42, 3, 43200));
  // Every line written counts; refused raises do not.
  std::string scrape = metrics_->Serialize().value;
  // The newlines on both sides pin the complete line, so that a value such as 30 cannot pass for
  // 3.
  EXPECT_NE(scrape.find("\nqv_oci_mon_alerts_total{alert_type=\"109\"} 3\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nqv_oci_mon_alerts_total{alert_type=\"114\"} 1\n"), std::string::npos) << scrape;
  EXPECT_EQ(scrape.find("alert_type=\"113\""), std::string::npos) << scrape;
}

TEST_F(AlertsTest, EmptyResourceAndVcapStore) {
  // The directory has to exist before Init, which chooses the file's location.
  std::filesystem::create_directories(root_.Join("var/vcap/store"));
  ASSERT_FALSE(Init("oci-mon-x", true, SinkFile));
  EXPECT_EQ(AlertsFilePath(), root_.Join("var/vcap/store/cores/.alerts/alerts.log"));
  ASSERT_FALSE(RaiseAlert(112, "install failed", ""));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // An empty resource ID is left out of the line altogether, not written as an empty text.
  EXPECT_EQ(lines[0].find("resource_id"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_.Join("var/cores")));
}

TEST_F(AlertsTest, FileSinkThatCannotBeMade) {
  // A plain file in the place of the "var" directory makes creating the path below it fail.
  root_.Write("var", "not a directory");
  Error e = Init("oci-mon-x", true, 42);
  ASSERT_TRUE(e);
  EXPECT_TRUE(HasPrefix(e.message(), "failed to create alerts file location: ")) << e.message();
  EXPECT_FALSE(RaiseAlert(109, "m", "n1"));  // the other sinks are there and have nothing to do
}

// Each manager has its own sinks and rate-limit history: two in one process
// count the same alert apart and write their own files.
TEST_F(AlertsTest, ManagersKeepTheirOwnHistory) {
  testing::TempDir otherRoot;
  // This manager has a separate root but shares the clock, so both see the same now_.
  auto other = Build(otherRoot.path(), nullptr);
  ASSERT_FALSE(Init("oci-mon-n1", true, SinkFile));
  ASSERT_FALSE(other->Init("oci-mon-n1", true, SinkFile));
  EXPECT_NE(other->AlertsFilePath(), AlertsFilePath());
  ASSERT_FALSE(RaiseAlert(109, "mount gone", "n1"));
  now_ = t0_ + 10s;
  ASSERT_FALSE(RaiseAlert(109, "mount gone", "n1"));
  ASSERT_FALSE(other->RaiseAlert(109, "mount gone", "n1"));  // its first: count 1, first seen now
  int64_t s = 1765000000;
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{Line(109, "mount gone", s, 1, s), Line(109, "mount gone", s + 10, 2, s)}));
  // Comparing the whole file also proves that neither raise of the first manager was written here.
  EXPECT_EQ(testing::ReadFile(other->AlertsFilePath()), Line(109, "mount gone", s + 10, 1, s + 10) + "\n");

  // Being initialized belongs to the single manager: two others in this process already are, yet
  // this one refuses.
  Manager uninitialized;
  EXPECT_EQ(uninitialized.RaiseAlert(109, "m", "n1").message(), "alerts not initialized");
}

// Node n1 has the address that the clients are told is the host's, so the reporter takes n1 for
// its own node.
class KubeAlertsTest : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    cluster_ = std::make_unique<fake::FakeCluster>("test-token",
                                                   std::vector<k8s::OpsOption>{k8s::WithHostAddresses({"10.0.0.1"})});
    (*cluster_)->Create(fake::NodeObject("n1", "10.0.0.1"));
    // Replaces the base set-up's manager, which has no reporter. The cluster must exist first,
    // since the reporter is built from its clients.
    manager_ = Build(root_.path(), NewAlertReporter(*NewEnvironment(), cluster_->ops, cluster_->qvOperator));
    ASSERT_FALSE(Init("oci-mon-n1", true, 42));
  }
  void TearDown() override {
    manager_.reset();  // its reporter talks to the cluster
    cluster_.reset();
  }
  fake::K8sAPIServer& api() { return *cluster_->server; }
  // Called only by tests that want a storage node. The phase is there so that a test can see
  // whether writing conditions preserves the rest of the status.
  void StorageNode() {
    api().Create({{"apiVersion", "core.quvenor.io/v1alpha1"},
                  {"kind", "StorageNode"},
                  {"metadata", {{"name", "n1"}, {"namespace", "kube-system"}}},
                  {"status", {{"phase", "Running"}}}});
  }
  // Waits up to ten seconds for at least n events, then returns whatever is there. A timeout is
  // not reported, so callers must check the size themselves.
  std::vector<nlohmann::json> Events(size_t n) {
    api().WaitFor([&] { return api().List("Event", "kube-system").size() >= n; }, 10s);
    return api().List("Event", "kube-system");
  }
  std::unique_ptr<fake::FakeCluster> cluster_;
};

TEST_F(KubeAlertsTest, RaisedTwiceWithinThirtySeconds) {
  StorageNode();
  ASSERT_FALSE(RaiseAlert(109, "mount gone", "n1"));
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "Warning");
  EXPECT_EQ(events[0]["reason"], "QuvenorMonitorMountValidationFailed");
  EXPECT_EQ(events[0]["message"], "mount gone");
  EXPECT_EQ(events[0]["source"], (nlohmann::json{{"component", "quvenor"}, {"host", "n1"}}));
  auto sn = api().Get("StorageNode", "kube-system", "n1");
  EXPECT_EQ(events[0]["involvedObject"]["kind"], "StorageNode");
  EXPECT_EQ(events[0]["involvedObject"]["apiVersion"], "core.quvenor.io/v1alpha1");
  // The UID comes from the stored object, so the event must refer to this very storage node and
  // not just to its name.
  EXPECT_EQ(events[0]["involvedObject"]["uid"], sn["metadata"]["uid"]);
  auto conds = sn["status"]["conditions"];
  // One raise of type 109 writes two conditions, and the checks below rely on their order.
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0]["type"], "NodeState");
  EXPECT_EQ(conds[0]["status"], "Initializing");
  EXPECT_EQ(conds[1]["type"], "NodeInit");
  EXPECT_EQ(conds[1]["status"], "Failed");
  EXPECT_EQ(conds[1]["reason"], "QuvenorMonitorMountValidationFailed");
  EXPECT_EQ(sn["status"]["phase"], "Running");

  now_ = t0_ + 10s;
  // Ten seconds after the first raise the cluster side holds the alert back, which reaches the
  // caller as this error.
  EXPECT_EQ(RaiseAlert(109, "mount gone", "n1").message(), "unrecognized disposition");
  int64_t s = 1765000000;
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);  // the file sink came first
  EXPECT_EQ(lines[0], Line(109, "mount gone", s, 1, s));
  EXPECT_EQ(lines[1], Line(109, "mount gone", s + 10, 2, s));

  // That is 41 seconds after the first raise and 31 after the one held back, so over thirty
  // seconds counted from either.
  now_ = t0_ + 41s;
  ASSERT_FALSE(RaiseAlert(109, "mount gone", "n1"));
  EXPECT_EQ(Lines().back(), Line(109, "mount gone", s + 41, 3, s));
  // Three raises but two events: the one held back made none.
  EXPECT_EQ(Events(2).size(), 2u);
}

TEST_F(KubeAlertsTest, NotifyTypeLeavesConditionsAlone) {
  StorageNode();
  auto before = api().Get("StorageNode", "kube-system", "n1");
  ASSERT_FALSE(RaiseAlert(114, "pulling", "n1"));
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "Normal");
  // The comparison covers the whole object including its resourceVersion, so a write that changed
  // nothing else would show too.
  EXPECT_EQ(api().Get("StorageNode", "kube-system", "n1"), before);
}

TEST_F(KubeAlertsTest, WithoutStorageNodeTheEventGoesOnThePod) {
  api().SetServed("StorageNode", false);  // the operator is not installed
  // A pod of that label on another node, none on this one.
  api().Create(fake::PodObject("kube-system", "qv-2", "pu2", "n2", {{"name", "quvenor"}}));
  // The pod on n2 has the right label but does not count, because the search is limited to the
  // reporter's own node.
  EXPECT_EQ(RaiseAlert(112, "install failed", "n1").message(), "found no quvenor pod on node n1");
  EXPECT_TRUE(api().List("Event", "kube-system").empty());
  now_ = t0_ + 31s;  // past the rate limit of the raise above

  auto pod = api().Create(fake::PodObject("kube-system", "qv-1", "pu1", "n1", {{"name", "quvenor"}}));
  ASSERT_FALSE(RaiseAlert(112, "install failed", "n1"));
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["involvedObject"]["kind"], "Pod");
  EXPECT_EQ(events[0]["involvedObject"]["name"], "qv-1");
  EXPECT_EQ(events[0]["involvedObject"]["uid"], "pu1");

  api().Create(fake::PodObject("kube-system", "qv-3", "pu3", "n1", {{"name", "quvenor"}}));
  // Type 107 was not raised before in this test, so no rate limit applies and the clock can stay.
  // Two matching pods on one node are an error; neither is picked.
  EXPECT_EQ(RaiseAlert(107, "pull failed", "n1").message(), "found more than 1 quvenor pod on node n1");
  // All three raises are in the file, including the two that failed on the cluster side.
  EXPECT_EQ(Lines().size(), 3u);
}

// Each reporter talks to the cluster of the clients it was given, not to
// one shared by the process.
TEST_F(KubeAlertsTest, EachReporterUsesTheClientsItWasGiven) {
  StorageNode();
  // The token is the same as in the fixture's cluster; the host address and the node differ.
  fake::FakeCluster other("test-token", {k8s::WithHostAddresses({"10.0.0.9"})});
  other->Create(fake::NodeObject("n9", "10.0.0.9"));
  other->Create({{"apiVersion", "core.quvenor.io/v1alpha1"},
                 {"kind", "StorageNode"},
                 {"metadata", {{"name", "n9"}, {"namespace", "kube-system"}}}});
  // Both reporters are made before either is used, so state shared between them would send one's
  // event to the wrong cluster. They are called directly, without a manager and its rate limit.
  auto mine = NewAlertReporter(*NewEnvironment(), cluster_->ops, cluster_->qvOperator);
  auto theirs = NewAlertReporter(*NewEnvironment(), other.ops, other.qvOperator);
  SchedAlert a;
  a.AlertType = 10;
  a.Name = "NodeInitSucceeded";
  a.Message = "ok";
  a.ResourceType = ResourceNode;
  ASSERT_FALSE(theirs->CreateEvent(a));
  ASSERT_TRUE(other->WaitFor([&] { return other->List("Event", "kube-system").size() == 1; }, 10s));
  EXPECT_EQ(other->List("Event", "kube-system")[0]["involvedObject"]["name"], "n9");
  ASSERT_FALSE(mine->CreateEvent(a));
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["involvedObject"]["name"], "n1");
  // Still one event: the raise through the first cluster's reporter did not arrive here as well.
  EXPECT_EQ(other->List("Event", "kube-system").size(), 1u);
}

TEST_F(KubeAlertsTest, SucceededConditionForTypeTen) {
  StorageNode();
  auto reporter = NewAlertReporter(*NewEnvironment(), cluster_->ops, cluster_->qvOperator);
  SchedAlert a;
  a.AlertType = 10;
  a.Name = "NodeInitSucceeded";
  a.Message = "ok";
  a.ResourceType = ResourceNode;
  ASSERT_FALSE(reporter->UpdateNodeCondition(a));
  auto conds = api().Get("StorageNode", "kube-system", "n1")["status"]["conditions"];
  // Index 1 is the NodeInit condition, which type 109 sets to "Failed" in the test above.
  EXPECT_EQ(conds[1]["status"], "Succeeded");
  // The same again changes nothing and writes nothing.
  auto rv = api().Get("StorageNode", "kube-system", "n1")["metadata"]["resourceVersion"];
  ASSERT_FALSE(reporter->UpdateNodeCondition(a));
  // An unchanged resourceVersion shows that the second call sent no update, not merely one with
  // equal content.
  EXPECT_EQ(api().Get("StorageNode", "kube-system", "n1")["metadata"]["resourceVersion"], rv);
  // Only the resource type changes, so it alone causes the refusal; the 1 in the message is the
  // value of ResourceVolume.
  a.ResourceType = ResourceVolume;
  EXPECT_EQ(reporter->CreateEvent(a).message(), "unsupported resource type 1 for events");
}

}  // namespace
}  // namespace qv::alerts
