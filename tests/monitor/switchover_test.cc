// Switching a staged build into place, with rollback, on a product directory
// of the test's own; the host is the test process itself.
#include "monitor/switchover.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "monitor/process.h"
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
    SetLocalPathsForTest({opt_, dir_.Join("etc-qvn"), dir_.Join("sysd")});
    Process& p = GlobalProcess();
    saved_ = p.extlOptQvnDir;
    p.extlOptQvnDir = opt_;
    p.hostExecutor = NewHostExec("/proc/self/ns").value;
    // The installed build 2.5.0 and a staged 2.6.0.
    dir_.Write("opt/oci/rootfs/.qv_version", "2.5.0\n");
    dir_.Write("opt/oci/rootfs/usr/local/bin/qv", "old qv");
    dir_.Write("opt/bin/qv-runc", "#!/bin/sh\necho old\n", 0755);
    dir_.Write("opt/oci/inst-staging/oci/rootfs/.qv_version", "2.6.0\n");
    dir_.Write("opt/oci/inst-staging/oci/rootfs/usr/local/bin/qv", "new qv");
    dir_.Write("opt/oci/inst-staging/bin/qv-runc", kInstaller, 0755);
  }
  void TearDown() override {
    SetLocalPathsForTest({});
    GlobalProcess().extlOptQvnDir = saved_;
    GlobalProcess().hostExecutor.reset();
  }
  std::string Read(const std::string& rel) { return testing::ReadFile(dir_.Join(rel)); }

  testing::TempDir dir_;
  std::string opt_, saved_;
};

TEST_F(SwitchOver, StagedBuildReplacesTheOldOneWhichIsKept) {
  testing::LogCapture cap;
  Error err = switchOciInstall({"-v", "/a:/b", "-e", "X=1"});
  ASSERT_FALSE(err) << err << cap.Text();
  EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "new qv");
  EXPECT_EQ(Read("opt/oci/rootfs-2.5.0.ocimon.2rm/usr/local/bin/qv"), "old qv");
  EXPECT_EQ(Read("opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin/qv-runc"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(dir_.Join("opt/oci/inst-staging")));
  EXPECT_EQ(Read("opt/installer-args"), "install -oci " + opt_ + "/oci -v /a:/b -e X=1\n");
  EXPECT_TRUE(cap.Contains("New build installed - reconfiguring ..."));
}

TEST_F(SwitchOver, FailedInstallerRollsBackByteForByte) {
  dir_.Write("opt/fail", "");
  testing::LogCapture cap;
  Error err = switchOciInstall({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Could not run `qv-runc install`: bad option: exit status 1");
  EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "old qv");
  EXPECT_EQ(Read("opt/oci/rootfs/.qv_version"), "2.5.0\n");
  EXPECT_EQ(Read("opt/bin/qv-runc"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(dir_.Join("opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin")));
  EXPECT_TRUE(cap.Contains("ROLLBACK: Rollback completed with 0 errors"));
}

TEST_F(SwitchOver, MissingStagedProgramsAbortBeforeAnythingChanges) {
  fs::remove_all(dir_.Join("opt/oci/inst-staging/bin"));
  Error err = switchOciInstall({});
  EXPECT_EQ(err.message(), "install aborted: missing " + opt_ + "/oci/inst-staging/bin");
  EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "old qv");
  EXPECT_TRUE(fs::exists(dir_.Join("opt/oci/inst-staging/oci/rootfs")));
}

TEST_F(SwitchOver, FirstInstallAndLeftoverRollbackDirectory) {
  fs::remove_all(dir_.Join("opt/oci/rootfs"));
  fs::remove_all(dir_.Join("opt/bin"));
  dir_.Write("opt/oci/rootfs-1.0.0.ocimon.2rm/stale", "x");
  testing::LogCapture cap;
  ASSERT_FALSE(switchOciInstall({}));
  EXPECT_TRUE(cap.Contains("Directory " + opt_ + "/oci/rootfs-1.0.0.ocimon.2rm not empty (purging now)"));
  EXPECT_FALSE(fs::exists(dir_.Join("opt/oci/rootfs-1.0.0.ocimon.2rm")));
  EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "new qv");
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
