// The systemctl controller against fake systemctl answers in the namespace host.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "common/hexec.h"
#include "service/base.h"
#include "service/fakehost.h"
#include "service/nsenter.h"
#include "testing/testing.h"

namespace qv::service {
namespace {

// Controller options with only a clock of the test's.
ControllerOptions WithClock(Clock clock) {
  ControllerOptions o;
  o.clock = std::move(clock);
  return o;
}

using namespace std::chrono_literals;
using qv::testing::FakeHost;
using qv::testing::LogCapture;

// Members are destroyed in reverse order: the controller and its HostExec go first, then the host
// process is killed, and the clock that the controller calls into goes last.
class NsSysdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec_ = NewHostExec(host_.NsDir(), ReadProcessEnvironment()).value;
    exec_->SetQuiet();
    // The controller's clock is the test's, which a test may set.
    Clock viaTest{[this](std::chrono::nanoseconds d) { clock_.Sleep(d); }, [this] { return clock_.Now(); },
                  [this] { return clock_.MonotonicNow(); }};
    // The lambdas read clock_ at each call, so a test can replace clock_.now or clock_.sleep after
    // the controller exists and still be obeyed.
    auto r = NewNsenterSystemdServiceCtl("quvenor", exec_, kDbusMaxJobWait, WithClock(viaTest));
    ASSERT_FALSE(r.err) << r.err.message();
    ctl_ = std::move(r.value);
    // Makes quvenor a unit the fake systemctl knows; a name that was not set up, like ghost below,
    // is answered as not loaded.
    host_.Set("units/quvenor/load", "loaded\n");
    // Drops the probe's systemctl show-environment, so that Calls() starts with the test's own
    // first command.
    host_.ClearCalls();
  }

  Clock clock_;

  FakeHost host_{"systemd"};
  std::shared_ptr<HostExec> exec_;
  std::unique_ptr<Controller> ctl_;
};

TEST_F(NsSysdTest, ControlActionsRunSystemctlOnTheHost) {
  LogCapture logs;
  log::SetLevel(log::Level::Debug);
  ASSERT_FALSE(ctl_->Start());
  EXPECT_EQ(ctl_->IsActive().value, true);
  EXPECT_EQ(ctl_->GetPID().value, "4242");
  ASSERT_FALSE(ctl_->Restart());
  ASSERT_FALSE(ctl_->Enable());
  ASSERT_FALSE(ctl_->Mask());
  EXPECT_EQ(ctl_->IsMasked().value, true);
  // A masked unit still counts as installed. This question and the one above both run show -p
  // LoadState, hence the two equal lines in the list below.
  EXPECT_EQ(ctl_->IsInstalled().value, true);
  ASSERT_FALSE(ctl_->Unmask());
  ASSERT_FALSE(ctl_->Stop());
  EXPECT_EQ(ctl_->GetPID().value, "0");
  ASSERT_FALSE(ctl_->Disable());
  ASSERT_FALSE(ctl_->Reload());
  EXPECT_EQ(host_.Calls(),
            "systemctl start quvenor\n"
            "systemctl is-active quvenor\n"
            "systemctl show --property=MainPID quvenor\n"
            "systemctl restart quvenor\n"
            "systemctl enable quvenor\n"
            "systemctl mask quvenor\n"
            "systemctl show -p LoadState quvenor\n"
            "systemctl show -p LoadState quvenor\n"
            "systemctl unmask quvenor\n"
            "systemctl stop quvenor\n"
            "systemctl show --property=MainPID quvenor\n"
            "systemctl disable quvenor\n"
            "systemctl daemon-reload\n");
  EXPECT_TRUE(logs.Contains("level=info msg=\"Doing systemctl quvenor STOP\""));
  EXPECT_TRUE(logs.Contains("msg=\"SVC stopd\""));
  EXPECT_TRUE(logs.Contains("msg=\"RAN 'systemctl stop quvenor'\""));
  EXPECT_TRUE(logs.Contains("msg=\"OCI reloaded\""));
  EXPECT_EQ(ctl_->GetUnitFileName(), "/etc/systemd/system/quvenor.service");
  EXPECT_TRUE(RE2::FullMatch(ctl_->String(), R"(NsEnter\{type:nssysd,svc:quvenor,id:0x[0-9a-f]+\})")) << ctl_->String();
}

