// The CRI handler (v1 and v1alpha2) against containerd's CRI plugin: the
// monitor's own container in a real host-network pod, installer containers
// run inside that pod with their log copied after exit, deletions, images;
// and the containerd handler reading the same container's CRI metadata.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/gofmt.h"
#include "common/hexec.h"
#include "container/ctd/containerd.h"
#include "container/ctd/cri.h"
#include "container/selection.h"
#include "cri/v1/api.grpc.pb.h"
#include "ctd_lab.h"
#include "module_env.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

namespace rt = ::runtime::v1;

// A pod like the monitor's: host network, one long-running container whose
// log goes to the pod's log directory.
struct MonitorPod {
  // An empty err after Start() means that the pod is up. sandboxID is filled as soon as the
  // sandbox exists, so Stop() can also clear away a pod whose container failed to come up.
  std::string sandboxID, containerID, uid, logDir, err;

  // Runs the CRI sequence of sandbox, container, start. Each step needs the ID returned by the one
  // before, so the first failure is put in err and ends the sequence.
  void Start() {
    // The process ID keeps the pod and its log directory apart from those of other test processes
    // running at the same time.
    uid = fmt::format("qv-itest-uid-{}", getpid());
    logDir = lab::kCtdDir + "/podlogs/" + uid;
    lab::Sh("mkdir -p " + logDir);
    auto ch = grpc::CreateChannel("unix://" + lab::kCtdSock, grpc::InsecureChannelCredentials());
    auto cli = rt::RuntimeService::NewStub(ch);
    rt::PodSandboxConfig sb;
    sb.mutable_metadata()->set_name("qv-itest-monitor");
    sb.mutable_metadata()->set_uid(uid);
    sb.mutable_metadata()->set_namespace_("qv-itest");
    sb.set_log_directory(logDir);
    (*sb.mutable_labels())["io.kubernetes.pod.uid"] = uid;
    (*sb.mutable_labels())["io.kubernetes.pod.namespace"] = "qv-itest";
    // Points into sb, so sb has to outlive it; the container's security context copies the same
    // options further down.
    auto* ns = sb.mutable_linux()->mutable_security_context()->mutable_namespace_options();
    // NODE puts the pod in the host's network namespace, which the handlers must report as
    // IsHostNetworkMode.
    ns->set_network(rt::NODE);
    // CRI demands a privileged sandbox for a privileged container, and the monitor's container
    // below is one.
    sb.mutable_linux()->mutable_security_context()->set_privileged(true);
    {
      rt::RunPodSandboxRequest req;
      *req.mutable_config() = sb;
      rt::RunPodSandboxResponse resp;
      // A ClientContext serves a single call, so each RPC here and in Stop() has its own.
      grpc::ClientContext ctx;
      auto st = cli->RunPodSandbox(&ctx, req, &resp);
      if (!st.ok()) {
        err = "RunPodSandbox: " + st.error_message();
        return;
      }
      sandboxID = resp.pod_sandbox_id();
    }
    rt::CreateContainerRequest req;
    req.set_pod_sandbox_id(sandboxID);
    *req.mutable_sandbox_config() = sb;
    auto* c = req.mutable_config();
    c->mutable_metadata()->set_name("monitor");
    c->mutable_image()->set_image(lab::kTiny);
    // The command and the args are joined by the runtime into one command line: /bin/sh, -c and
    // the script, as the containerd handler's test reads them back.
    c->add_command("/bin/sh");
    c->add_args("-c");
    // The sleep keeps the container running while the tests inspect it and start installers in its
    // pod.
    c->add_args("echo monitor-up; sleep 1000");
    // Relative to the sandbox's log directory, so the log is written to logDir/monitor/0.log.
    c->set_log_path("monitor/0.log");
    (*c->mutable_labels())["io.kubernetes.pod.uid"] = uid;
    (*c->mutable_labels())["io.kubernetes.pod.namespace"] = "qv-itest";
    (*c->mutable_labels())["io.kubernetes.container.name"] = "monitor";
    // ExtractsTheMonitorsContainer expects this mount back as "logDir:/podlogs:ro", so a change
    // here has to be made there too.
    auto* m = c->add_mounts();
    m->set_host_path(logDir);
    m->set_container_path("/podlogs");
    m->set_readonly(true);
    c->mutable_linux()->mutable_security_context()->set_privileged(true);
    *c->mutable_linux()->mutable_security_context()->mutable_namespace_options() = *ns;
    rt::CreateContainerResponse resp;
    grpc::ClientContext ctx;
    auto st = cli->CreateContainer(&ctx, req, &resp);
    if (!st.ok()) {
      err = "CreateContainer: " + st.error_message();
      return;
    }
    containerID = resp.container_id();
    rt::StartContainerRequest sreq;
    sreq.set_container_id(containerID);
    rt::StartContainerResponse sresp;
    grpc::ClientContext sctx;
    st = cli->StartContainer(&sctx, sreq, &sresp);
    if (!st.ok()) err = "StartContainer: " + st.error_message();
  }

