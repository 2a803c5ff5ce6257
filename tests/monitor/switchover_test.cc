// Switching a staged build into place, with rollback, on a product directory
// of the test's own; the host is the test process itself.
#include "monitor/switchover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/metrics.h"
#include "monitor/context.h"
#include "service/base.h"
#include "service/fakehost.h"
#include "service/qv-oci.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

namespace fs = std::filesystem;

// The new build's installer records its arguments, or fails like the real
// one when asked to.
const char* kInstaller = R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
echo "$@" > "$here/../installer-args"
if [ -e "$here/../fail" ]; then
  echo "preparing"
  printf '%s\n' 'time="now" level=error msg="bad option\n"'
  exit 1
fi
echo "SPEC UPDATED x"
)SH";

class SwitchOver : public ::testing::Test {
 protected:
  void SetUp() override {
    opt_ = dir_.Join("opt");
    ctx_.paths = {opt_, dir_.Join("etc-qvn"), dir_.Join("sysd")};
    ctx_.extlOptQvnDir = opt_;
    ctx_.hostExecutor = NewHostExec("/proc/self/ns").value;
    WriteBuilds();
  }
  // The installed build 2.5.0 and a staged 2.6.0, afresh.
  void WriteBuilds() {
    fs::remove_all(opt_);
    dir_.Write("opt/oci/rootfs/.qv_version", "2.5.0\n");
    dir_.Write("opt/oci/rootfs/usr/local/bin/qv", "old qv");
    dir_.Write("opt/bin/qv-runc", "#!/bin/sh\necho old\n", 0755);
    dir_.Write("opt/oci/inst-staging/oci/rootfs/.qv_version", "2.6.0\n");
    dir_.Write("opt/oci/inst-staging/oci/rootfs/usr/local/bin/qv", "new qv");
    dir_.Write("opt/oci/inst-staging/bin/qv-runc", kInstaller, 0755);
  }
  void TearDown() override { service::SetSleepFuncForTest({}); }
  std::string Read(const std::string& rel) { return testing::ReadFile(dir_.Join(rel)); }
  bool Exists(const std::string& rel) { return fs::exists(dir_.Join(rel)); }
  // The moves of a switch-over up to and including the n-th, as a run killed
  // right after it leaves them.
  void MovesDone(int n) {
    const char* moves[][2] = {{"opt/oci/rootfs", "opt/oci/rootfs-2.5.0.ocimon.2rm"},
                              {"opt/bin", "opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin"},
                              {"opt/oci/inst-staging/oci/rootfs", "opt/oci/rootfs"},
                              {"opt/oci/inst-staging/bin", "opt/bin"}};
    for (int i = 0; i < n; ++i) fs::rename(dir_.Join(moves[i][0]), dir_.Join(moves[i][1]));
  }
  void ExpectOldBuildInPlace() {
    EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "old qv");
    EXPECT_EQ(Read("opt/bin/qv-runc"), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(Exists("opt/oci/rootfs/qvbin"));
  }

  testing::TempDir dir_;
  std::string opt_;
  InstallContext ctx_;
};

TEST_F(SwitchOver, StagedBuildReplacesTheOldOneWhichIsKept) {
  testing::LogCapture cap;
  Error err = switchOciInstall(ctx_, {"-v", "/a:/b", "-e", "X=1"});
  ASSERT_FALSE(err) << err << cap.Text();
  EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "new qv");
  EXPECT_EQ(Read("opt/oci/rootfs-2.5.0.ocimon.2rm/usr/local/bin/qv"), "old qv");
  EXPECT_EQ(Read("opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin/qv-runc"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(dir_.Join("opt/oci/inst-staging")));
  EXPECT_EQ(Read("opt/installer-args"), "install -oci " + opt_ + "/oci -v /a:/b -e X=1\n");
  EXPECT_TRUE(cap.Contains("New build installed - reconfiguring ..."));
}

TEST_F(SwitchOver, FailedInstallerRollsBackByteForByte) {
  metrics::ResetForTest();
  dir_.Write("opt/fail", "");
  testing::LogCapture cap;
  Error err = switchOciInstall(ctx_, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Could not run `qv-runc install`: bad option: exit status 1");
  EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "old qv");
  EXPECT_EQ(Read("opt/oci/rootfs/.qv_version"), "2.5.0\n");
  EXPECT_EQ(Read("opt/bin/qv-runc"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(dir_.Join("opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin")));
  EXPECT_TRUE(cap.Contains("ROLLBACK: Rollback completed with 0 errors"));
  std::string scrape = metrics::Serialize().value;
  EXPECT_NE(scrape.find("\nqv_oci_mon_rollbacks_total{result=\"success\"} 1\n"), std::string::npos) << scrape;
}

TEST_F(SwitchOver, MissingStagedProgramsAbortBeforeAnythingChanges) {
  fs::remove_all(dir_.Join("opt/oci/inst-staging/bin"));
  Error err = switchOciInstall(ctx_, {});
  EXPECT_EQ(err.message(), "install aborted: missing " + opt_ + "/oci/inst-staging/bin");
  EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "old qv");
  EXPECT_TRUE(fs::exists(dir_.Join("opt/oci/inst-staging/oci/rootfs")));
}

TEST_F(SwitchOver, FirstInstallAndLeftoverRollbackDirectory) {
  fs::remove_all(dir_.Join("opt/oci/rootfs"));
  fs::remove_all(dir_.Join("opt/bin"));
  dir_.Write("opt/oci/rootfs-1.0.0.ocimon.2rm/stale", "x");
  testing::LogCapture cap;
  ASSERT_FALSE(switchOciInstall(ctx_, {}));
  EXPECT_TRUE(cap.Contains("Directory " + opt_ + "/oci/rootfs-1.0.0.ocimon.2rm not empty (purging now)"));
  EXPECT_FALSE(fs::exists(dir_.Join("opt/oci/rootfs-1.0.0.ocimon.2rm")));
  EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "new qv");
}