// Stop and Disable treat a unit that is not there as done, while Start reports the same unit as an
// error.
TEST_F(NsSysdTest, ToleratedMessagesAndFailures) {
  LogCapture logs;
  log::SetLevel(log::Level::Debug);
  ctl_->SetServiceName("ghost");  // a unit systemd does not have
  EXPECT_FALSE(ctl_->Stop());     // "Unit ghost.service not loaded."
  EXPECT_FALSE(ctl_->Disable());  // "No such file or directory"
  // The doubled backslash in the literal stands for a backslash and an n in the log, where the
  // newline of systemctl's message appears escaped.
  EXPECT_TRUE(logs.Contains(
      "msg=\"Error message 'Failed to stop ghost.service: Unit ghost.service not loaded.\\n' cleared as OK\""))
      << logs.Text();
  EXPECT_EQ(ctl_->Start().message(), "Could not start 'ghost' service: exit status 5");
  // is-active exits non-zero for a unit that is not active, so that exit is turned into false with
  // no error.
  EXPECT_EQ(ctl_->IsActive().value, false);
  EXPECT_FALSE(ctl_->IsActive().err);
  EXPECT_TRUE(logs.Contains("msg=\"> Clearing error status\""));

  host_.Set("rc.daemon-reload", "1\n");
  EXPECT_EQ(ctl_->Reload().message(), "Could not reload services: exit status 1");

  ctl_->SetServiceName("quvenor");
  // Status hands back the text along with the error: quvenor was not started here, systemctl exits
  // with 3, and the caller can still read Active: inactive.
  auto st = ctl_->Status();
  EXPECT_EQ(st.err.message(), "Could not get status for service quvenor: exit status 3");
  EXPECT_NE(st.value.find("Active: inactive"), std::string::npos) << st.value;
}

