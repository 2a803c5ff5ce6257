// The containerd handler against a real containerd 1.6 and real registries
// (plain and TLS with authentication): pulls with progress, unpack, garbage
// collection, one-shot runs, deletions and listings.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/gofmt.h"
#include "common/hexec.h"
#include "container/ctd/containerd.h"
#include "container/ctd/containerd_api.h"
#include "container/ctd/containerd_progress.h"
#include "container/registries.h"
#include "ctd_lab.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

class ContainerdIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upErr_ = new std::string(lab::Up()); }
  void SetUp() override {
    if (!upErr_->empty()) GTEST_SKIP() << *upErr_;
    auto h = NewContainerdInstallerAt(lab::kCtdSock, {WithQvVersion("2.6.1"), WithPullProgress(&progress_)});
    ASSERT_FALSE(h.err) << h.err.message();
    h_ = std::move(h.value);
  }
  static std::string* upErr_;
  std::unique_ptr<Base> h_;
  BufferWriter progress_;
};
std::string* ContainerdIT::upErr_ = nullptr;

TEST_F(ContainerdIT, RefusesNonSocketsAndAbsentDaemons) {
  testing::TempDir d;
  d.Write("file", "");
  EXPECT_EQ(NewContainerdInstallerAt(d.Join("file")).err.message(), d.Join("file") + " not a socket-file");
  EXPECT_TRUE(NewContainerdInstallerAt(d.Join("none")).err);
}

TEST_F(ContainerdIT, PullFromTlsRegistryWithCredentialsUnpacksAndRuns) {
  auto tls = lab::UpTls();
  if (!tls.err.empty()) GTEST_SKIP() << tls.err;
  // Leftovers of an earlier run go; having none is fine.
  (void)h_->deleteExistingContainer("qv-itest-run", true);
  (void)h_->deleteExistingImage(lab::kTlsTiny);

  // Without credentials the registry refuses.
  auto anon = h_->PullImage(lab::kTlsTiny, "", "");
  ASSERT_TRUE(anon.err);
  EXPECT_NE(anon.err.message().find("could not pull " + lab::kTlsTiny + ": error fetching image"), std::string::npos)
      << anon.err.message();

  testing::LogCapture logs;
  auto d = h_->PullImage(lab::kTlsTiny, tls.user, tls.password);
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_TRUE(RE2::FullMatch(d.value, "sha256:[0-9a-f]{64}")) << d.value;
  EXPECT_TRUE(logs.Contains("Image fetch completed.  Unpacking..."));
  EXPECT_TRUE(logs.Contains("Image unpack completed"));
  EXPECT_EQ(logs.Text().find(tls.password), std::string::npos) << "password logged";
  for (const auto& line : Split(progress_.String(), "\n")) {
    if (!line.empty()) {
      EXPECT_TRUE(RE2::FullMatch(line, R"(\[([0-9a-f]{60}:\d+/\d+=\d+\.\d%,?)+\])")) << line;
    }
  }
  // The image record carries the pull label; the remote digest agrees.
  EXPECT_NE(lab::Ctr("images ls name==" + lab::kTlsTiny).find("qv-version=2.6.1"), std::string::npos);
  auto remote = h_->getRemoteImageDigest(lab::kTlsTiny, tls.user, tls.password);
  ASSERT_FALSE(remote.err) << remote.err.message();
  EXPECT_EQ(remote.value, d.value);
  auto local = h_->getImageDigest(lab::kTlsTiny);
  EXPECT_EQ(local.value, d.value);

  testing::TempDir dir;
  dir.Write("in.txt", "from-the-host\n");
  SimpleContainerConfig cfg;
  cfg.Name = "qv-itest-run";
  cfg.Image = lab::kTlsTiny;
  cfg.Entrypoint = {"/bin/sh", "-c"};
  cfg.Args = {"echo to-stdout; echo to-stderr >&2; cat /data/in.txt; echo $QV_X; echo made > /data/out.txt"};
  cfg.Env = {"QV_X=env-value"};
  cfg.Binds = {dir.path() + ":/data"};
  BufferWriter out;
  Error e = h_->RunOnce(out, &cfg);
  ASSERT_FALSE(e) << e.message() << "\n" << out.String();
  for (const char* want : {"to-stdout", "to-stderr", "from-the-host", "env-value"}) {
    EXPECT_NE(out.String().find(want), std::string::npos) << want << " in " << out.String();
  }
  EXPECT_EQ(testing::ReadFile(dir.Join("out.txt")), "made\n");

  cfg.Args = {"echo failing; exit 3"};
  BufferWriter out2;
  e = h_->RunOnce(out2, &cfg);
  EXPECT_EQ(e.message(), "container-task returned non-zero exit code: 3");
  EXPECT_EQ(e.ExitStatus(), 3);
  EXPECT_NE(out2.String().find("failing"), std::string::npos);
}

