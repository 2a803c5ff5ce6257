// The installation checks of the OCI image install: missing files, digests,
// the installer's markers and messages, the version file.
#include "monitor/ociinstall.h"

#include <gtest/gtest.h>

#include "common/gofmt.h"
#include "monitor/process.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

// A product directory of a test's own, seen as /opt/qvn, /etc/qvn and
// /etc/systemd/system.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override { SetLocalPathsForTest({dir_.Join("opt"), dir_.Join("etc-qvn"), dir_.Join("sysd")}); }
  void TearDown() override { SetLocalPathsForTest({}); }
  void Complete() {
    for (const char* f : {"opt/bin/qvctl", "opt/bin/qv-runc", "opt/bin/runc", "opt/oci/rootfs/.qv_version",
                          "opt/oci/rootfs/usr/local/bin/qv", "opt/oci/rootfs/usr/local/bin/qvexec",
                          "opt/oci/rootfs/usr/local/bin/qv-storage", "opt/oci/config.json", "sysd/quvenor.service"}) {
      dir_.Write(f, "x");
    }
  }
  testing::TempDir dir_;
};

TEST_F(Installation, MissingFilesDecideInstallOrRestart) {
  {
    testing::LogCapture cap;
    installStatus st;
    st.checkMissingFiles();
    EXPECT_TRUE(st.needInstall);
    EXPECT_TRUE(st.needRestart);  // the unit and the configuration are missing too
    EXPECT_TRUE(cap.Contains("Detected initial install"));
  }
  Complete();
  {
    installStatus st;
    st.checkMissingFiles();
    EXPECT_FALSE(st.needInstall || st.needRestart);
  }
  std::filesystem::remove(dir_.Join("opt/oci/config.json"));
  {
    testing::LogCapture cap;
    installStatus st;
    st.checkMissingFiles();
    EXPECT_FALSE(st.needInstall);
    EXPECT_TRUE(st.needRestart);
    EXPECT_TRUE(cap.Contains("Found missing file(s) in the installation -- quvenor restart pending"));
    EXPECT_TRUE(cap.Contains("missing=\"[" + dir_.Join("opt/oci/config.json") + "]\""));
  }
  std::filesystem::remove(dir_.Join("opt/bin/runc"));
  {
    testing::LogCapture cap;
    installStatus st;
    st.checkMissingFiles();
    EXPECT_TRUE(st.needInstall && st.needRestart);
    EXPECT_TRUE(cap.Contains("quvenor reinstall pending"));
  }
}

TEST_F(Installation, InstalledDigestFromTheOciConfiguration) {
  EXPECT_EQ(getCurrentImageDigest(), "");
  dir_.Write("opt/oci/config.json", R"({"process":{"env":["A=1","QV_IMAGE_DIGEST=)" + kDigest + R"("]}})");
  EXPECT_EQ(getCurrentImageDigest(), kDigest);
  testing::LogCapture cap;
  dir_.Write("opt/oci/config.json", R"({"process":{"env":["QV_IMAGE_DIGEST=sha256:short"]}})");
  EXPECT_EQ(getCurrentImageDigest(), "");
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
    installStatus st;
    st.checkImageDigests(c.installed, c.requested);
    EXPECT_EQ(st.needInstall, c.install) << c.installed;
  }
  installStatus pending;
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
  EXPECT_EQ(installerMessage("a\ntime=\"t\" level=error msg=\"\\nbad option\\n\"\n\n"), "bad option");
  EXPECT_EQ(installerMessage("plain failure\n"), "unknown error -- please see logs");
  EXPECT_EQ(installerMessage(""), "unknown error -- please see logs");
  EXPECT_EQ(installerMessage("msg=\"a\\nb\""), "a\\nb");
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

}  // namespace
}  // namespace qv::monitor
