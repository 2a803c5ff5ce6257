// Switching a staged build into place, with rollback, on a product directory
// of the test's own; the host is the test process itself.
#include "monitor/switchover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/metrics.h"
#include "monitor/context.h"
#include "monitor/switchjournal.h"
#include "service/base.h"
#include "service/fakehost.h"
#include "service/qv-oci.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

namespace fs = std::filesystem;

// The new build's installer records its arguments and the journal it finds,
// writes the new configuration (and unit file, when told where) and then
// fails like the real one when asked to.
const char* kInstaller = R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
echo "$@" > "$here/../installer-args"
cp "$here/../oci/switch-over.json" "$here/../journal-seen" 2>/dev/null
echo "new config" > "$here/../oci/config.json"
if [ -e "$here/../unit-path" ]; then echo "new unit" > "$(cat "$here/../unit-path")"; fi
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
    ctx_.hostExecutor = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
    WriteBuilds();
  }
  // The installed build 2.5.0 and a staged 2.6.0, afresh.
  void WriteBuilds() {
    fs::remove_all(opt_);
    dir_.Write("opt/oci/rootfs/.qv_version", "2.5.0\n");
    dir_.Write("opt/oci/rootfs/usr/local/bin/qv", "old qv");
    dir_.Write("opt/bin/qv-runc", "#!/bin/sh\necho old\n", 0755);
    dir_.Write("opt/oci/config.json", "old config");
    dir_.Write("opt/oci/inst-staging/oci/rootfs/.qv_version", "2.6.0\n");
    dir_.Write("opt/oci/inst-staging/oci/rootfs/usr/local/bin/qv", "new qv");
    dir_.Write("opt/oci/inst-staging/bin/qv-runc", kInstaller, 0755);
  }
  std::string Read(const std::string& rel) { return testing::ReadFile(dir_.Join(rel)); }
  bool Exists(const std::string& rel) { return fs::exists(dir_.Join(rel)); }
  // The steps of a switch-over up to and including the n-th, as a run killed
  // right after it leaves them: its journal, the four moves with the copy of
  // the configuration after the preserving two, the final installer's new
  // configuration.
  void KilledAfter(int n, bool meantToRun = true) {
    ASSERT_FALSE(WriteSwitchJournal(SwitchJournalPath(opt_),
                                    {"rootfs-2.5.0.ocimon.2rm", "2.5.0", "2.6.0", true, true, meantToRun}));
    const char* moves[][2] = {{"opt/oci/rootfs", "opt/oci/rootfs-2.5.0.ocimon.2rm"},
                              {"opt/bin", "opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin"},
                              {nullptr, nullptr},
                              {"opt/oci/inst-staging/oci/rootfs", "opt/oci/rootfs"},
                              {"opt/oci/inst-staging/bin", "opt/bin"},
                              {nullptr, nullptr}};
    for (int i = 0; i < n; ++i) {
      if (i == 2) {
        dir_.Write("opt/oci/rootfs-2.5.0.ocimon.2rm/qvconf/config.json", Read("opt/oci/config.json"));
      } else if (i == 5) {
        dir_.Write("opt/oci/config.json", "new config");
      } else {
        fs::rename(dir_.Join(moves[i][0]), dir_.Join(moves[i][1]));
      }
    }
  }
  // The first n moves of a monitor that kept no journal.
  void OldMonitorKilledAfter(int n) {
    const char* moves[][2] = {{"opt/oci/rootfs", "opt/oci/rootfs-2.5.0.ocimon.2rm"},
                              {"opt/bin", "opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin"},
                              {"opt/oci/inst-staging/oci/rootfs", "opt/oci/rootfs"}};
    for (int i = 0; i < n; ++i) fs::rename(dir_.Join(moves[i][0]), dir_.Join(moves[i][1]));
  }
  void ExpectOldBuildInPlace() {
    EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "old qv");
    EXPECT_EQ(Read("opt/bin/qv-runc"), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(Exists("opt/oci/rootfs/qvbin"));
    EXPECT_FALSE(Exists("opt/oci/rootfs/qvconf"));
  }
  // A controller of the fake host's "quvenor", whose waits take no time.
  void UseHost(const testing::FakeHost& host) {
    ctx_.svcOptions.clock.sleep = [](std::chrono::nanoseconds) {};
    auto [ctl, err] =
        service::NewQvOciServiceCtl("quvenor", service::kTypeNsSysd, "",
                                    NewHostExec(host.NsDir(), ReadProcessEnvironment()).value, ctx_.svcOptions);
    ASSERT_FALSE(err) << err;
    ctx_.qvServiceCtl = std::move(ctl);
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
  // The journal was there while the installer ran, and is gone after.
  auto [seen, err2] = ParseSwitchJournal(Read("opt/journal-seen"));
  ASSERT_FALSE(err2) << err2;
  EXPECT_EQ(seen, (SwitchJournal{"rootfs-2.5.0.ocimon.2rm", "2.5.0", "2.6.0", true, true, false}));
  EXPECT_FALSE(Exists("opt/oci/switch-over.json"));
  EXPECT_EQ(Read("opt/oci/rootfs-2.5.0.ocimon.2rm/qvconf/config.json"), "old config");
}

