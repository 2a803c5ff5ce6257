// A failed upgrade that was rolled back is remembered on the host, and later
// starts with the same target keep the restored build for a back-off instead
// of stopping the service again; a new target or the operator's word tries
// at once.
#include "monitor/upgraderetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/metrics.h"
#include "fake_handler.h"
#include "monitor/context.h"
#include "monitor/labels.h"
#include "monitor/ociinstall.h"
#include "monitor/switchover.h"
#include "monitor/upgradebudget.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays failed upgrades through in a temporary host tree, with a shell script as the installer and
// a fake container handler answering the pull. A switch-over that fails and is rolled back leaves
// a record on disk; a later start, or a node change carrying the retry label, reads that record
// and decides whether to unpack the new build. The tests see the decision in the handler's runs,
// the install status, the gate's hold reason and a metric. The remaining tests check the gate's
// back-off timer, the back-off arithmetic, the record's text and the settings by themselves.
const std::string kOld = "sha256:" + std::string(64, 'a');
// Messages shorten a digest to its first twelve hex digits, so this one shows up as
// sha256:bbbbbbbbbbbb.
const std::string kNew = "sha256:" + std::string(64, 'b');
const std::string kOther = "sha256:" + std::string(64, 'c');

// The installer of either build: leaves a mark that it ran, fails when told to.
const char* kQvRunc = R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
echo "$*" >> "$here/../ran"
if [ -e "$here/../fail" ]; then
  printf '%s\n' 'time="now" level=error msg="bad option\n"'
  exit 1
fi
echo "SPEC UNCHANGED x"
)SH";

// Keeps the whole host tree below dir_, so that each test starts from a complete installed build
// and no record of a failure.
class FailedUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt_ = dir_.Join("opt");
    ctx_.paths = {opt_, dir_.Join("etc-qvn"), dir_.Join("sysd")};
    ctx_.extlOptQvnDir = opt_;
    ctx_.hostExecutor = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
    ctx_.settings.disableRsyncMounts = true;
    ctx_.settings.args = {"/qv-oci-mon"};
    ctx_.alert = [this](int type, const std::string& message) { alerts_.emplace_back(type, message); };
    // The fixture and the context share one handler: tests set its answers and read its runs while
    // the install code uses it.
    handler_ = std::make_shared<FakeHandler>();
    ctx_.containerHandler = handler_;
    WriteInstalled();
  }
  // A whole 2.5.0 build of digest kOld.
  void WriteInstalled() {
    for (const char* f : {"opt/bin/qvctl", "opt/bin/runc", "opt/oci/rootfs/usr/local/bin/qv",
                          "opt/oci/rootfs/usr/local/bin/qvexec", "opt/oci/rootfs/usr/local/bin/qv-storage"}) {
      dir_.Write(f, "2.5.0");
    }
    dir_.Write("opt/oci/rootfs/.qv_version", "2.5.0\n");
    // The script finds its marks one level above its own directory. In opt/bin that is opt, so it
    // appends its arguments to opt/ran and fails if opt/fail exists; in staging the same lookup
    // would end in opt/oci/inst-staging, where no fail file lies.
    dir_.Write("opt/bin/qv-runc", kQvRunc, 0755);
    // The digest is spliced between two raw strings, which gives the entry
    // QV_IMAGE_DIGEST=sha256:aaa... in the process environment.
    dir_.Write("opt/oci/config.json", R"({"process":{"env":["QV_IMAGE_DIGEST=)" + kOld + R"("]}})");
    dir_.Write("sysd/quvenor.service", "[Unit]\n");
    dir_.Write("etc-qvn/config.json", "{}");
  }
  // The 2.6.0 build unpacked into staging, its installer failing.
  void StageFailingBuild() {
    // This is the version that the record of the failure names later.
    dir_.Write("opt/oci/inst-staging/oci/rootfs/.qv_version", "2.6.0\n");
    dir_.Write("opt/oci/inst-staging/oci/rootfs/usr/local/bin/qv", "2.6.0");
    dir_.Write("opt/oci/inst-staging/bin/qv-runc", kQvRunc, 0755);
    dir_.Write("opt/fail", "");  // seen by the installer once it is moved into place
  }
  // One start of the monitor up to the switch-over: the pull answers `digest`.
  InstallOutcome Start(const std::string& digest) {
    handler_->pullAnswer = {digest, {}};
    // Cleared so that the runs counted after a start belong to that start alone.
    handler_->runs.clear();
    // The configuration is passed by pointer, so its environment is set afresh and nothing carries
    // over from an earlier start.
    config_.Env = {"A=1"};
    return installQvFromOciImage(ctx_, "quvenor/qv:2.6.0", &config_);
  }
  // Gives nullopt when there is no record, which is not an error; a record that cannot be read
  // fails the test.
  std::optional<FailedUpgrade> Record() {
    auto [rec, err] = ReadFailedUpgrade(FailedUpgradePath(opt_));
    EXPECT_FALSE(err) << err;
    return rec;
  }
  bool Skipped() {
    auto [text, err] = ctx_.metrics->Serialize();
    EXPECT_FALSE(err) << err;
    // The newline in front keeps the match to a sample line, not a HELP or TYPE line, and the one
    // behind it rules out values such as 10.
    return text.find("\nqv_oci_mon_upgrade_skipped 1\n") != std::string::npos;
  }

  testing::TempDir dir_;
  std::string opt_;
  InstallContext ctx_;
  std::shared_ptr<FakeHandler> handler_;
  container::SimpleContainerConfig config_;
  std::vector<std::pair<int, std::string>> alerts_;
};

