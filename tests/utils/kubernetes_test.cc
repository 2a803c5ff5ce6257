// Node labels, own pod and node, pod extractors and the CRI socket, against
// the fake API server and, for the crictl file, a namespace "host".
#include "utils/kubernetes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "common/hexec.h"
#include "fake_cluster.h"
#include "testing/testing.h"

extern char** environ;

namespace qv::utils {
namespace {

using fake::FakeCluster;
using fake::NodeObject;
using fake::PodObject;

TEST(NodeLabels, Answers) {
  struct Case {
    nlohmann::json labels;
    bool disabled, uninstall;
    std::string request;
    bool serviceLabelRemoved;
  } cases[] = {
      {{{"qv/enabled", "FALSE"}}, true, false, "", false},
      {{{"qv/enabled", "Uninstall"}}, true, true, "", false},
      {{{"qv/enabled", "rm"}}, true, true, "", false},
      {{{"qv/enabled", "true"}}, false, false, "", false},
      {{{"qv/enabled", "no"}}, false, false, "", false},
      {nlohmann::json::object(), false, false, "", false},
      {{{"qv/service", "false"}}, false, false, "false", false},
      {{{"qv/service", "Restart"}}, false, false, "restart", false},
      {{{"qv/service", "REMOVE"}}, true, true, "remove", true},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    auto node = cluster->Create(NodeObject("n1", "10.0.0.1", c.labels));
    EXPECT_EQ(IsQvDisabled(node), c.disabled) << c.labels;
    EXPECT_EQ(GetServiceRequest(node), c.request) << c.labels;
    EXPECT_EQ(IsUninstallRequested(*cluster.ops, node), c.uninstall) << c.labels;
    bool hasService = cluster->Get("Node", "", "n1")["metadata"]["labels"].contains("qv/service");
    EXPECT_EQ(hasService, c.labels.contains("qv/service") && !c.serviceLabelRemoved) << c.labels;
  }
}

TEST(NodeLabels, TraceLinesAndMissingNodes) {
  testing::LogCapture logs;
  log::SetLevel(log::Level::Trace);
  auto node = NodeObject("n1", "10.0.0.1", {{"qv/enabled", "yes"}});
  EXPECT_FALSE(IsQvDisabled(node));
  EXPECT_TRUE(logs.Contains("No qv-enabled label found on node n1 - assuming 'enabled'"));
  EXPECT_EQ(GetServiceRequest(node), "");
  EXPECT_TRUE(logs.Contains("No service request on node n1"));

  EXPECT_FALSE(IsQvDisabled(nullptr));
  auto ops = k8s::NewOps();  // never asked: a null node is refused first
  EXPECT_FALSE(IsUninstallRequested(*ops, nullptr));
  EXPECT_EQ(GetServiceRequest(nullptr), "");
  for (const char* m : {"IsQvDisabled called on NIL node", "IsUninstallRequested called on NIL node",
                        "GetServiceRequest called on NIL node"}) {
    EXPECT_TRUE(logs.Contains(std::string("level=error msg=\"") + m + "\"")) << m;
  }
  EXPECT_EQ(DisableQv(*ops, nullptr), ErrNodeNotProvided());
  EXPECT_EQ(RemoveServiceLabel(*ops, nullptr), ErrNodeNotProvided());
}

TEST(NodeLabels, DisableAndRemoveServiceLabel) {
  testing::LogCapture logs;
  FakeCluster cluster;
  auto node = cluster->Create(NodeObject("n1", "10.0.0.1", {{"qv/enabled", "Remove"}, {"qv/service", "Stop"}}));
  ASSERT_FALSE(DisableQv(*cluster.ops, node));
  EXPECT_TRUE(logs.Contains("Resetting k8s label 'qv/enabled=remove' to 'false' -- expect cleanup by k8s"));
  EXPECT_EQ(cluster->Get("Node", "", "n1")["metadata"]["labels"]["qv/enabled"], "false");
  ASSERT_FALSE(RemoveServiceLabel(*cluster.ops, node));
  EXPECT_TRUE(logs.Contains("Removing k8s label qv/service=stop"));
  EXPECT_FALSE(cluster->Get("Node", "", "n1")["metadata"]["labels"].contains("qv/service"));
  // Errors of the cluster come back unchanged.
  EXPECT_EQ(DisableQv(*cluster.ops, NodeObject("gone", "1.1.1.1")).message(), "nodes \"gone\" not found");
}

TEST(OwnPod, FindDeleteAndBadLabels) {
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  FakeCluster cluster;
  cluster->Create(PodObject("kube-system", "qv-mon-x", "uid-1", "n1"));
  size_t before = cluster->Requests().size();
  EXPECT_EQ(FindMyPod(*cluster.ops, {{"io.kubernetes.pod.uid", "uid-1"}}).err, ErrInvalidInput());
  EXPECT_EQ(FindMyPod(*cluster.ops, {}).err, ErrInvalidInput());
  EXPECT_EQ(cluster->Requests().size(), before);  // no cluster call

  std::map<std::string, std::string> labels = {{"io.kubernetes.pod.uid", "uid-1"},
                                               {"io.kubernetes.pod.namespace", "kube-system"}};
  auto pod = FindMyPod(*cluster.ops, labels);
  ASSERT_FALSE(pod.err) << pod.err.message();
  EXPECT_EQ(k8s::NameOf(pod.value), "qv-mon-x");
  EXPECT_TRUE(logs.Contains("FindMyPod() return w/ err:<nil>"));

  ASSERT_FALSE(DeleteMyPOD(*cluster.ops, labels, false));
  EXPECT_TRUE(cluster->Get("Pod", "kube-system", "qv-mon-x").is_null());
  EXPECT_EQ(DeleteMyPOD(*cluster.ops, labels, false).message(), "Pod(s) not found");
  EXPECT_EQ(DeleteMyPOD(*cluster.ops, {}, false), ErrInvalidInput());
}

TEST(OwnNode, FindMyNodeDumpsTheResult) {
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  FakeCluster cluster("test-token", {k8s::WithHostAddresses({"10.0.0.2"})});
  cluster->Create(NodeObject("n2", "10.0.0.2"));
  auto n = FindMyNode(*cluster.ops);
  ASSERT_FALSE(n.err);
  EXPECT_EQ(k8s::NameOf(n.value), "n2");
  EXPECT_TRUE(logs.Contains("FindMyNode() return w/ err:<nil>")) << logs.Text();
  EXPECT_TRUE(logs.Contains("|/_  (cont below)"));
}

TEST(PodExtractors, Table) {
  auto pod = [](nlohmann::json containers, nlohmann::json secrets = nullptr) {
    nlohmann::json spec = {{"containers", containers}};
    if (!secrets.is_null()) spec["imagePullSecrets"] = secrets;
    return PodObject("ns", "p", "u", "n", nlohmann::json::object(), spec);
  };
  auto named = pod({{{"name", "sidecar"}, {"image", "busybox"}, {"imagePullPolicy", "Never"}},
                    {{"name", "quvenor"}, {"image", "reg/qv:1"}, {"imagePullPolicy", "Always"}}},
                   {{{"name", "b"}}, {{"name", "a"}}});
  EXPECT_EQ(ExtractPodsPullSecrets(named), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ExtractPodsPullPolicy(named), "Always");
  EXPECT_EQ(ExtractPodsOciMonitorImage(named), "reg/qv:1");

  auto byImage = pod({{{"name", "mon"}, {"image", "quvenor/oci-monitor:2.6"}, {"imagePullPolicy", "IfNotPresent"}}});
  EXPECT_EQ(ExtractPodsOciMonitorImage(byImage), "quvenor/oci-monitor:2.6");
  EXPECT_EQ(ExtractPodsPullPolicy(byImage), "IfNotPresent");
  EXPECT_TRUE(ExtractPodsPullSecrets(byImage).empty());

  auto other = pod({{{"name", "mon"}, {"image", "busybox"}}});
  EXPECT_EQ(ExtractPodsOciMonitorImage(other), "");
  EXPECT_EQ(ExtractPodsPullPolicy(other), "");
  EXPECT_EQ(ExtractPodsOciMonitorImage(nullptr), "");
  EXPECT_EQ(ExtractPodsPullPolicy(nullptr), "");
  EXPECT_TRUE(ExtractPodsPullSecrets(nullptr).empty());
}

// A process in a private mount namespace whose /etc and /var are test
// directories: the "host" that GetCriSocket reads crictl.yaml from.
class CrictlHost {
 public:
  CrictlHost() {
    std::filesystem::create_directories(dir_.Join("etc"));
    std::filesystem::create_directories(dir_.Join("var/vcap/store"));
    std::string script = "mount --bind " + dir_.Join("etc") + " /etc && mount --bind " + dir_.Join("var") +
                         " /var && touch " + dir_.Join("ready") + " && exec sleep infinity";
    const char* argv[] = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                          "/bin/sh",          "-c",      script.c_str(),  nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    for (int i = 0; i < 400 && !std::filesystem::exists(dir_.Join("ready")); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~CrictlHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return std::filesystem::exists(dir_.Join("ready")); }
  std::string NsDir() const { return "/proc/" + std::to_string(pid_) + "/ns"; }
  void Etc(const std::string& text) { dir_.Write("etc/crictl.yaml", text); }
  void Store(const std::string& text) { dir_.Write("var/vcap/store/crictl.yaml", text); }
  void Clear() {
    std::filesystem::remove(dir_.Join("etc/crictl.yaml"));
    std::filesystem::remove(dir_.Join("var/vcap/store/crictl.yaml"));
  }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
};

TEST(GetCriSocket, AnnotationThenCrictlConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  CrictlHost host;
  ASSERT_TRUE(host.ready());
  auto exec = NewHostExec(host.NsDir(), ReadProcessEnvironment());
  ASSERT_FALSE(exec.err);
  exec.value->SetQuiet();

  auto annotated = NodeObject("n1", "10.0.0.1");
  annotated["metadata"]["annotations"][kCriSocketAnnotation] = "unix:///run/crio/crio.sock";
  EXPECT_EQ(GetCriSocket(annotated, exec.value.get()), "unix:///run/crio/crio.sock");
  EXPECT_EQ(GetCriSocket(nullptr, nullptr), "");

  struct Case {
    std::string etc, store, want;
  } cases[] = {
      {"runtime-endpoint: unix:///run/containerd/containerd.sock\n", "", "/run/containerd/containerd.sock"},
      {"image-endpoint: '/var/run/img.sock'\nruntime-endpoint: unix:///run/rt.sock\n", "", "/var/run/img.sock"},
      {"runtime-endpoint:  \"unix://unix:///run/k3s/containerd/containerd.sock\"\n", "",
       "/run/k3s/containerd/containerd.sock"},
      {"", "runtime-endpoint: /run/from-store.sock\n", "/run/from-store.sock"},
      {"timeout: 2\ndebug: false\n", "", ""},
      {"runtime-endpoint: tcp://10.0.0.1:1234\n", "", ""},
      {"", "", ""},
  };
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  for (const auto& c : cases) {
    host.Clear();
    if (!c.etc.empty()) host.Etc(c.etc);
    if (!c.store.empty()) host.Store(c.store);
    EXPECT_EQ(GetCriSocket(NodeObject("n1", "10.0.0.1"), exec.value.get()), c.want) << c.etc << c.store;
  }
  EXPECT_TRUE(logs.Contains("GetCriSocket() no kubeadm.alpha.kubernetes.io/cri-socket node-annotation"));
  EXPECT_TRUE(logs.Contains("GetCriSocket() no socket-path in /etc/crictl.yaml"));
  EXPECT_TRUE(logs.Contains("GetCriSocket() could not read /etc/crictl.yaml"));
}

}  // namespace
}  // namespace qv::utils