  // Does nothing if no sandbox was created. The results of the two calls are ignored, so removal
  // is tried even when stopping fails; removing the sandbox also removes the containers in it.
  void Stop() {
    if (sandboxID.empty()) return;
    auto ch = grpc::CreateChannel("unix://" + lab::kCtdSock, grpc::InsecureChannelCredentials());
    auto cli = rt::RuntimeService::NewStub(ch);
    rt::StopPodSandboxRequest s;
    s.set_pod_sandbox_id(sandboxID);
    rt::StopPodSandboxResponse sr;
    grpc::ClientContext c1;
    cli->StopPodSandbox(&c1, s, &sr);
    rt::RemovePodSandboxRequest r;
    r.set_pod_sandbox_id(sandboxID);
    rt::RemovePodSandboxResponse rr;
    grpc::ClientContext c2;
    cli->RemovePodSandbox(&c2, r, &rr);
    lab::Sh("rm -rf " + logDir);
  }
};

// The parameter is the CRI API version. The monitor pod is started once and shared by the tests of
// both versions, while each test selects a handler of its own. Tests must therefore leave the pod
// running and delete the installer containers they add.
class CriIT : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    upErr_ = new std::string(lab::Up());
    // Created even when the lab is down, so that teardown has an object to call; without a sandbox
    // its Stop() returns at once. A failure of Start() becomes the suite's error and makes the
    // tests skip.
    pod_ = new MonitorPod;
    if (upErr_->empty()) {
      pod_->Start();
      *upErr_ = pod_->err;
    }
  }
  static void TearDownTestSuite() {
    if (pod_) pod_->Stop();
  }
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the bodies can use h_ and pod_
    // unchecked.
    if (!upErr_->empty()) GTEST_SKIP() << *upErr_;
    // Has to exist before the handler is selected, because the selection's own log lines are what
    // is checked.
    testing::LogCapture logs;
    log::SetLevel(log::Level::Debug);
    // Neither a Docker nor a containerd socket at their fixed paths on this
    // host: selection ends at CRI, which knows the monitor's container.
    auto h = SelectHandler({WithCriSocket(lab::kCtdSock), WithType(""), WithRunsContainerIDs({pod_->containerID}),
                            WithQvVersion("2.6.1"), WithCriApiVersion(GetParam())});
    ASSERT_FALSE(h.err) << h.err.message() << "\n" << logs.Text();
    ASSERT_TRUE(logs.Contains("> Using k8s-CRI as container handler")) << logs.Text();
    // The capture ends with SetUp(), so its text is copied for ConnectsWithTheApiVersion.
    connectLog_ = logs.Text();
    h_ = std::move(h.value);
  }
  static std::string* upErr_;
  static MonitorPod* pod_;
  std::unique_ptr<Base> h_;
  std::string connectLog_;
};
std::string* CriIT::upErr_ = nullptr;
MonitorPod* CriIT::pod_ = nullptr;

TEST_P(CriIT, ConnectsWithTheApiVersion) {
  EXPECT_EQ(h_->GetType(), TypeCri);
  // The closing quote makes the match exact: without it, "v1" would also be found in a line that
  // says "v1alpha2".
  EXPECT_NE(connectLog_.find("k8s-CRI runtime speaks CRI " + GetParam() + "\""), std::string::npos) << connectLog_;
}

TEST_P(CriIT, ExtractsTheMonitorsContainer) {
  auto cfg = h_->ExtractConfig(pod_->containerID);
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  EXPECT_EQ(cfg.value->Name, "monitor");
  EXPECT_EQ(cfg.value->Image, lab::kTiny);
  EXPECT_TRUE(cfg.value->IsHostNetworkMode);
  EXPECT_EQ(cfg.value->Labels["io.kubernetes.pod.uid"], pod_->uid);
  EXPECT_EQ(cfg.value->Binds, (std::vector<std::string>{pod_->logDir + ":/podlogs:ro"}));
  EXPECT_FALSE(cfg.value->Args.empty());  // the monitor's own command line
  // An empty ID has its own error value, distinct from that of a failed lookup.
  EXPECT_EQ(h_->ExtractConfig("").err, ErrNoContainerID());
}