TEST_F(FailedUpgradeTest, RolledBackTargetIsRecordedAndTheNextStartKeepsTheRestoredBuild) {
  StageFailingBuild();
  testing::LogCapture cap;
  // The target's digest is taken from the QV_IMAGE_DIGEST argument and ends up in the record.
  Error err = switchOciInstall(ctx_, {"-e", "A=1", "-e", "QV_IMAGE_DIGEST=" + kNew});
  ASSERT_TRUE(err);
  EXPECT_EQ(testing::ReadFile(dir_.Join("opt/oci/rootfs/.qv_version")), "2.5.0\n");  // rolled back
  auto rec = Record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->digest, kNew);
  EXPECT_EQ(rec->version, "2.6.0");
  EXPECT_EQ(rec->failures, 1);

  // The restarted monitor: the same target is pulled and not unpacked, the
  // installed build is left as it is and nothing asks for a restart.
  fs::remove(dir_.Join("opt/ran"));
  auto [st, startErr] = Start(kNew);
  EXPECT_FALSE(startErr) << startErr.err;
  EXPECT_FALSE(st.needInstall);
  EXPECT_FALSE(st.needRestart);
  // The pull was answered, but no container was run to unpack the image.
  EXPECT_TRUE(handler_->runs.empty());
  EXPECT_FALSE(fs::exists(dir_.Join("opt/ran")));  // no installer ran
  EXPECT_EQ(testing::ReadFile(dir_.Join("opt/oci/config.json")),
            R"({"process":{"env":["QV_IMAGE_DIGEST=)" + kOld + R"("]}})");
  EXPECT_TRUE(cap.Contains("Upgrade held back: upgrade to sha256:bbbbbbbbbbbb (2.6.0) skipped after 1 failed"));
  // Stops the test here if no alert came, because back() on an empty vector is undefined.
  ASSERT_FALSE(alerts_.empty());
  EXPECT_EQ(alerts_.back().first, 115);
  EXPECT_TRUE(Skipped());
}

