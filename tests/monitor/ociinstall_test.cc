// The installation checks of the OCI image install: missing files, digests,
// the installer's markers and messages, the version file; and its stages that
// need no container runtime: the installer container's configuration, the
// staging install on the host (the test process) and the restart decision.
#include "monitor/ociinstall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/gofmt.h"
#include "fake_handler.h"
#include "monitor/process.h"
#include "monitor/switchjournal.h"
#include "service/base.h"
#include "service/fakehost.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

// A product directory of a test's own, seen as /opt/qvn, /etc/qvn and
// /etc/systemd/system.
class Installation : public ::testing::Test {
 protected:
  void Complete() {
    for (const char* f : {"opt/bin/qvctl", "opt/bin/qv-runc", "opt/bin/runc", "opt/oci/rootfs/.qv_version",
                          "opt/oci/rootfs/usr/local/bin/qv", "opt/oci/rootfs/usr/local/bin/qvexec",
                          "opt/oci/rootfs/usr/local/bin/qv-storage", "opt/oci/config.json", "sysd/quvenor.service"}) {
      dir_.Write(f, "x");
    }
  }
  testing::TempDir dir_;
  const Paths local_{dir_.Join("opt"), dir_.Join("etc-qvn"), dir_.Join("sysd")};
};

TEST_F(Installation, MissingFilesDecideInstallOrRestart) {
  {
    testing::LogCapture cap;
    InstallStatus st;
    st.checkMissingFiles(local_);
    EXPECT_TRUE(st.needInstall);
    EXPECT_TRUE(st.needRestart);  // the unit and the configuration are missing too
    EXPECT_TRUE(cap.Contains("Detected initial install"));
  }
  Complete();
  {
    InstallStatus st;
    st.checkMissingFiles(local_);
    EXPECT_FALSE(st.needInstall || st.needRestart);
  }
  std::filesystem::remove(dir_.Join("opt/oci/config.json"));
  {
    testing::LogCapture cap;
    InstallStatus st;
    st.checkMissingFiles(local_);
    EXPECT_FALSE(st.needInstall);
    EXPECT_TRUE(st.needRestart);
    EXPECT_TRUE(cap.Contains("Found missing file(s) in the installation -- quvenor restart pending"));
    EXPECT_TRUE(cap.Contains("missing=\"[" + dir_.Join("opt/oci/config.json") + "]\""));
  }
  std::filesystem::remove(dir_.Join("opt/bin/runc"));
  {
    testing::LogCapture cap;
    InstallStatus st;
    st.checkMissingFiles(local_);
    EXPECT_TRUE(st.needInstall && st.needRestart);
    EXPECT_TRUE(cap.Contains("quvenor reinstall pending"));
  }
}

TEST_F(Installation, InstalledDigestFromTheOciConfiguration) {
  EXPECT_EQ(getCurrentImageDigest(local_), "");
  dir_.Write("opt/oci/config.json", R"({"process":{"env":["A=1","QV_IMAGE_DIGEST=)" + kDigest + R"("]}})");
  EXPECT_EQ(getCurrentImageDigest(local_), kDigest);
  testing::LogCapture cap;
  dir_.Write("opt/oci/config.json", R"({"process":{"env":["QV_IMAGE_DIGEST=sha256:short"]}})");
  EXPECT_EQ(getCurrentImageDigest(local_), "");
  EXPECT_TRUE(cap.Contains("Invalid digest length for persisted QV_IMAGE_DIGEST=sha256:short (got 12, expected 71)"));
}

TEST(InstallStatus, DigestComparison) {
  struct Case {
    std::string installed, requested;
    bool install;
  } cases[] = {
      {kDigest, kDigest, false},
      {kDigest, "sha256:" + std::string(64, 'b'), true},
      {kDigest.substr(0, 70), kDigest.substr(0, 70), true},
      {"", kDigest, true},
  };
  for (const auto& c : cases) {
    InstallStatus st;
    st.checkImageDigests(c.installed, c.requested);
    EXPECT_EQ(st.needInstall, c.install) << c.installed;
  }
  InstallStatus pending;
  pending.needInstall = true;
  testing::LogCapture cap;
  log::SetLevel(log::Level::Debug);
  pending.checkImageDigests(kDigest, kDigest);
  EXPECT_TRUE(cap.Contains("Skipping checkImageDigests"));
  EXPECT_EQ(pending.GoString(), "main.installStatus{needRestart:false, needInstall:true, savedArgs:[]string(nil)}");
}