TEST_P(CriIT, RunsInstallersInThePodAndCopiesTheirLog) {
  auto cfg = h_->ExtractConfig(pod_->containerID);
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  testing::TempDir dir;
  SimpleContainerConfig run;
  run.Name = "qv-itest-installer";
  run.Image = lab::kTiny;
  run.Entrypoint = {"/bin/sh", "-c"};
  run.Args = {"echo from-cri-$QV_X; echo made > /data/out.txt"};
  run.Env = {"QV_X=1", "PATH=/bin"};
  run.Binds = {dir.path() + ":/data"};
  BufferWriter out;
  Error e = h_->RunOnce(out, &run);
  ASSERT_FALSE(e) << e.message();
  // The log is copied in the CRI file format, where each line carries a time, the stream and a
  // tag; F marks a complete line. The 1 shows that QV_X reached the shell.
  EXPECT_NE(out.String().find("stdout F from-cri-1"), std::string::npos) << out.String();
  EXPECT_EQ(testing::ReadFile(dir.Join("out.txt")), "made\n");
  // RunOnce() writes to the config it is given: the container name label is set to the installer's
  // own name, not the monitor's.
  EXPECT_EQ(run.Labels["io.kubernetes.container.name"], "qv-itest-installer");

  // A second run replaces the first container; a failing one still copies its log.
  run.Args = {"echo before-failing; exit 3"};
  BufferWriter out2;
  e = h_->RunOnce(out2, &run);
  // A non-zero exit is returned as an error that carries the code, after the log has been copied.
  EXPECT_EQ(e.message(), "Container exited with 3");
  EXPECT_NE(out2.String().find("before-failing"), std::string::npos) << out2.String();
  EXPECT_EQ(out2.String().find("from-cri-1"), std::string::npos) << "stale log copied";

  EXPECT_FALSE(h_->deleteExistingContainer("qv-itest-installer", true));
  // Deleting a container that does not exist counts as success here, even without force; the
  // containerd handler answers "not found".
  EXPECT_FALSE(h_->deleteExistingContainer("qv-itest-none", false));
}

TEST_P(CriIT, PullsListsAndDigests) {
  auto d = h_->PullImage(lab::kTiny, "", "");
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_TRUE(HasPrefix(d.value, "sha256:")) << d.value;
  auto dg = h_->getImageDigest(lab::kTiny);
  ASSERT_FALSE(dg.err) << dg.err.message();
  EXPECT_TRUE(HasPrefix(dg.value, "sha256:"));
  auto imgs = h_->ListImages();
  ASSERT_FALSE(imgs.err) << imgs.err.message();
  bool found = false;
  for (const auto& i : imgs.value) {
    // The tag is what follows the last colon, so the registry's port stays in Repo. The containerd
    // handler splits at the first colon instead.
    if (i.Repo == "127.0.0.1:5000/qvlab/tiny" && i.Tag == "1") {
      found = true;
      EXPECT_EQ(i.Digest, dg.value);
      EXPECT_TRUE(HasPrefix(i.ID, "sha256:"));
    }
  }
  EXPECT_TRUE(found);
  // An unknown image is an error for this handler, whereas the containerd handler returns an empty
  // digest.
  EXPECT_EQ(h_->getImageDigest("127.0.0.1:5000/qvlab/not-there:1").err.message(), "image not found");
  EXPECT_EQ(h_->Cleanup(lab::kTiny, "qv-itest-installer", PullAlways), ErrCleanupAborted());
}

// Each of the four tests above runs once per version, which makes eight runs against the same pod.
INSTANTIATE_TEST_SUITE_P(Versions, CriIT, ::testing::Values("v1", "v1alpha2"));

// The containerd handler on a container that CRI made: its runtime, cgroups
// path and CRI metadata.
TEST(CriMetadataIT, ContainerdHandlerReadsCriContainers) {
  std::string up = lab::Up();
  if (!up.empty()) GTEST_SKIP() << up;
  MonitorPod pod;
  pod.Start();
  ASSERT_EQ(pod.err, "");
  auto h = NewContainerdInstallerAt(lab::kCtdSock);
  ASSERT_FALSE(h.err) << h.err.message();
  auto cfg = h.value->ExtractConfig(pod.containerID);
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  EXPECT_TRUE(cfg.value->IsHostNetworkMode);
  EXPECT_EQ(cfg.value->Image, lab::kTiny);
  EXPECT_EQ(cfg.value->Args, (std::vector<std::string>{"/bin/sh", "-c", "echo monitor-up; sleep 1000"}));
  // The %s marks where a container name goes; the one-shot container below depends on it.
  EXPECT_NE(cfg.value->CgroupFormat.find("%s"), std::string::npos) << cfg.value->CgroupFormat;
  EXPECT_EQ(cfg.value->Labels["io.kubernetes.pod.uid"], pod.uid);

  // A one-shot container in the same cgroup tree, with the CRI runtime.
  SimpleContainerConfig run;
  run.Name = "qv-itest-ctd-from-cri";
  run.Image = lab::kTiny;
  run.Entrypoint = {"/bin/sh", "-c", "cat /proc/self/cgroup | head -3; echo ok"};
  // Filled with run.Name, this places the new container beside the monitor's in the pod's cgroup
  // tree.
  run.CgroupFormat = cfg.value->CgroupFormat;
  BufferWriter out;
  Error e = h.value->RunOnce(out, &run);
  EXPECT_FALSE(e) << e.message() << out.String();
  EXPECT_NE(out.String().find("ok"), std::string::npos);
  EXPECT_FALSE(h.value->deleteExistingContainer(run.Name, true));
  // CriIT derives its pod from the same process ID, so it has the same uid, name and log
  // directory. This pod must be gone before another is started in this process.
  pod.Stop();
}

}  // namespace
}  // namespace qv::container