TEST_F(FailedUpgradeTest, RepeatedFailuresDoubleTheBackoffAndASuccessForgetsIt) {
  for (int n = 1; n <= 3; ++n) {
    // Staged anew in each round, since a switch-over moves the staged build into place.
    StageFailingBuild();
    ASSERT_TRUE(switchOciInstall(ctx_, {"-e", "QV_IMAGE_DIGEST=" + kNew}));
    ASSERT_TRUE(Record());
    // The same digest failing again raises the count: 1, 2, 3.
    EXPECT_EQ(Record()->failures, n);
  }
  // Another target starts the count afresh.
  StageFailingBuild();
  ASSERT_TRUE(switchOciInstall(ctx_, {"-e", "QV_IMAGE_DIGEST=" + kOther}));
  EXPECT_EQ(Record()->digest, kOther);
  EXPECT_EQ(Record()->failures, 1);
  // A switch-over that succeeds leaves no record behind.
  StageFailingBuild();
  // Without the fail mark the same script exits with 0, so the staged build installs.
  fs::remove(dir_.Join("opt/fail"));
  ASSERT_FALSE(switchOciInstall(ctx_, {"-e", "QV_IMAGE_DIGEST=" + kOther}));
  EXPECT_FALSE(Record());
}

TEST_F(FailedUpgradeTest, AFirstInstallThatFailsRestoresNothingAndRecordsNothing) {
  // Takes away the installed build, so a failure has nothing to roll back to; staging is then
  // created again in the empty tree.
  fs::remove_all(opt_);
  StageFailingBuild();
  ASSERT_TRUE(switchOciInstall(ctx_, {"-e", "QV_IMAGE_DIGEST=" + kNew}));
  EXPECT_FALSE(fs::exists(FailedUpgradePath(opt_)));
}

TEST_F(FailedUpgradeTest, WhatIsTriedAtOnce) {
  const auto now = std::chrono::system_clock::now();
  // Gives the Unix time in seconds that lies d before now, the form in which a record keeps its
  // failure time.
  auto ago = [&](std::chrono::seconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>((now - d).time_since_epoch()).count();
  };
  // One case per row: the record on disk, the digest pulled, whether the installed build is
  // damaged, and whether the upgrade must be skipped. The back-off starts at 10 minutes and
  // doubles, so one failure holds at 9 minutes but not at 11, and two failures still hold at 19.
  // Thirty failures would double far beyond 6 hours, but the limit applies and 6 hours and a
  // second is enough.
  struct Row {
    const char* name;
    std::optional<FailedUpgrade> record;
    std::string pulled;
    bool brokenBuild;
    bool skipped;
  } rows[] = {
      {"no record", std::nullopt, kNew, false, false},
      {"the failed target within its back-off", FailedUpgrade{kNew, "2.6.0", ago(9min), 1}, kNew, false, true},
      {"the failed target after its back-off", FailedUpgrade{kNew, "2.6.0", ago(11min), 1}, kNew, false, false},
      {"second failure: 20 minutes", FailedUpgrade{kNew, "2.6.0", ago(19min), 2}, kNew, false, true},
      {"many failures: at most 6 hours", FailedUpgrade{kNew, "2.6.0", ago(6h + 1s), 30}, kNew, false, false},
      {"a new target", FailedUpgrade{kNew, "2.6.0", ago(1min), 1}, kOther, false, false},
      {"a broken installed build", FailedUpgrade{kNew, "2.6.0", ago(1min), 1}, kNew, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new registry for each row, or the 1 set by a skipped row would still be read in the next.
    ctx_.metrics = metrics::NewRegistry();
    fs::remove_all(opt_);
    WriteInstalled();
    // One missing binary makes the build count as broken, and a broken build is replaced even
    // within the back-off.
    if (row.brokenBuild) fs::remove(dir_.Join("opt/bin/qvctl"));
    if (row.record) {
      ASSERT_FALSE(WriteFailedUpgrade(FailedUpgradePath(opt_), *row.record));
    }
    auto [st, err] = Start(row.pulled);
    // A single run is the unpacking of the new build; a skipped start has none.
    EXPECT_EQ(handler_->runs.size(), row.skipped ? 0u : 1u);  // the new build unpacked
    EXPECT_EQ(st.needInstall, !row.skipped);
    EXPECT_EQ(Skipped(), row.skipped);
  }
}

TEST_F(FailedUpgradeTest, TheRetryLabelTriesAtOnceAndTheGateReportsASkip) {
  const auto now = std::chrono::system_clock::now();
  const FailedUpgrade rec{kNew, "2.6.0",
                          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), 1};
  // With no lease client there is no slot to wait for, and the gate serves only to report the
  // skip.
  auto gate = std::make_shared<UpgradeGate>(nullptr, UpgradeBudgetOptions{});
  ctx_.upgradeGate = gate;
  ctx_.settings.schedulerName = "kubernetes";
  ctx_.SetWatchedNode({{"metadata", {{"name", "n1"}, {"labels", nlohmann::json::object()}}}});
  ASSERT_FALSE(WriteFailedUpgrade(FailedUpgradePath(opt_), rec));
  // The failure is recorded as of now, so nearly the whole 10 minutes remain and the node has no
  // label to cut them short.
  EXPECT_TRUE(CheckFailedUpgrade(ctx_, kNew).skip);
  EXPECT_NE(gate->HoldReason().find("upgrade to sha256:bbbbbbbbbbbb skipped after a failed attempt, serving the "
                                    "restored build (next try in "),
            std::string::npos)
      << gate->HoldReason();

  // The same node, now with the label: the record and its remaining back-off are unchanged, so the
  // label alone turns the decision.
  ctx_.SetWatchedNode({{"metadata", {{"name", "n1"}, {"labels", {{kUpgradeRetryLabel, "now"}}}}}});
  testing::LogCapture cap;
  EXPECT_FALSE(CheckFailedUpgrade(ctx_, kNew).skip);
  EXPECT_FALSE(fs::exists(FailedUpgradePath(opt_)));  // the record is gone with it
  EXPECT_TRUE(
      cap.Contains("Trying the failed upgrade to sha256:bbbbbbbbbbbb again at once, as the "
                   "qv/upgrade-retry label asks"));
  EXPECT_EQ(gate->HoldReason(), "");  // readiness no longer says it skips
}