TEST_F(SwitchOver, FailedInstallerRollsBackByteForByte) {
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
  std::string scrape = ctx_.metrics->Serialize().value;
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

TEST_F(SwitchOver, RecoveryFollowsTheJournalOfARunKilledAtAnyStep) {
  struct {
    int stepsDone;
    bool restaged;          // a later start staged the new build again
    const char* newRootfs;  // where the new rootfs ends, if it was in place
    const char* newBin;     // where the new programs end, if they were in place
  } rows[] = {
      {0, false, nullptr, nullptr},
      {1, false, nullptr, nullptr},
      {2, false, nullptr, nullptr},
      {3, false, nullptr, nullptr},
      {4, false, "opt/oci/inst-staging/oci/rootfs", nullptr},
      {5, false, "opt/oci/inst-staging/oci/rootfs", "opt/oci/inst-staging/bin"},
      {6, false, "opt/oci/inst-staging/oci/rootfs", "opt/oci/inst-staging/bin"},
      {6, true, "opt/oci/inst-staging/oci/rootfs.interrupted", "opt/oci/inst-staging/bin.interrupted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.stepsDone << (row.restaged ? " restaged" : ""));
    WriteBuilds();
    KilledAfter(row.stepsDone);
    if (row.restaged) {
      dir_.Write("opt/oci/inst-staging/oci/rootfs/.qv_version", "2.6.0\n");
      dir_.Write("opt/oci/inst-staging/bin/qv-runc", "staged again");
    }
    ASSERT_FALSE(RecoverInterruptedSwitchOver(ctx_));
    ExpectOldBuildInPlace();
    EXPECT_EQ(Read("opt/oci/config.json"), "old config");
    EXPECT_FALSE(Exists("opt/oci/rootfs-2.5.0.ocimon.2rm"));
    EXPECT_FALSE(Exists("opt/oci/switch-over.json"));
    if (row.newRootfs) {
      EXPECT_EQ(Read(std::string(row.newRootfs) + "/usr/local/bin/qv"), "new qv");
    }
    if (row.newBin) {
      EXPECT_EQ(Read(std::string(row.newBin) + "/qv-runc"), kInstaller);
    }
    // Done: a second start finds nothing to do.
    ASSERT_FALSE(RecoverInterruptedSwitchOver(ctx_));
    ExpectOldBuildInPlace();
  }
}

// A successful switch-over keeps its rollback directory; losing programs or
// rootfs later is a reinstall, never a recovery of that older build.
TEST_F(SwitchOver, WithoutAJournalAFinishedSwitchOversBuildIsNeverRecovered) {
  for (auto lost :
       std::vector<std::vector<const char*>>{{"opt/bin"}, {"opt/oci/rootfs"}, {"opt/bin", "opt/oci/rootfs"}}) {
    SCOPED_TRACE(lost.size() == 2 ? "both" : lost[0]);
    WriteBuilds();
    ASSERT_FALSE(switchOciInstall(ctx_, {}));
    for (const char* rel : lost) fs::remove_all(dir_.Join(rel));
    ASSERT_FALSE(RecoverInterruptedSwitchOver(ctx_));
    EXPECT_EQ(Read("opt/oci/rootfs-2.5.0.ocimon.2rm/usr/local/bin/qv"), "old qv");
    EXPECT_TRUE(Exists("opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin/qv-runc"));
    if (Exists("opt/oci/rootfs")) {
      EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "new qv");
    }
    if (Exists("opt/bin")) {
      EXPECT_EQ(Read("opt/bin/qv-runc"), kInstaller);
    }
  }
}

// A node left by a monitor that kept no journal is recovered only when its
// rootfs is missing.
TEST_F(SwitchOver, NodeOfAMonitorWithoutJournalIsRecoveredOnlyWithoutItsRootfs) {
  struct {
    int movesDone;
    bool recovered;
  } rows[] = {{1, true}, {2, true}, {3, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.movesDone);
    WriteBuilds();
    OldMonitorKilledAfter(row.movesDone);
    ASSERT_FALSE(RecoverInterruptedSwitchOver(ctx_));
    if (row.recovered) {
      ExpectOldBuildInPlace();
    } else {
      EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "new qv");
      EXPECT_FALSE(Exists("opt/bin"));
      EXPECT_TRUE(Exists("opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin"));
    }
  }
}