TEST(InstallStatus, InstallerMarkers) {
  struct Case {
    std::string out;
    bool restart;
    std::string line;
  } cases[] = {
      {"prep\nSPEC UNCHANGED /x\n", false, "runC spec unchanged"},
      {"prep\nSPEC UPDATED /x\n", true, "runC spec got updated - restart pending"},
      {"prep\nSPEC CREATED /x\n", true, "runC spec created - restart pending"},
      {"nothing here", true, "Could not determine if runC spec got updated - restart pending"},
      {"SPEC UNCHANGED /x", true, "Could not determine"},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    EXPECT_EQ(isRestartRequired(c.out), c.restart) << c.out;
    EXPECT_TRUE(cap.Contains(c.line)) << c.out;
  }
}

TEST(InstallStatus, InstallerMessage) {
  EXPECT_EQ(InstallerMessage("a\ntime=\"t\" level=error msg=\"\\nbad option\\n\"\n\n"), "bad option");
  EXPECT_EQ(InstallerMessage("plain failure\n"), "unknown error -- please see logs");
  EXPECT_EQ(InstallerMessage(""), "unknown error -- please see logs");
  EXPECT_EQ(InstallerMessage("msg=\"a\\nb\""), "a\\nb");
}

TEST(InstallStatus, VersionFile) {
  testing::TempDir d;
  EXPECT_EQ(getQvVersion(d.path()), "1.0.0");  // no file
  struct Case {
    std::string content, want;
  } cases[] = {
      {"2.9", "1.0.0"},                               // shorter than a version
      {" 2.10.1\n", "2.10.1"},   {"     ", "1.0.0"},  // blanks only: no version, and no crash
      {"\n\n\n\n\n\n", "1.0.0"}, {" \t\r\n \n", "1.0.0"},
  };
  for (const auto& c : cases) {
    d.Write(".qv_version", c.content);
    EXPECT_EQ(getQvVersion(d.path()), c.want) << Quote(c.content);
  }
}

TEST(InstallStages, InstallerContainerIsTheMonitorsOwnRenamed) {
  container::SimpleContainerConfig own;
  own.Name = "mon";
  own.Image = "quvenor/oci-monitor:2.6.0";
  own.Env = {"A=1"};
  own.Binds = {"/var/log:/var/log"};
  own.Labels = {{"io.kubernetes.container.name", "quvenor"}, {"name", "mon"}, {"app", "qv"}};
  auto inst = InstallerContainerConfig(own, "quvenor/qv-enterprise:2.6.0", {"--upgrade"}, "/host/qvn/oci/inst-staging");
  EXPECT_EQ(inst.Name, "qv-oci-installer");
  EXPECT_EQ(inst.Image, "quvenor/qv-enterprise:2.6.0");
  EXPECT_EQ(inst.Entrypoint, std::vector<std::string>{"/runc-entry-point.sh"});
  EXPECT_EQ(inst.Args, std::vector<std::string>{"--upgrade"});
  EXPECT_EQ(inst.Binds, (std::vector<std::string>{"/host/qvn/oci/inst-staging:/opt/qvn", "/etc/qvn:/etc/qvn"}));
  EXPECT_EQ(inst.Env, own.Env);
  EXPECT_EQ(inst.Labels,
            (std::map<std::string, std::string>{
                {"io.kubernetes.container.name", "qv-oci-installer"}, {"name", "qv-oci-installer"}, {"app", "qv"}}));
}

// The product's installer records its arguments and prints a runC-configuration marker, or
// fails like the real one.
const char* kQvRunc = R"SH(#!/bin/sh
echo "$0 $*" > "$(dirname "$0")/../installer-args"
if [ -e "$(dirname "$0")/../fail" ]; then
  printf '%s\n' 'time="now" level=error msg="bad option\n"'
  exit 1
fi
echo "prep"
echo "SPEC UNCHANGED x"
)SH";

class InstallStage : public Installation {
 protected:
  void SetUp() override {
    ctx_.paths = local_;
    ctx_.extlOptQvnDir = dir_.Join("opt");
    ctx_.hostExecutor = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
    ctx_.settings.disableRsyncMounts = true;
    ctx_.settings.args = {"/qv-oci-mon", "install", "--foo"};
    ctx_.alert = [this](int type, const std::string& message) { alerts_.emplace_back(type, message); };
    config_.Env = {"A=1"};
  }
  InstallContext ctx_;
  container::SimpleContainerConfig config_;
  std::vector<std::pair<int, std::string>> alerts_;
};

