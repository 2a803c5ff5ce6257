// The upstart controller against fake service/initctl answers in the
// namespace host; its job file lands in a private /etc/init.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

// service and initctl run on the fake host, while the job file is written by this process itself.
// jobs_ is shared with the controller, which therefore sees a job added after SetUp.
class NsUpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed before a test calls Enable: the job file goes to /etc/init of this process, which
    // without the private mounts is the machine's own. The change lasts for the rest of the
    // process.
    qv::testing::EnterPrivateRoot();
    std::shared_ptr<HostExec> e = NewHostExec(host_.NsDir(), ReadProcessEnvironment()).value;
    e->SetQuiet();
    Clock clock;
    // Records the pause instead of making it, so the tests do not wait and can check its length.
    clock.sleep = [this](std::chrono::nanoseconds d) { slept_.push_back(d); };
    ControllerOptions options = WithClock(clock);
    options.upstartJobs = jobs_;
    auto r = NewNsenterUpstartServiceCtl("quvenor", e, options);
    ASSERT_FALSE(r.err) << r.err.message();
    ctl_ = std::move(r.value);
    host_.Set("jobs/quvenor", "waiting\n");
    host_.ClearCalls();
  }

  FakeHost host_{"upstart"};
  std::unique_ptr<Controller> ctl_;
  std::vector<std::chrono::nanoseconds> slept_;
  std::shared_ptr<UpstartJobs> jobs_ = std::make_shared<UpstartJobs>();
};

// Restart is a stop, a pause of 1s and a start, not the restart verb of service, as the call list
// shows.
TEST_F(NsUpsTest, ServiceCommandsTakeTheNameFirst) {
  ASSERT_FALSE(ctl_->Start());
  ASSERT_FALSE(ctl_->Start());  // "Job is already running"
  EXPECT_EQ(ctl_->GetPID().value, "1234");
  ASSERT_FALSE(ctl_->Restart());
  EXPECT_EQ(slept_, std::vector<std::chrono::nanoseconds>{1s});
  ASSERT_FALSE(ctl_->Stop());
  ASSERT_FALSE(ctl_->Stop());  // "Unknown instance"
  ASSERT_FALSE(ctl_->Reload());
  // The second start and the second stop are listed too: the controller does not ask for the state
  // first but sends the command and forgives the answer.
  EXPECT_EQ(host_.Calls(),
            "service quvenor start\n"
            "service quvenor start\n"
            "service quvenor status\n"
            "service quvenor stop\n"
            "service quvenor start\n"
            "service quvenor stop\n"
            "service quvenor stop\n"
            "initctl reload-configuration\n");
  ctl_->SetServiceName("ghost");
  EXPECT_FALSE(ctl_->Stop());  // "Unknown job"
  EXPECT_EQ(ctl_->Start().message(), "Could not start 'ghost' service: exit status 1");

  // Masking is not supported for upstart: changing it is an error, but asking gives a plain false.
  EXPECT_EQ(ctl_->Mask(), ErrUnsupportedMethod());
  EXPECT_EQ(ctl_->Unmask(), ErrUnsupportedMethod());
  EXPECT_FALSE(ctl_->IsMasked().value);
  EXPECT_EQ(ctl_->GetType(), kTypeNsUps);
}

// A stop that fails with an answer not known as harmless ends Restart before the pause and the
// start, and its text goes inside Restart's own message.
TEST_F(NsUpsTest, RestartStopsAtAFailedStop) {
  host_.Set("out.service", "stop: Rejected by policy\n");
  host_.Set("rc.service", "1\n");
  EXPECT_EQ(ctl_->Restart().message(), "Could not STOP quvenor: Could not stop 'quvenor' service: exit status 1");
  EXPECT_EQ(host_.Calls(), "service quvenor stop\n");
  EXPECT_TRUE(slept_.empty());
}