// A damaged journal names no directory to trust: a clear error in the log,
// the journal set aside, and the node taken as one without a journal.
TEST_F(SwitchOver, CorruptJournalIsSetAsideAndRecoversNothingWrong) {
  for (const char* text : {"", "{\"rollbackDir\":\"rootfs-2.5.0.oci",
                           R"({"rollbackDir":"../../etc","fromVersion":"",)"
                           R"("toVersion":"","oldRootfs":true,"oldPrograms":true,)"
                           R"("serviceMeantToRun":true})"}) {
    SCOPED_TRACE(text);
    WriteBuilds();
    KilledAfter(4);  // rootfs new, programs missing: no rule without a journal restores this
    dir_.Write("opt/oci/switch-over.json", text);
    testing::LogCapture cap;
    ASSERT_FALSE(RecoverInterruptedSwitchOver(ctx_));
    EXPECT_TRUE(cap.Contains("the switch-over journal is corrupt")) << cap.Text();
    EXPECT_FALSE(Exists("opt/oci/switch-over.json"));
    EXPECT_EQ(Read("opt/oci/switch-over.json.corrupt"), text);
    EXPECT_EQ(Read("opt/oci/rootfs/usr/local/bin/qv"), "new qv");
    EXPECT_TRUE(Exists("opt/oci/rootfs-2.5.0.ocimon.2rm/qvbin"));
  }
}