TEST_F(NsSysdTest, ReadsTheShowAndIsActiveTexts) {
  // The whole output has to match, not a part of it: active printed twice is false, and
  // LoadState=loaded followed by X=1 is not installed. A show without a MainPID line gives an
  // empty PID and no error. Error texts are compared exactly, down to the lower-case could of
  // IsMasked.
  struct {
    const char* sub;
    const char* out;
    const char* rc;
    const char* op;
    std::string want;  // value, or "error: <text>"
  } cases[] = {
      {"is-active", "active\n", "0", "IsActive", "true"},
      {"is-active", "activating\n", "3", "IsActive", "false"},
      {"is-active", "active\nactive\n", "0", "IsActive", "false"},
      {"show", "LoadState=loaded\n", "0", "IsInstalled", "true"},
      {"show", "LoadState=masked\n", "0", "IsInstalled", "true"},
      {"show", "LoadState=not-found\n", "0", "IsInstalled", "false"},
      {"show", "LoadState=loaded\nX=1\n", "0", "IsInstalled", "false"},
      {"show", "LoadState=masked\n", "0", "IsMasked", "true"},
      {"show", "LoadState=loaded\n", "0", "IsMasked", "false"},
      {"show", "LoadState=masked\nX=1\n", "0", "IsMasked", "false"},
      {"show", "", "1", "IsInstalled", "error: Could not determine service quvenor LoadState/loaded: exit status 1"},
      {"show", "", "1", "IsMasked", "error: could not determine service quvenor LoadState/masked: exit status 1"},
      {"show", "MainPID=0\n", "0", "GetPID", "0"},
      {"show", "Foo=1\n", "0", "GetPID", ""},
      {"show", "", "1", "GetPID", "error: Could not determine service PID: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.out);
    host_.Set(std::string("out.") + c.sub, c.out);
    host_.Set(std::string("rc.") + c.sub, c.rc);
    std::string got;
    Error err;
    if (std::string(c.op) == "GetPID") {
      auto r = ctl_->GetPID();
      got = r.value, err = r.err;
    } else {
      auto r = std::string(c.op) == "IsActive"      ? ctl_->IsActive()
               : std::string(c.op) == "IsInstalled" ? ctl_->IsInstalled()
                                                    : ctl_->IsMasked();
      got = r.value ? "true" : "false", err = r.err;
    }
    EXPECT_EQ(err ? "error: " + err.message() : got, c.want);
    host_.Unset(std::string("out.") + c.sub);
    host_.Unset(std::string("rc.") + c.sub);
  }
}

// systemctl's human form of a time, in UTC.
std::string Stamp(std::time_t t) {
  // gmtime_r keeps TZ out of the result, which matters because the caller changes TZ. For
  // 1'800'000'000 the text is Fri 2027-01-15 08:00:00 UTC, whose first 24 characters are all but
  // the zone name.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// With a period of 15s, an age of 5s leaves 15 - 5 = 10s to sleep and an age of 40s leaves
// nothing. An age of exactly 15s sleeps the full period, as does a unit with no usable activation
// time. An inactive or unknown unit is not waited for.
TEST_F(NsSysdTest, WaitBeforeStopCountsTheTimeSinceActivation) {
  // The monitor's zone is not the host's.
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned. After that oldTz only tells
  // whether TZ was set at all.
  std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "QVT-3", 1);
  ::tzset();
  const std::time_t now = 1'800'000'000;
  clock_.now = [&] { return std::chrono::system_clock::from_time_t(now); };
  const std::chrono::steady_clock::time_point mono(100'000s);
  clock_.monotonicNow = [&] { return mono; };
  // The activation time as systemd writes it, in microseconds of the monotonic clock: 5s ago is
  // 100,000s - 5s = 99,995s, or 99995000000.
  auto monoAgo = [&](std::chrono::seconds ago) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>((mono - ago).time_since_epoch()).count());
  };
  std::vector<std::chrono::nanoseconds> slept;
  clock_.sleep = [&](std::chrono::nanoseconds d) { slept.push_back(d); };

  struct {
    const char* name;
    std::string mono;   // ActiveEnterTimestampMonotonic
    std::string human;  // ActiveEnterTimestamp, as the host prints it
    std::string active;
    // The exact sleeps expected; empty means that sleep is not called at all, not that it is
    // called with zero.
    std::vector<std::chrono::nanoseconds> want;
    const char* line;
  } cases[] = {
      {"active 40s", monoAgo(40s), Stamp(now - 40), "active", {}, "Previous quvenor started 40s ago"},
      {"active 5s",
       monoAgo(5s),
       Stamp(now - 5),
       "active",
       {10s},
       "Previous quvenor started 5s ago, adjusting wait-period"},
      {"active 15s", monoAgo(15s), Stamp(now - 15), "active", {15s}, "Waiting for quvenor (15s)"},
      // A host one hour east of UTC prints its own zone's time and name.
      {"host's zone",
       monoAgo(5s),
       Stamp(now - 5 + 3600).substr(0, 24) + "CET",
       "active",
       {10s},
       "adjusting wait-period"},
      {"never active", "0", "", "active", {15s}, "Waiting for quvenor (15s)"},
      {"garbage", "12ab", Stamp(now - 5), "active", {15s}, "Could not time-parse"},
      {"inactive", monoAgo(5s), Stamp(now - 5), "inactive", {}, "Service quvenor not yet active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.mono);
    // A capture per row, so a line logged by an earlier row cannot satisfy this one.
    LogCapture logs;
    log::SetLevel(log::Level::Debug);
    slept.clear();
    host_.Set("units/quvenor/since-mono", c.mono + "\n");
    host_.Set("units/quvenor/since", c.human + "\n");
    host_.Set("units/quvenor/active", c.active + "\n");
    ctl_->WaitBeforeStop(15s);
    EXPECT_EQ(slept, c.want);
    EXPECT_TRUE(logs.Contains(c.line)) << logs.Text();
  }
  ctl_->SetServiceName("ghost");
  slept.clear();
  LogCapture logs;
  ctl_->WaitBeforeStop(15s);
  EXPECT_TRUE(slept.empty());
  EXPECT_TRUE(logs.Contains("msg=\"Service ghost not yet installed\""));

  // The checks above are EXPECT and not ASSERT, so a failed row does not return early and leave
  // the changed zone to later tests.
  if (oldTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// systemctl waits for its job without end, holding the reaper's read side.
TEST_F(NsSysdTest, JobActionsEndAtTheJobBound) {
  auto r = NewNsenterSystemdServiceCtl("quvenor", exec_, 300ms);
  ASSERT_FALSE(r.err) << r.err.message();
  struct {
    const char* sub;
    std::function<Error()> act;
  } cases[] = {
      {"start", [&] { return r.value->Start(); }},
      {"stop", [&] { return r.value->Stop(); }},
      {"restart", [&] { return r.value->Restart(); }},
  };
  for (const auto& c : cases) {
    // Makes the fake hold this subcommand back, so that the 300ms bound is what ends the call.
    host_.Set(std::string("hang.") + c.sub, "20\n");
    Error err = c.act();
    EXPECT_EQ(err.message(), fmt::format("Could not {} 'quvenor' service: Timeout", c.sub));
    // The kind of the error survives the added text, so callers can test for a timeout without
    // reading the message.
    EXPECT_TRUE(err.Is(ErrTimeout()));
    host_.Unset(std::string("hang.") + c.sub);
  }
}

// A host whose "is-active" ends as a test says; every other command succeeds.
class IsActiveEnds : public HostRunner {
 public:
  explicit IsActiveEnds(Error end) : end_(std::move(end)) {}
  Error Run(Writer*, const std::string&, const std::vector<std::string>& args) override {
    // The systemctl command line is looked for in the second of two arguments. Success for
    // everything else lets the probe made while building the controller pass.
    return args.size() == 2 && args[1].find(" is-active ") != std::string::npos ? end_ : Error();
  }

 private:
  Error end_;
};

// IsActive goes by the exit status the error carries, even under a wrap, and not by its text: the
// same words in a plain Error::New are a failure. A command that was killed has not said whether
// the unit is active.
TEST(NsSysdIsActive, AnExitMeansInactiveAnyOtherEndIsAFailure) {
  struct {
    const char* name;
    Error end;
    bool fails;
  } rows[] = {
      {"exit", Error::FromExitStatus("exit status 3", 3), false},
      {"exit behind a wrap", Error::Wrap("on the host", Error::FromExitStatus("exit status 3", 3)), false},
      {"no exit, whatever its text", Error::New("exit status 3"), true},
      {"killed", Error::New("signal: killed"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ctl = NewNsenterSystemdServiceCtl("quvenor", std::make_shared<IsActiveEnds>(r.end));
    ASSERT_FALSE(ctl.err) << ctl.err;
    auto active = ctl.value->IsActive();
    EXPECT_FALSE(active.value);
    EXPECT_EQ(static_cast<bool>(active.err), r.fails) << active.err;
  }
}

// The probe runs while the controller is built, so a host without a running systemd gives an error
// and a null pointer instead of a controller whose first action would fail.
TEST(NsSysdProbe, FailsWhereSystemctlCannotRun) {
  FakeHost host("upstart");
  LogCapture logs;
  log::SetLevel(log::Level::Debug);
  auto r = NewNsenterSystemdServiceCtl("quvenor", NewHostExec(host.NsDir(), ReadProcessEnvironment()).value);
  EXPECT_EQ(r.err.message(), "nsenter:Systemd check failed: exit status 1");
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(logs.Contains("msg=\"> run-host: systemctl show-environment FAILED (out:System has not been booted"))
      << logs.Text();
}

}  // namespace
}  // namespace qv::service