// Text and exit status count differently for each question. start/running means active even with
// status 1, but IsInstalled then fails. Unknown job with status 1 is an error for IsActive and a
// plain false for IsInstalled. GetPID fails on a non-zero status, and with status 0 gives an empty
// string when no process number is printed.
TEST_F(NsUpsTest, ReadsTheStatusText) {
  struct {
    const char* out;
    const char* rc;
    std::string active, installed, pid;  // value or "error: ..."
  } cases[] = {
      {"quvenor start/running, process 1234\n", "0", "true", "true", "1234"},
      {"quvenor start/running, process 1234\n", "1", "true", "error: exit status 1",
       "error: Could not determine service PID: exit status 1"},
      {"quvenor stop/waiting\n", "0", "false", "true", ""},
      {"quvenor is not running\n", "3", "false", "true", "error: Could not determine service PID: exit status 3"},
      {"quvenor is running\n", "0", "true", "true", ""},
      {"initctl: Unknown job: quvenor\n", "1", "error: Could not determine if service quvenor is active: exit status 1",
       "false", "error: Could not determine service PID: exit status 1"},
      {"initctl: Unknown job: quvenor\n", "0", "false", "false", ""},
      {"quvenor: unrecognized service\n", "1", "false", "false",
       "error: Could not determine service PID: exit status 1"},
      {"something odd\n", "2", "error: Could not determine if service quvenor is active: exit status 2",
       "error: exit status 2", "error: Could not determine service PID: exit status 2"},
  };
  // if constexpr keeps only the branch that fits the value's type, since a bool and a string
  // cannot go through the same conversion.
  auto text = [](const auto& r) {
    if (r.err) return "error: " + r.err.message();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.value)>, bool>)
      return std::string(r.value ? "true" : "false");
    else
      return std::string(r.value);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out) + " rc " + c.rc);
    host_.Set("out.service", c.out);
    host_.Set("rc.service", c.rc);
    EXPECT_EQ(text(ctl_->IsActive()), c.active);
    EXPECT_EQ(text(ctl_->IsInstalled()), c.installed);
    EXPECT_EQ(text(ctl_->GetPID()), c.pid);
  }
  host_.Set("out.service", "quvenor stop/waiting\n");
  host_.Set("rc.service", "1");
  auto st = ctl_->Status();
  EXPECT_EQ(st.value, "quvenor stop/waiting\n");
  EXPECT_EQ(st.err.message(), "Could not get status for service quvenor: exit status 1");
}

TEST_F(NsUpsTest, EnableWritesAndDisableRemovesTheRegisteredJob) {
  ctl_->SetServiceName("unregistered");
  EXPECT_EQ(ctl_->Enable().message(), "nsenter:Upstart Enable() not supported for unregistered");
  EXPECT_EQ(ctl_->Disable().message(), "nsenter:Upstart Disable() not supported for unregistered");
  EXPECT_EQ(ctl_->GetUnitFileName(), "");

  // The registry is looked up under the controller's present name at the time of the call, so
  // adding the job after SetServiceName works.
  ctl_->SetServiceName("qvjob");
  ASSERT_FALSE(jobs_->Add("qvjob", "/etc/init/qvjob.conf", "first\n"));
  ASSERT_FALSE(jobs_->Add("qvjob", "/etc/init/qvjob.conf", "job text\n"));  // replaces
  EXPECT_EQ(ctl_->GetUnitFileName(), "/etc/init/qvjob.conf");
  host_.ClearCalls();
  ASSERT_FALSE(ctl_->Enable());
  EXPECT_EQ(qv::testing::ReadFile("/etc/init/qvjob.conf"), "job text\n");
  struct stat st;
  ASSERT_EQ(::stat("/etc/init/qvjob.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_FALSE(ctl_->Disable());
  EXPECT_FALSE(std::filesystem::exists("/etc/init/qvjob.conf"));
  LogCapture logs;
  log::SetLevel(log::Level::Debug);
  ASSERT_FALSE(ctl_->Disable());  // already gone: no reload
  EXPECT_TRUE(logs.Contains("Upstart service file /etc/init/qvjob.conf does not exist, nothing to delete"));
  // One reload for Enable and one for the first Disable; the second Disable removes nothing and
  // sends none.
  EXPECT_EQ(host_.Calls(), "initctl reload-configuration\ninitctl reload-configuration\n");
}

// A wrong extension, a wrong directory and an empty text are each refused, and a refused Add
// leaves no entry behind.
TEST(UpstartRegistry, ChecksPathAndText) {
  UpstartJobs jobs;
  EXPECT_EQ(jobs.Add("x", "/etc/init/x.txt", "t").message(), "Invalid service file name: /etc/init/x.txt");
  EXPECT_EQ(jobs.Add("x", "/etc/x.conf", "t").message(), "Invalid service file name: /etc/x.conf");
  EXPECT_EQ(jobs.Add("x", "/etc/init/x.conf", "").message(), "Invalid service file content");
  EXPECT_FALSE(jobs.Has("x"));
}

// The text is compared byte for byte with the fixture, so a change of the job text needs the same
// change there.
TEST(UpstartJob, TextForTheProductDirectory) {
  EXPECT_EQ(UpstartJobText("/opt/qvn"),
            qv::testing::ReadFile(qv::testing::SourceDir() + "/tests/fixtures/service/quvenor.conf"));
}

// The mirror of the systemd probe: on a host whose initctl cannot answer, building the controller
// already fails.
TEST(NsUpsProbe, FailsWhereInitctlCannotRun) {
  FakeHost host("systemd");
  auto r = NewNsenterUpstartServiceCtl("quvenor", NewHostExec(host.NsDir(), ReadProcessEnvironment()).value);
  EXPECT_EQ(r.err.message(), "nsenter:Upstart check failed: exit status 1");
}

}  // namespace
}  // namespace qv::service