TEST_F(ContainerdIT, PulledImageSurvivesGarbageCollection) {
  // Leftovers of an earlier run go; having none is fine.
  (void)h_->deleteExistingContainer("qv-itest-gc", true);
  (void)h_->deleteExistingImage(lab::kTiny);
  for (const auto& l : Fields(lab::Ctr("leases ls -q"))) {
    if (HasPrefix(l, "qv-pull-")) lab::Ctr("leases delete " + l);  // left by killed runs
  }
  auto d = h_->PullImage(lab::kTiny, "", "");
  ASSERT_FALSE(d.err) << d.err.message();
  // The pull's lease is gone: only the image record and labels hold the content.
  EXPECT_EQ(lab::Ctr("leases ls").find("qv-pull-"), std::string::npos);
  std::string id = Fields(lab::Ctr("leases create"))[0];
  lab::Ctr("leases delete --sync " + id);  // a synchronous collection
  std::string content = lab::Ctr("content ls");
  EXPECT_NE(content.find("containerd.io/gc.ref.content.config="), std::string::npos) << content;
  EXPECT_NE(content.find("containerd.io/uncompressed="), std::string::npos) << content;
  EXPECT_NE(content.find("containerd.io/gc.ref.snapshot.overlayfs="), std::string::npos) << content;

  SimpleContainerConfig cfg;
  cfg.Name = "qv-itest-gc";
  cfg.Image = lab::kTiny;
  cfg.Entrypoint = {"/bin/sh", "-c", "ls /bin/busybox && echo still-whole"};
  BufferWriter out;
  Error e = h_->RunOnce(out, &cfg);
  ASSERT_FALSE(e) << e.message();
  EXPECT_NE(out.String().find("still-whole"), std::string::npos);
}

// A one-shot container's snapshot exists a moment before the record that
// names it; a collection in that moment (one that the previous run's deletion
// started) took it, and the task's mount failed. Its lease keeps it.
TEST_F(ContainerdIT, AFreshRunSnapshotOutlastsACollectionUntilItsLeaseGoes) {
  auto d = h_->PullImage(lab::kTiny, "", "");
  ASSERT_FALSE(d.err) << d.err.message();
  auto cli = DialContainerd(lab::kCtdSock);
  ctdapi::images::GetImageRequest ireq;
  ireq.set_name(lab::kTiny);
  ctdapi::images::GetImageResponse iresp;
  auto ictx = cli->ctx();
  ASSERT_FALSE(ToError(cli->images->Get(ictx.get(), ireq, &iresp)));
  auto img = ctd::ReadImageConfig(*cli, iresp.image().target().digest(), iresp.image().target().media_type());
  ASSERT_FALSE(img.err) << img.err.message();
  const std::string key = "qv-itest-held-snapshot";
  lab::Ctr("snapshots rm " + key);  // left by a killed run; none is fine
  auto collect = [] { lab::Ctr("leases delete --sync " + Fields(lab::Ctr("leases create"))[0]); };

  auto held = PrepareHeldSnapshot(*cli, ctd::kSnapshotter, key, img.value.chainID);
  ASSERT_FALSE(held.err) << held.err.message();
  EXPECT_FALSE(held.value.prepared.mounts().empty());
  collect();
  EXPECT_NE(lab::Ctr("snapshots ls").find(key), std::string::npos) << "collected while its lease held it";
  held.value.lease.reset();
  collect();
  EXPECT_EQ(lab::Ctr("snapshots ls").find(key), std::string::npos) << "left behind by its lease";
}