// A run killed mid-way stopped the service; after the next start's own
// rollback the old build runs when the service is meant to: the journal says
// so, or the unit is enabled and no label asks to stop or disable it.
TEST_F(SwitchOver, RestoredBuildRunsWhenTheServiceIsMeantTo) {
  ctx_.settings.schedulerName = "kubernetes";
  struct {
    const char* name;
    bool journalSaysRun;
    bool enabled;
    const char* label;
    bool runs;
  } rows[] = {
      {"journal says run", true, false, nullptr, true},
      {"enabled unit", false, true, nullptr, true},
      {"enabled unit, label stop", false, true, "stop", false},
      {"enabled unit, label disable", false, true, "disable", false},
      {"unit not enabled", false, false, nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteBuilds();
    fs::remove_all(dir_.Join("sysd"));
    dir_.Write("sysd/quvenor.service", "[Unit]\n");
    if (row.enabled) {
      fs::create_directories(dir_.Join("sysd/multi-user.target.wants"));
      fs::create_symlink("/etc/systemd/system/quvenor.service",
                         dir_.Join("sysd/multi-user.target.wants/quvenor.service"));
    }
    ctx_.SetInstallNode(nlohmann::json{
        {"metadata", {{"labels", row.label ? nlohmann::json{{"qv/service", row.label}} : nlohmann::json::object()}}}});
    testing::FakeHost host("systemd");
    host.Set("units/quvenor/load", "loaded\n");
    host.Set("units/quvenor/active", "inactive\n");  // the killed run's stop
    UseHost(host);
    KilledAfter(2, row.journalSaysRun);
    dir_.Write("opt/fail", "");
    host.ClearCalls();
    ASSERT_FALSE(RecoverInterruptedSwitchOver(ctx_));
    EXPECT_TRUE(switchOciInstall(ctx_, {}));
    ExpectOldBuildInPlace();
    const std::string calls = host.Calls();
    const size_t stop = calls.rfind("systemctl stop quvenor");
    const size_t start = calls.rfind("systemctl start quvenor");
    ASSERT_NE(stop, std::string::npos) << calls;
    EXPECT_EQ(start != std::string::npos && start > stop, row.runs) << calls;
  }
}

// The final installer wrote the new configuration and unit file, then
// failed: the rollback puts back the old build's, or removes them when it
// had none.
TEST_F(SwitchOver, RollbackPutsBackTheConfigurationAndUnitFile) {
  for (bool hadConfig : {true, false}) {
    SCOPED_TRACE(hadConfig);
    WriteBuilds();
    if (!hadConfig) fs::remove(dir_.Join("opt/oci/config.json"));
    dir_.Write("sysd/quvenor.service", "old unit");
    dir_.Write("opt/unit-path", dir_.Join("sysd/quvenor.service"));
    testing::FakeHost host("systemd");
    host.Set("units/quvenor/load", "loaded\n");
    UseHost(host);
    dir_.Write("opt/fail", "");
    host.ClearCalls();
    ASSERT_TRUE(switchOciInstall(ctx_, {}));
    ExpectOldBuildInPlace();
    if (hadConfig) {
      EXPECT_EQ(Read("opt/oci/config.json"), "old config");
    } else {
      EXPECT_FALSE(Exists("opt/oci/config.json"));
    }
    EXPECT_EQ(Read("sysd/quvenor.service"), "old unit");
    EXPECT_FALSE(Exists("opt/oci/switch-over.json"));
    // The init system reads the restored unit again.
    const std::string calls = host.Calls();
    EXPECT_NE(calls.find("systemctl daemon-reload", calls.rfind("systemctl stop quvenor")), std::string::npos) << calls;
  }
}

// A move onto a path that is still there (a removal before it failed part-way)
// fails instead of nesting one tree in the other.
TEST_F(SwitchOver, MoveNeverNestsATreeInAnother) {
  struct {
    const char* name;
    const char* destContent;  // a file in the destination directory, or none
    bool destDir;
    bool moves;
  } rows[] = {
      {"destination absent", nullptr, false, true},
      {"destination empty", nullptr, true, true},
      {"destination left over", "left", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_.Join("mv"));
    dir_.Write("mv/src/f", "moved");
    if (row.destDir) fs::create_directories(dir_.Join("mv/dest"));
    if (row.destContent) dir_.Write("mv/dest/left", row.destContent);
    Error err = moveFileOrDir(dir_.Join("mv/src"), dir_.Join("mv/dest"));
    EXPECT_EQ(!err, row.moves) << err;
    EXPECT_FALSE(Exists("mv/dest/src"));
    EXPECT_EQ(Exists("mv/src"), !row.moves);
    if (row.moves) {
      EXPECT_EQ(Read("mv/dest/f"), "moved");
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
    ctx_.svcOptions.clock.sleep = [](std::chrono::nanoseconds) {};
    auto [ctl, err] =
        service::NewQvOciServiceCtl("quvenor", service::kTypeNsSysd, "",
                                    NewHostExec(host.NsDir(), ReadProcessEnvironment()).value, ctx_.svcOptions);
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