TEST_F(InstallStage, PullFollowsThePolicyAndItsDigestDecidesAReinstall) {
  auto handler = std::make_shared<FakeHandler>();
  ctx_.containerHandler = handler;
  ctx_.settings.pullPolicy = "IfNotPresent";
  struct {
    std::string installed;
    bool reinstall;
  } rows[] = {{kDigest, false}, {"sha256:" + std::string(64, 'b'), true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.installed);
    handler->pulls.clear();
    alerts_.clear();
    config_.Env = {"A=1"};
    InstallStatus st;
    ASSERT_FALSE(PullQvImage(ctx_, "quvenor/qv:2.6.0", r.installed, st, &config_));
    ASSERT_EQ(handler->pulls.size(), 1u);
    EXPECT_EQ(handler->pulls[0].image, "quvenor/qv:2.6.0");
    EXPECT_EQ(handler->pulls[0].currentDigest, r.installed);
    EXPECT_EQ(handler->pulls[0].policy, container::PullIfNotPresent);
    EXPECT_FALSE(handler->pulls[0].skipDigestCheck);
    EXPECT_EQ(config_.Env, (std::vector<std::string>{"A=1", "QV_IMAGE_DIGEST=" + kDigest}));
    EXPECT_EQ(st.needInstall, r.reinstall);
    EXPECT_EQ(alerts_, (std::vector<std::pair<int, std::string>>{
                           {114, "Quvenor image quvenor/qv:2.6.0 pull and extraction in progress"}}));
  }
}

TEST_F(InstallStage, AFailedPullAlertsAndEndsWithStatusOne) {
  auto handler = std::make_shared<FakeHandler>();
  handler->pullAnswer = {"", Error::New("manifest unknown")};
  ctx_.containerHandler = handler;
  InstallStatus st;
  InstallError err = PullQvImage(ctx_, "quvenor/qv:2.6.0", "", st, &config_);
  ASSERT_TRUE(err.EndsProcess());
  EXPECT_EQ(*err.exitStatus, 1);
  const std::string text = "Could not pull quvenor/qv:2.6.0: manifest unknown";
  EXPECT_EQ(err.err.message(), text);
  EXPECT_EQ(alerts_.back(), std::make_pair(107, text));
  EXPECT_EQ(config_.Env, std::vector<std::string>{"A=1"});  // no digest joins the service's environment
}