// The node's runtime may leave an image fetched but not unpacked, or unpacked
// into a snapshotter other than overlayfs: the installer container's parent
// snapshot is missing there, and the run unpacks the image first. Each case
// pushes an image with a layer of its own, so that no earlier run unpacked it.
TEST_F(ContainerdIT, RunUnpacksAnImageThatIsNotUnpackedForOverlayfs) {
  const std::string ref = "127.0.0.1:5000/qvlab/not-unpacked:1";
  const std::string name = "qv-itest-unpack";
  struct Case {
    const char* name;
    const char* ctrArgs;  // how the image gets onto the node
  } cases[] = {
      {"fetched without unpacking", "content fetch --plain-http "},
      {"unpacked into the native snapshotter", "images pull --plain-http --snapshotter native "},
  };
  auto cli = DialContainerd(lab::kCtdSock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)h_->deleteExistingContainer(name, true);  // leftovers, if any
    (void)h_->deleteExistingImage(ref);
    auto pushed = lab::Sh(lab::Script("containerd.sh") + " image " + ref + " 1 1");
    ASSERT_EQ(pushed.status, 0) << pushed.out;
    auto put = lab::Sh("ctr -a " + lab::kCtdSock + " -n k8s.io " + c.ctrArgs + ref);
    ASSERT_EQ(put.status, 0) << put.out;

    ctdapi::images::GetImageRequest ireq;
    ireq.set_name(ref);
    ctdapi::images::GetImageResponse iresp;
    auto ictx = cli->ctx();
    ASSERT_TRUE(cli->images->Get(ictx.get(), ireq, &iresp).ok());
    auto img = ctd::ReadImageConfig(*cli, iresp.image().target().digest(), iresp.image().target().media_type());
    ASSERT_FALSE(img.err) << img.err.message();
    const std::string snapshot = "snapshots --snapshotter overlayfs info " + img.value.chainID;
    ASSERT_NE(lab::Sh("ctr -a " + lab::kCtdSock + " -n k8s.io " + snapshot).status, 0) << "unpacked already";

    SimpleContainerConfig cfg;
    cfg.Name = name;
    cfg.Image = ref;
    cfg.Entrypoint = {"/bin/sh", "-c", "ls /data && echo unpacked-and-ran"};
    BufferWriter out;
    testing::LogCapture logs;
    Error e = h_->RunOnce(out, &cfg);
    ASSERT_FALSE(e) << e.message() << "\n" << out.String();
    EXPECT_NE(out.String().find("blob1"), std::string::npos) << out.String();
    EXPECT_NE(out.String().find("unpacked-and-ran"), std::string::npos) << out.String();
    EXPECT_TRUE(logs.Contains("Image " + ref + " is not unpacked for overlayfs - unpacking ...")) << logs.Text();
    EXPECT_EQ(lab::Sh("ctr -a " + lab::kCtdSock + " -n k8s.io " + snapshot).status, 0);
    // The unpacked layers are kept from the garbage collector by the image.
    EXPECT_NE(lab::Ctr("content ls").find("containerd.io/gc.ref.snapshot.overlayfs=" + img.value.chainID),
              std::string::npos);

    EXPECT_FALSE(h_->deleteExistingContainer(name, true));
    EXPECT_FALSE(h_->deleteExistingImage(ref));
  }
}

TEST_F(ContainerdIT, DeletesRunningAndMissingContainers) {
  auto d = h_->PullImage(lab::kTiny, "", "");
  ASSERT_FALSE(d.err) << d.err.message();
  const std::string name = "qv-itest-running";
  (void)h_->deleteExistingContainer(name, true);  // a leftover, if any
  lab::Ctr("run -d --runc-binary " + lab::kCtdDir + "/runc-nosysres " + lab::kTiny + " " + name + " sleep 1000");
  ASSERT_NE(lab::Ctr("tasks ls").find(name), std::string::npos);

  Error e = h_->deleteExistingContainer(name, false);
  EXPECT_TRUE(HasPrefix(e.message(), "cannot delete a non stopped container: {running 0 ")) << e.message();
  testing::LogCapture logs;
  e = h_->deleteExistingContainer(name, true);
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(logs.Contains("Forcefully terminating container " + name + " tasks"));
  EXPECT_EQ(lab::Ctr("containers ls").find(name), std::string::npos);

  EXPECT_NE(h_->deleteExistingContainer("qv-itest-none", false).message().find("not found"), std::string::npos);
  EXPECT_NE(h_->deleteExistingContainer("qv-itest-none", true).message().find("not found"), std::string::npos);
}