TEST_F(FailedUpgradeTest, TheRetryLabelOnTheWatchedNodeRunsTheInstallOnce) {
  ctx_.settings.schedulerName = "kubernetes";
  ctx_.containerHandler = nullptr;  // the install decision ends early, with its error logged
  const nlohmann::json node = {{"kind", "Node"},
                               {"metadata", {{"name", "n1"}, {"labels", {{kUpgradeRetryLabel, "now"}}}}}};
  testing::LogCapture cap;
  ASSERT_FALSE(watchNodeLabels(ctx_, node));  // no record: nothing to retry
  EXPECT_FALSE(cap.Contains("Could not install Quvenor service"));
  // A failure time of 1 is one second after the epoch, so the back-off is long over; the record's
  // existence together with the label starts the install.
  ASSERT_FALSE(WriteFailedUpgrade(FailedUpgradePath(opt_), {kNew, "2.6.0", 1, 1}));
  ASSERT_FALSE(watchNodeLabels(ctx_, node));
  // The logged failure proves that the install was attempted, as it cannot get further without a
  // container handler.
  EXPECT_TRUE(cap.Contains("Could not install Quvenor service"));
  EXPECT_FALSE(fs::exists(FailedUpgradePath(opt_)));
  // The label could not be removed (no cluster): the next node change still
  // shows it, and nothing runs again.
  testing::LogCapture again;
  // The record went with the first attempt, so this is the opening case again: a label with
  // nothing to retry.
  ASSERT_FALSE(watchNodeLabels(ctx_, node));
  EXPECT_FALSE(again.Contains("Could not install Quvenor service"));
}