TEST_F(InstallStage, UnpackRunsTheInstallerContainerIntoAnEmptiedStaging) {
  auto handler = std::make_shared<FakeHandler>();
  ctx_.containerHandler = handler;
  ctx_.extlOptQvnDir = "/host/qvn";
  dir_.Write("opt/oci/inst-staging/bin/qv-runc", "left by an earlier run");
  ASSERT_FALSE(UnpackQvImage(ctx_, "quvenor/qv:2.6.0", config_));
  const std::string staging = dir_.Join("opt/oci/inst-staging");
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  EXPECT_EQ(std::filesystem::status(staging).permissions(), std::filesystem::perms::owner_all);
  ASSERT_EQ(handler->runs.size(), 1u);
  const auto& inst = handler->runs[0];
  EXPECT_EQ(inst.Name, "qv-oci-installer");
  EXPECT_EQ(inst.Image, "quvenor/qv:2.6.0");
  EXPECT_EQ(inst.Args, std::vector<std::string>{"--upgrade"});
  EXPECT_EQ(inst.Binds, (std::vector<std::string>{"/host/qvn/oci/inst-staging:/opt/qvn", "/etc/qvn:/etc/qvn"}));
  EXPECT_EQ(inst.Env, config_.Env);
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(InstallStage, AFailedUnpackAlertsAndEndsWithTheUsageStatus) {
  auto handler = std::make_shared<FakeHandler>();
  handler->runOnceAnswer = Error::New("Expected status code '0', got 2");
  ctx_.containerHandler = handler;
  testing::LogCapture logs;
  InstallError err = UnpackQvImage(ctx_, "quvenor/qv:2.6.0", config_);
  ASSERT_TRUE(err.EndsProcess());
  EXPECT_EQ(*err.exitStatus, 1);
  const std::string text = "Could not install quvenor/qv:2.6.0: Expected status code '0', got 2";
  EXPECT_EQ(err.err.message(), text);
  EXPECT_EQ(alerts_, (std::vector<std::pair<int, std::string>>{{112, text}}));
  EXPECT_TRUE(logs.Contains("msg=\"Could not install quvenor/qv:2.6.0\"")) << logs.Text();
}

TEST_F(InstallStage, StagingInstallRunsTheInstalledOrTheStagedBuild) {
  const std::string opt = dir_.Join("opt");
  for (bool reinstall : {false, true}) {
    SCOPED_TRACE(reinstall);
    const std::string base = reinstall ? opt + "/oci/inst-staging" : opt;
    dir_.Write((reinstall ? "opt/oci/inst-staging" : "opt") + std::string("/bin/qv-runc"), kQvRunc, 0755);
    InstallStatus st;
    st.needInstall = reinstall;
    auto [output, err] = RunStagingInstall(ctx_, st, &config_);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(output, "prep\nSPEC UNCHANGED x\n");
    EXPECT_EQ(st.savedArgs, (std::vector<std::string>{"--foo", "-e", "A=1"}));
    EXPECT_EQ(testing::ReadFile(base + "/installer-args"), base + "/bin/qv-runc install " +
                                                               (reinstall ? "-sysd /dev/null " : "") + "-oci " + base +
                                                               "/oci --foo -e A=1\n");
  }
}

TEST_F(InstallStage, FailedStagingInstallRaisesTheInstallersMessageAndMarksARestart) {
  dir_.Write("opt/bin/qv-runc", kQvRunc, 0755);
  dir_.Write("opt/fail", "");
  InstallStatus st;
  auto [output, err] = RunStagingInstall(ctx_, st, &config_);
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_TRUE(st.needRestart);
  EXPECT_EQ(alerts_, (std::vector<std::pair<int, std::string>>{{112, "bad option"}}));
}

TEST_F(InstallStage, RestartDecision) {
  const std::string unit = "/etc/systemd/system/quvenor.service";
  struct Row {
    const char* name;
    bool reinstall;
    int unitAge;  // the unit file's time before the install against now: 0 same, -1 older, 1 none
    bool qvnConfig;
    const char* output;
    bool restart;
    std::string line;
  } rows[] = {
      {"nothing changed", false, 0, true, "SPEC UNCHANGED x", false, ""},
      {"reinstall", true, 0, true, "SPEC UNCHANGED x", true, "due to OCI upgrade/install"},
      {"unit updated", false, -1, true, "SPEC UNCHANGED x", true, "due to updated " + unit},
      {"first config", false, 1, true, "SPEC UNCHANGED x", true, "due to initial config."},
      {"runC configuration updated", false, 0, true, "SPEC UPDATED x", true, "due to configuration update."},
      {"no /etc/qvn/config.json", false, 0, false, "SPEC UNCHANGED x", true, "missing/invalid /etc/qvn/config.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.Write("sysd/quvenor.service", "[Unit]\n");
    std::filesystem::remove(dir_.Join("etc-qvn/config.json"));
    if (row.qvnConfig) dir_.Write("etc-qvn/config.json", "{}");
    InstallStatus st;
    st.needInstall = row.reinstall;
    UnitFileState before{unit, {}};
    struct stat sb {};
    ASSERT_EQ(::stat(dir_.Join("sysd/quvenor.service").c_str(), &sb), 0);
    const int64_t now = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    if (row.unitAge <= 0) before.mtime = now + row.unitAge;
    testing::LogCapture cap;
    ASSERT_FALSE(DecideRestart(ctx_, st, before, std::string("prep\n") + row.output));
    EXPECT_EQ(st.needRestart, row.restart);
    if (!row.line.empty()) {
      EXPECT_TRUE(cap.Contains(row.line)) << cap.Text();
    }
  }
  // The unit file vanished during the install.
  std::filesystem::remove(dir_.Join("sysd/quvenor.service"));
  InstallStatus st;
  Error err = DecideRestart(ctx_, st, {unit, 1}, "prep\nSPEC UNCHANGED x");
  EXPECT_EQ(err.message(),
            "Could not stat " + unit + ": stat " + dir_.Join("sysd/quvenor.service") + ": no such file or directory");
  EXPECT_TRUE(st.needRestart);
}

TEST_F(InstallStage, FirstConfigEnablesTheServiceUnlessTheInstallNodeSaysDisable) {
  ctx_.settings.schedulerName = "kubernetes";
  ctx_.svcOptions.clock.sleep = [](std::chrono::nanoseconds) {};
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    testing::FakeHost host("systemd");
    auto [ctl, err] =
        service::NewQvOciServiceCtl("quvenor", service::kTypeNsSysd, "",
                                    NewHostExec(host.NsDir(), ReadProcessEnvironment()).value, ctx_.svcOptions);
    ASSERT_FALSE(err) << err;
    ctx_.qvServiceCtl = std::move(ctl);
    ctx_.SetInstallNode(disable ? nlohmann::json{{"metadata", {{"labels", {{"qv/service", "disable"}}}}}}
                                : nlohmann::json{{"metadata", {{"labels", nlohmann::json::object()}}}});
    host.ClearCalls();
    InstallStatus st;
    ASSERT_FALSE(DecideRestart(ctx_, st, {"", {}}, "SPEC UNCHANGED x"));
    std::string calls = host.Calls();
    EXPECT_NE(calls.find("systemctl daemon-reload"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("systemctl enable quvenor") == std::string::npos, disable) << calls;
  }
}

// The start-up undoes an unfinished switch-over before it looks for missing
// files, by its journal: beside the rollback directory an earlier, finished
// switch-over kept (and moved last), only the one the journal names is the
// build to put back; without a journal, lost programs are a reinstall.
TEST_F(InstallStage, RecoveryBeforeTheMissingFilesCheckFollowsTheJournal) {
  auto writeBuild = [&](const std::string& rootfs, const std::string& bin, const std::string& version) {
    for (const char* f : {"usr/local/bin/qv", "usr/local/bin/qvexec", "usr/local/bin/qv-storage"}) {
      dir_.Write(rootfs + "/" + f, version);
    }
    dir_.Write(rootfs + "/.qv_version", version + "\n");
    for (const char* f : {"qvctl", "runc"}) dir_.Write(bin + "/" + f, version);
    dir_.Write(bin + "/qv-runc", kQvRunc, 0755);
  };
  struct {
    const char* name;
    bool killed;  // else the programs were lost after the switch-over finished
    bool reinstall;
  } rows[] = {
      {"killed after preserving the old build", true, false},
      {"programs lost after a finished switch-over", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_.Join("opt"));
    auto handler = std::make_shared<FakeHandler>();
    ctx_.containerHandler = handler;
    config_.Env = {"A=1"};
    writeBuild("opt/oci/rootfs", "opt/bin", "2.5.0");
    dir_.Write("opt/oci/config.json", R"({"process":{"env":["QV_IMAGE_DIGEST=)" + kDigest + R"("]}})");
    dir_.Write("sysd/quvenor.service", "[Unit]\n");
    dir_.Write("etc-qvn/config.json", "{}");
    // What the switch-over from 2.4.0 kept.
    writeBuild("opt/oci/rootfs-2.4.0.ocimon.2rm", "opt/oci/rootfs-2.4.0.ocimon.2rm/qvbin", "2.4.0");
    dir_.Write("opt/oci/rootfs-2.4.0.ocimon.2rm/qvconf/config.json", "{}");
    if (row.killed) {
      ASSERT_FALSE(WriteSwitchJournal(SwitchJournalPath(dir_.Join("opt")),
                                      {"rootfs-2.5.0.ocimon.2rm", "2.5.0", "2.6.0", true, true, false}));
      std::filesystem::rename(dir_.Join("opt/oci/rootfs"), dir_.Join("opt/oci/rootfs-2.5.0.ocimon.2rm"));
      std::filesystem::rename(dir_.Join("opt/bin"), dir_.Join("opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin"));
    } else {
      std::filesystem::remove_all(dir_.Join("opt/bin"));
    }
    // The older directory moved last: the most recent one is not the clue.
    std::filesystem::rename(dir_.Join("opt/oci/rootfs-2.4.0.ocimon.2rm"), dir_.Join("opt/oci/moved"));
    std::filesystem::rename(dir_.Join("opt/oci/moved"), dir_.Join("opt/oci/rootfs-2.4.0.ocimon.2rm"));

    auto [st, err] = installQvFromOciImage(ctx_, "quvenor/qv:2.6.0", &config_);
    EXPECT_EQ(st.needInstall, row.reinstall);
    EXPECT_EQ(testing::ReadFile(dir_.Join("opt/oci/rootfs/.qv_version")), "2.5.0\n");
    EXPECT_EQ(testing::ReadFile(dir_.Join("opt/oci/rootfs-2.4.0.ocimon.2rm/.qv_version")), "2.4.0\n");
    EXPECT_TRUE(std::filesystem::exists(dir_.Join("opt/oci/rootfs-2.4.0.ocimon.2rm/qvbin/qv-runc")));
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("opt/oci/switch-over.json")));
    if (row.killed) {
      EXPECT_FALSE(err) << err.err;
      EXPECT_EQ(testing::ReadFile(dir_.Join("opt/bin/qvctl")), "2.5.0");
      EXPECT_FALSE(std::filesystem::exists(dir_.Join("opt/oci/rootfs-2.5.0.ocimon.2rm")));
    } else {
      EXPECT_EQ(handler->runs.size(), 1u);  // the new build was unpacked
    }
  }
}

}  // namespace
}  // namespace qv::monitor