TEST_F(SwitchOver, ExistingParentsKeepTheirModes) {
  fs::permissions(opt_, fs::perms(0750));
  fs::permissions(dir_.Join("opt/oci"), fs::perms(0700));
  fs::permissions(dir_.Join("opt/oci/rootfs"), fs::perms(0700));
  ASSERT_FALSE(switchOciInstall(ctx_, {}));
  for (auto [rel, mode] :
       {std::pair<const char*, unsigned>{"opt", 0750}, {"opt/oci", 0700}, {"opt/oci/rootfs-2.5.0.ocimon.2rm", 0700}}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Join(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  }
}

TEST_F(SwitchOver, RollbackUndoesOnlyTheMovesItMade) {
  // The programs alone are preserved: the rollback directory is only their
  // parent and must not come back as the rootfs.
  fs::remove_all(dir_.Join("opt/oci/rootfs"));
  dir_.Write("opt/fail", "");
  testing::LogCapture cap;
  ASSERT_TRUE(switchOciInstall(ctx_, {}));
  EXPECT_FALSE(Exists("opt/oci/rootfs"));
  EXPECT_EQ(Read("opt/bin/qv-runc"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(Read("opt/oci/inst-staging/oci/rootfs/usr/local/bin/qv"), "new qv");
  EXPECT_FALSE(Exists("opt/oci/rootfs-1.0.0.ocimon.2rm"));
  EXPECT_TRUE(cap.Contains("ROLLBACK: Rollback completed with 0 errors"));
}

// A run killed after preserving the rootfs, then a start whose installer
// fails: the old build ends in place, also when its version is unreadable
// (its rollback directory then has the name a fresh switch-over purges).
TEST_F(SwitchOver, BuildOfAKilledRunSurvivesAFailingInstall) {
  for (bool versioned : {true, false}) {
    SCOPED_TRACE(versioned);
    WriteBuilds();
    const std::string keptAs = versioned ? "opt/oci/rootfs-2.5.0.ocimon.2rm" : "opt/oci/rootfs-1.0.0.ocimon.2rm";
    if (!versioned) fs::remove(dir_.Join("opt/oci/rootfs/.qv_version"));
    fs::rename(dir_.Join("opt/oci/rootfs"), dir_.Join(keptAs));
    dir_.Write("opt/fail", "");
    ASSERT_TRUE(switchOciInstall(ctx_, {}));
    ExpectOldBuildInPlace();
    EXPECT_FALSE(Exists(keptAs));
  }
}

TEST_F(SwitchOver, RecoveryRestoresTheBuildOfARunKilledBetweenMoves) {
  struct {
    int movesDone;
    bool restaged;          // a later start staged the new build again
    const char* newRootfs;  // where the new rootfs ends, if it was in place
  } rows[] = {
      {0, false, nullptr},
      {1, false, nullptr},
      {2, false, nullptr},
      {3, false, "opt/oci/inst-staging/oci/rootfs"},
      {3, true, "opt/oci/inst-staging/oci/rootfs.interrupted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.movesDone << (row.restaged ? " restaged" : ""));
    WriteBuilds();
    MovesDone(row.movesDone);
    if (row.restaged) dir_.Write("opt/oci/inst-staging/oci/rootfs/.qv_version", "2.6.0\n");
    ASSERT_FALSE(recoverInterruptedSwitchOver(ctx_.paths));
    ExpectOldBuildInPlace();
    EXPECT_FALSE(Exists("opt/oci/rootfs-2.5.0.ocimon.2rm"));
    if (row.newRootfs) {
      EXPECT_EQ(Read(std::string(row.newRootfs) + "/usr/local/bin/qv"), "new qv");
    }
  }
}

TEST_F(SwitchOver, RollbackStartsTheServiceAgainWhenItWasActive) {
  for (bool active : {true, false}) {
    SCOPED_TRACE(active);
    WriteBuilds();
    testing::FakeHost host("systemd");
    host.Set("units/quvenor/load", "loaded\n");
    host.Set("units/quvenor/active", active ? "active\n" : "inactive\n");
    service::SetSleepFuncForTest([](std::chrono::nanoseconds) {});
    auto [ctl, err] = service::NewQvOciServiceCtl("quvenor", service::kTypeNsSysd, "", NewHostExec(host.NsDir()).value);
    ASSERT_FALSE(err) << err;
    ctx_.qvServiceCtl = std::move(ctl);
    dir_.Write("opt/fail", "");
    host.ClearCalls();
    Error failed = switchOciInstall(ctx_, {});
    EXPECT_EQ(failed.message(), "Could not run `qv-runc install`: bad option: exit status 1");
    std::string calls = host.Calls();
    size_t stop = calls.find("systemctl stop quvenor");
    ASSERT_NE(stop, std::string::npos) << calls;
    EXPECT_EQ(calls.find("systemctl start quvenor", stop) != std::string::npos, active) << calls;
    ExpectOldBuildInPlace();
  }
}

TEST(SwitchOverNames, VersionWordNeverLeavesTheDirectory) {
  EXPECT_EQ(SafeVersionWord("2.10.1"), "2.10.1");
  EXPECT_EQ(SafeVersionWord("2.5.0-rc_1"), "2.5.0-rc_1");
  EXPECT_EQ(SafeVersionWord("../../etc"), "1.0.0");
  EXPECT_EQ(SafeVersionWord("a b"), "1.0.0");
  EXPECT_EQ(SafeVersionWord(".."), "1.0.0");
}

}  // namespace
}  // namespace qv::monitor