TEST(FailedUpgradeGate, TheBackoffsEndAsksForARetryUnlessTheSkipWasCleared) {
  std::atomic<int> due = 0;
  UpgradeBudgetOptions o;
  // Runs on another thread while the test sleeps, hence the atomic counter.
  o.retryDue = [&] { ++due; };
  UpgradeGate gate(nullptr, o);
  gate.ReportSkip(kNew, std::chrono::system_clock::now() + 200ms);
  EXPECT_NE(gate.HoldReason(), "");
  // Waits at most about 2 seconds, 100 times 20 ms, for a back-off of 200 ms.
  for (int i = 0; i < 100 && due == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(due, 1);
  EXPECT_EQ(gate.HoldReason(), "");  // the back-off is over

  gate.ReportSkip(kNew, std::chrono::system_clock::now() + 200ms);
  gate.ClearSkip();
  // Twice the back-off, so a callback that had outlived ClearSkip would have raised the count to 2
  // by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(due, 1);
}

TEST(FailedUpgradeRecord, BackoffDoublesToItsLimit) {
  // The seventh failure would give 640 minutes, above the limit of 360, so from there on it stays
  // at 6 hours.
  const std::chrono::seconds want[] = {10min, 20min, 40min, 80min, 160min, 320min, 6h, 6h};
  for (int n = 1; n <= 8; ++n) {
    EXPECT_EQ(FailedUpgradeBackoff(n, 10min, 6h), want[n - 1]) << n;
  }
  // Doubling this often would overflow any integer count of seconds, so the limit has to take hold
  // before that.
  EXPECT_EQ(FailedUpgradeBackoff(1000, 10min, 6h), 6h);
}

TEST(FailedUpgradeRecord, TextRoundTripAndDamage) {
  FailedUpgrade f{kNew, "2.6.0", 1700000000, 3};
  auto [back, err] = ParseFailedUpgrade(FormatFailedUpgrade(f));
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(back, f);
  // Rejected are empty text, an object without fields, a non-object, an empty digest, a time given
  // as a string and a failure count of zero.
  for (const char* bad :
       {"", "{}", "[1]", R"({"digest":"","failedAt":1,"failures":1})", R"({"digest":"x","failedAt":"1","failures":1})",
        R"({"digest":"x","failedAt":1,"failures":0})"}) {
    EXPECT_TRUE(ParseFailedUpgrade(bad).err) << bad;
  }
}

TEST(FailedUpgradeRecord, DurationsAndSettings) {
  // A bare number counts as seconds, but only when it stands alone: 90 is accepted and 1m30 is
  // not. A sign, an unknown unit or a unit without a number gives nullopt.
  struct {
    const char* text;
    std::optional<std::chrono::seconds> want;
  } rows[] = {
      {"90", 90s},        {"90s", 90s},           {"10m", 10min},       {"1h30m", 90min},      {"6h", 6h},
      {"", std::nullopt}, {"1m30", std::nullopt}, {"5x", std::nullopt}, {"-1m", std::nullopt}, {"m", std::nullopt}};
  for (const auto& r : rows) {
    EXPECT_EQ(ParseSeconds(r.text), r.want) << r.text;
  }

  Settings s = NewSettings();
  auto env = NewEnvironment();
  // Neither a flag nor a variable is set yet, so these are the defaults.
  UpgradeSettings d = ResolveUpgradeSettings(s, *env);
  EXPECT_EQ(d.slots, 1);
  EXPECT_EQ(d.settle, 1min);
  EXPECT_EQ(d.retryBackoff, 10min);
  EXPECT_EQ(d.retryBackoffMax, 6h);
  env->Set("QV_UPGRADE_SLOTS", "3");
  env->Set("QV_UPGRADE_SETTLE", "2m");
  env->Set("QV_FAILED_UPGRADE_BACKOFF", "5m");
  s.upgradeSettle = 30s;  // the flag wins over the environment
  UpgradeSettings u = ResolveUpgradeSettings(s, *env);
  // No flag was given for the slots or the back-off, so their variables apply.
  EXPECT_EQ(u.slots, 3);
  EXPECT_EQ(u.settle, 30s);
  EXPECT_EQ(u.retryBackoff, 5min);
}

}  // namespace
}  // namespace qv::monitor