TEST_F(ContainerdIT, ForcedDeleteOfAMissingContainerAnswersWithTheShimCleanup) {
  // A shim the old runtime left behind for a container that is gone.
  const std::string name = "qv-itest-stale";
  pid_t shim = ::fork();
  ASSERT_GE(shim, 0);
  if (shim == 0) {
    std::string argv0 = "containerd-shim -namespace k8s.io -workdir /run/containerd/x/" + name;
    ::execl("/bin/sleep", argv0.c_str(), "60", nullptr);
    ::_exit(127);
  }
  auto h = NewContainerdInstallerAt(lab::kCtdSock,
                                    {WithHostExec(NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value)});
  ASSERT_FALSE(h.err) << h.err.message();
  Error e = h.value->deleteExistingContainer(name, true);
  EXPECT_FALSE(e) << e.message();  // the clean-up ran and succeeded: not "not found"
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 100 && got == 0; ++i) {
    got = ::waitpid(shim, &status, WNOHANG);
    if (got == 0) ::usleep(50 * 1000);
  }
  if (got == 0) {
    ::kill(shim, SIGKILL);
    ::waitpid(shim, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the stale shim was not ended";
}

TEST_F(ContainerdIT, ListsImages) {
  auto d = h_->PullImage(lab::kTiny, "", "");
  ASSERT_FALSE(d.err) << d.err.message();
  auto imgs = h_->ListImages();
  ASSERT_FALSE(imgs.err) << imgs.err.message();
  bool found = false;
  for (const auto& i : imgs.value) {
    EXPECT_FALSE(HasPrefix(i.Repo, "sha256:"));
    // The name is split at its first ":", a registry port included.
    if (i.Repo == "127.0.0.1" && i.Tag == "5000/qvlab/tiny:1") {
      found = true;
      EXPECT_EQ(i.Digest, d.value);
      EXPECT_GT(i.Size, 0);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(h_->getImageDigest("127.0.0.1:5000/qvlab/not-there:1").value, "");
}

TEST_F(ContainerdIT, ProgressLineFromAnIngest) {
  // An ingest left at 5 of 20 bytes under a tracked reference (ctr gives up
  // at the short input and leaves it in the store).
  const std::string hex = registry::SHA256Digest(fmt::format("qv-itest-{}-{}", getpid(), time(nullptr))).substr(7);
  const std::string ref = "layer-sha256:" + hex;
  lab::Sh("printf 12345 | ctr -a " + lab::kCtdSock + " -n k8s.io content ingest --expected-size 20 " + ref);
  auto cli = DialContainerd(lab::kCtdSock);
  ProgressTracker pt(cli.get());
  EXPECT_EQ(pt.status(), "");  // nothing tracked yet
  pt.registerCb({"application/vnd.oci.image.layer.v1.tar+gzip", "sha256:" + hex, 20, false, {}});
  EXPECT_EQ(pt.status(), "[" + hex + ":5/20=25.0%]\n");
}

TEST_F(ContainerdIT, UnreadableSpecIsLoggedMasked) {
  // A record whose spec is cut short, with a secret in its environment.
  auto cli = DialContainerd(lab::kCtdSock);
  const std::string id = "qv-itest-badspec";
  lab::Ctr("containers rm " + id);
  ctdapi::containers::CreateContainerRequest req;
  req.mutable_container()->set_id(id);
  req.mutable_container()->mutable_runtime()->set_name(ctd::kRuntimeDefault);
  req.mutable_container()->mutable_spec()->set_type_url(ctd::kSpecType);
  req.mutable_container()->mutable_spec()->set_value(R"({"process":{"env":["AWS_SECRET_ACCESS_KEY=s3cr3tvalue"])");
  ctdapi::containers::CreateContainerResponse resp;
  auto ctx = cli->ctx();
  ASSERT_TRUE(cli->containers->Create(ctx.get(), req, &resp).ok());
  testing::LogCapture logs;
  auto cfg = h_->ExtractConfig(id);
  EXPECT_TRUE(HasPrefix(cfg.err.message(), "error unmarshaling spec: ")) << cfg.err.message();
  EXPECT_TRUE(logs.Contains("Error unmarshalling spec")) << logs.Text();
  EXPECT_TRUE(logs.Contains("AWS_SECRET_ACCESS_KEY")) << logs.Text();
  EXPECT_EQ(logs.Text().find("s3cr3tvalue"), std::string::npos) << logs.Text();
  lab::Ctr("containers rm " + id);
}

TEST_F(ContainerdIT, ExpandImageURL) {
  const std::string dfl = std::string(kDefaultRegistryHost) + "/";
  struct Case {
    std::string in, out;
  } cases[] = {{"busybox", dfl + "busybox"},       {"quvenor/img:1", dfl + "quvenor/img:1"},
               {"localhost/img", "localhost/img"}, {"registry.example/img", "registry.example/img"},
               {"host:5000/img", "host:5000/img"}, {"", ""}};
  for (const auto& c : cases) {
    std::string s = c.in;
    h_->ExpandImageURL(s);
    EXPECT_EQ(s, c.out);
  }
}

// Run by the test below inside a private mount namespace where only
// containerd answers at its fixed path.
TEST(ContainerdSelection, Inner) {
  const char* id = std::getenv("QV_ITEST_SELECTION_ID");
  if (!id) GTEST_SKIP() << "run by ContainerdIT.SelectionPicksContainerdWhereOnlyItAnswers";
  auto h = NewContainerHandler({WithType(""), WithRunsContainerIDs({id})});
  ASSERT_FALSE(h.err) << h.err.message();
  std::printf("selected=%s\n", h.value->GetType().String().c_str());
}

TEST_F(ContainerdIT, SelectionPicksContainerdWhereOnlyItAnswers) {
  const std::string name = "qv-itest-selection";
  ASSERT_FALSE(h_->PullImage(lab::kTiny, "", "").err);
  (void)h_->deleteExistingContainer(name, true);  // a leftover, if any
  lab::Ctr("run -d --runc-binary " + lab::kCtdDir + "/runc-nosysres " + lab::kTiny + " " + name + " sleep 1000");
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto r = lab::Sh("QV_ITEST_SELECTION_ID=" + name +
                   " unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /run && "
                   "mkdir -p /run/containerd && touch /run/containerd/containerd.sock && mount --bind " +
                   lab::kCtdSock + " /run/containerd/containerd.sock && exec " + self +
                   " --gtest_filter=ContainerdSelection.Inner'");
  EXPECT_NE(r.out.find("selected=containerd"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("> Using ContainerD as container handler"), std::string::npos) << r.out;
  EXPECT_FALSE(h_->deleteExistingContainer(name, true));
}

// Run by the test below inside a private mount namespace without the
// system's CA bundle.
TEST(RegistryWithoutCaBundle, Inner) {
  if (!std::getenv("QV_ITEST_NO_CA")) GTEST_SKIP() << "run by ContainerdIT.LoopbackRegistryIsReachedWithoutCaBundle";
  auto d = registry::NewResolver("", "")->Resolve(lab::kTiny);
  ASSERT_FALSE(d.err) << d.err.message();
  std::printf("resolved=%s\n", d.value.digest.c_str());
}

TEST_F(ContainerdIT, LoopbackRegistryIsReachedWithoutCaBundle) {
  // An image without a CA bundle has no TLS to try: a plain-HTTP registry
  // on the loopback interface is still reached.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto r =
      lab::Sh(std::string("QV_ITEST_NO_CA=1 unshare -m sh -c 'mount --make-rprivate / && ") +
              "mount -t tmpfs tmpfs /etc/ssl/certs && exec " + self + " --gtest_filter=RegistryWithoutCaBundle.Inner'");
  EXPECT_NE(r.out.find("resolved=sha256:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qv::container
