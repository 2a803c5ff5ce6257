// The systemd controllers over D-Bus against a real systemd: the lab's
// systemd host container, reached on its system bus (a host directory holds
// the bus socket) and on its private socket (through /proc/<pid>/root).
// Every test installs its own qvtest-dbus-* units and removes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/gofmt.h"
#include "common/hexec.h"
#include "common/log.h"
#include "service/base.h"
#include "service/controller.h"
#include "service/sdbus.h"
#include "service/selection.h"
#include "testing/testing.h"

namespace qv::service {
namespace {

// Controller options naming only the system bus.
ControllerOptions OnBus(std::string address) {
  ControllerOptions o;
  o.busAddress = std::move(address);
  return o;
}

using namespace std::chrono_literals;
using qv::testing::LogCapture;
using qv::testing::RunProgram;

constexpr char kDocker[] = "/usr/bin/docker";

struct Lab {
  std::string dockerHost;  // unix:///.../docker.sock
  std::string container;   // the systemd host container
  std::string pid;         // its first process, as seen here
  std::string bus;         // its system bus address, as seen here
};

std::map<std::string, std::string> ParseEnv(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& line : Split(text, "\n")) {
    auto kv = SplitN(line, "=", 2);
    if (kv.size() == 2) out[kv[0]] = kv[1];
  }
  return out;
}

// Brings the shared systemd container up (idempotent) and reads its addresses.
const Lab& TheLab() {
  static const Lab lab = [] {
    const std::string script = qv::testing::SourceDir() + "/lab/lab.sh";
    auto up = RunProgram({"/bin/bash", script, "up", "sysd"}, 600s);
    EXPECT_EQ(up.status, 0) << up.err;
    auto env = RunProgram({"/bin/bash", script, "env"}, 60s);
    auto vars = ParseEnv(env.out);
    return Lab{vars["DOCKER_HOST"], vars["QVLAB_SYSD_NAME"], vars["QVLAB_SYSD_PID"], vars["QVLAB_SYSD_DBUS"]};
  }();
  return lab;
}

// Runs a command in the systemd container; the output with surrounding
// blanks trimmed.
std::string InHost(const std::vector<std::string>& cmd, int* status = nullptr) {
  const Lab& lab = TheLab();
  std::vector<std::string> argv = {kDocker, "-H", lab.dockerHost, "exec", lab.container};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  auto r = RunProgram(argv, 60s);
  if (status) *status = r.status;
  return std::string(TrimSpace(r.out + r.err));
}

std::string Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"systemctl"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return InHost(cmd);
}

// A unit file written into the container for the life of the object; the
// unit is stopped, its enablement and mask undone and the file removed at
// the end.
class TestUnit {
 public:
  TestUnit(std::string name, const std::string& serviceSection, std::string dir = "/etc/systemd/system")
      : name_(std::move(name)), path_(dir + "/" + name_ + ".service") {
    const std::string text = "[Unit]\nDescription=qv test unit " + name_ + "\n[Service]\n" + serviceSection +
                             "\n[Install]\nWantedBy=multi-user.target\n";
    int st = -1;
    InHost({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", text, path_}, &st);
    EXPECT_EQ(st, 0);
    Systemctl({"daemon-reload"});
  }
  ~TestUnit() {
    InHost({"sh", "-c",
            "systemctl unmask \"$1\"; systemctl disable \"$1\"; systemctl stop \"$1\"; rm -f \"$2\"; "
            "systemctl daemon-reload; systemctl reset-failed \"$1\"",
            "sh", unit(), path_});
  }
  std::string unit() const { return name_ + ".service"; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  std::string name_, path_;
};

// Runs fn in a thread of its own mount namespace whose "/run" is a fresh
// tmpfs: "/run/systemd/private" there is a link to `privateSocket` when one
// is given, and absent otherwise. Tasks that fn starts share the namespace.
void WithOwnRun(const std::string& privateSocket, const std::function<void()>& fn) {
  std::string failure;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = "unshare: " + ErrnoText(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = "make / private: " + ErrnoText(errno);
      return;
    }
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      failure = "tmpfs /run: " + ErrnoText(errno);
      return;
    }
    if (!privateSocket.empty()) {
      if (::mkdir("/run/systemd", 0755) != 0 || ::symlink(privateSocket.c_str(), "/run/systemd/private") != 0) {
        failure = "link the private socket: " + ErrnoText(errno);
        return;
      }
    }
    fn();
  });
  t.join();
  ASSERT_EQ(failure, "");
}

std::string PrivateSocketPath() { return "/proc/" + TheLab().pid + "/root/run/systemd/private"; }

// Set in the copy of the test binary that runs inside the lab systemd's
// process namespace.
constexpr char kInSystemdPidNs[] = "QVTEST_IN_SYSD_PIDNS";

// systemd refuses a private-socket client whose process it cannot see (one
// outside its process namespace, as this test is outside the container's):
// the current test is run again in a copy of this binary inside that
// namespace. True here when the copy ran (its outcome is asserted), false
// where the test itself should go on.
bool RanInSystemdPidNs() {
  if (std::getenv(kInSystemdPidNs)) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    ADD_FAILURE() << "readlink /proc/self/exe: " << ErrnoText(errno);
    return true;
  }
  self[n] = 0;
  // The leak checker reads /proc by the process's own id, which in that
  // namespace names another process of this host's /proc: the copy runs
  // without it (the outer run keeps it).
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOpts = std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
  auto r = RunProgram(
      {"/usr/bin/nsenter", "--target", TheLab().pid, "--pid", "--", "/usr/bin/env", std::string(kInSystemdPidNs) + "=1",
       asanOpts, self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      300s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  return true;
}

// The lab's system bus; waits recorded in `slept` when given.
ControllerOptions LabBus(std::vector<std::chrono::nanoseconds>* slept = nullptr) {
  ControllerOptions o = OnBus(TheLab().bus);
  if (slept) o.clock.sleep = [slept](std::chrono::nanoseconds d) { slept->push_back(d); };
  return o;
}

// Runs fn where the kind finds the lab's systemd at the address it uses.
void ForKind(const Type& kind, const std::function<void()>& fn) {
  if (kind == kTypeDbusP) {
    WithOwnRun(PrivateSocketPath(), fn);
  } else {
    fn();
  }
}

std::unique_ptr<Controller> MustConnect(const Type& kind, const std::string& name,
                                        std::chrono::nanoseconds timeout = 0ns,
                                        const ControllerOptions& options = LabBus()) {
  auto r = newDbusCtl(kind, name, timeout, options);
  EXPECT_FALSE(r.err) << r.err.message();
  return std::move(r.value);
}

class DbusKinds : public ::testing::TestWithParam<Type> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TheLab().pid.empty()) << "the lab's systemd container did not come up";
    log::SetLevel(log::Level::Debug);
  }
  void TearDown() override { log::SetLevel(log::Level::Info); }
  std::string UnitName(const std::string& what) const { return "qvtest-dbus-" + what + "-" + GetParam(); }
};

TEST_P(DbusKinds, StartRestartStopReadBackWithSystemctl) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  TestUnit u(UnitName("jobs"), "Type=simple\nExecStart=/bin/sleep infinity");
  ForKind(GetParam(), [&] {
    LogCapture logs;
    auto ctl = MustConnect(GetParam(), u.name());
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->GetType(), GetParam());
    EXPECT_EQ(ctl->GetServiceName(), u.unit());
    EXPECT_EQ(ctl->GetUnitFileName(), "/etc/systemd/system/" + u.unit());

    ASSERT_FALSE(ctl->Start());
    EXPECT_EQ(Systemctl({"is-active", u.unit()}), "active");
    EXPECT_TRUE(logs.Contains("DBus:Start(" + u.unit() + ") - i:")) << logs.Text();
    EXPECT_TRUE(logs.Contains("DBus operation completed successfully"));
    // Starting an active unit is a job that systemd finishes at once.
    ASSERT_FALSE(ctl->Start());
    auto active = ctl->IsActive();
    EXPECT_FALSE(active.err);
    EXPECT_TRUE(active.value);
    auto pid = ctl->GetPID();
    ASSERT_FALSE(pid.err);
    EXPECT_EQ("MainPID=" + pid.value, Systemctl({"show", "-p", "MainPID", u.unit()}));
    EXPECT_NE(pid.value, "0");

    auto st = ctl->Status();
    ASSERT_FALSE(st.err) << st.err.message();
    auto j = nlohmann::ordered_json::parse(st.value);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Description", "LoadState", "ActiveState", "SubState", "Followed",
                                              "Path", "JobId", "JobType", "JobPath"}));
    EXPECT_EQ(j["Name"], u.unit());
    EXPECT_EQ(j["ActiveState"], "active");
    EXPECT_TRUE(j["JobId"].is_number());
    EXPECT_TRUE(HasPrefix(st.value, "{\n  \"Name\": ")) << st.value;

    ASSERT_FALSE(ctl->Restart());
    EXPECT_EQ(Systemctl({"is-active", u.unit()}), "active");
    auto pid2 = ctl->GetPID();
    EXPECT_NE(pid2.value, pid.value);
    EXPECT_EQ("MainPID=" + pid2.value, Systemctl({"show", "-p", "MainPID", u.unit()}));

    ASSERT_FALSE(ctl->Stop());
    EXPECT_EQ(Systemctl({"is-active", u.unit()}), "inactive");
    active = ctl->IsActive();
    EXPECT_FALSE(active.err);
    EXPECT_FALSE(active.value);
    pid = ctl->GetPID();
    EXPECT_FALSE(pid.err);
    EXPECT_EQ(pid.value, "0");
    EXPECT_FALSE(ctl->Close());
  });
}

TEST_P(DbusKinds, UnknownUnitIsStoppedAndNotListed) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  const std::string name = UnitName("nosuch") + "-" + std::to_string(::getpid());
  ForKind(GetParam(), [&] {
    auto ctl = MustConnect(GetParam(), name + ".service");
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->GetServiceName(), name + ".service");
    // Status first: asking for the unit's properties makes systemd load it.
    auto st = ctl->Status();
    EXPECT_EQ(st.err, ErrServiceNotRunning());
    EXPECT_EQ(st.err.message(), "Service not running");
    LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ctl->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(logs.Contains(" not loaded")) << logs.Text();
    EXPECT_FALSE(logs.Contains("DBus operation completed successfully"));
    auto inst = ctl->IsInstalled();
    EXPECT_FALSE(inst.err);
    EXPECT_FALSE(inst.value);
    EXPECT_TRUE(ctl->Start());
  });
}

// A stop job that outlasts the controller's wait fails with ErrTimeout and
// goes on in systemd; a start queued on the same controller replaces it
// (systemd cancels the stop job, a removal this start must not take for
// its own), waits for the stop command to end and completes.
TEST_P(DbusKinds, StopOutlastingTheWaitTimesOutAndStartStillWorks) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  TestUnit u(UnitName("slowstop"), "Type=simple\nExecStart=/bin/sleep infinity\nExecStop=/bin/sleep 5");
  ForKind(GetParam(), [&] {
    auto ctl = MustConnect(GetParam(), u.name(), 3s);
    ASSERT_TRUE(ctl);
    ASSERT_FALSE(ctl->Start());
    // Other callers are served while a job waits.
    std::chrono::nanoseconds asked{};
    Result<bool> activeMeanwhile;
    std::thread other([&] {
      std::this_thread::sleep_for(500ms);
      auto t = std::chrono::steady_clock::now();
      activeMeanwhile = ctl->IsActive();
      asked = std::chrono::steady_clock::now() - t;
    });
    auto t0 = std::chrono::steady_clock::now();
    Error err = ctl->Stop();
    auto took = std::chrono::steady_clock::now() - t0;
    other.join();
    EXPECT_FALSE(activeMeanwhile.err) << activeMeanwhile.err.message();
    EXPECT_FALSE(activeMeanwhile.value);  // deactivating
    EXPECT_LT(asked, 1s);
    EXPECT_EQ(err, ErrTimeout()) << err.message();
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4s);
    LogCapture logs;
    t0 = std::chrono::steady_clock::now();
    err = ctl->Start();
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(err) << err.message() << "\n" << logs.Text();
    EXPECT_GE(took, 1s) << "the start did not wait for the stop command";
    EXPECT_EQ(Systemctl({"is-active", u.unit()}), "active");
  });
}

// systemd ends the start job of a unit whose start command fails with the
// result "failed": that is an error naming the unit and the result.
TEST_P(DbusKinds, JobNotDoneFailsWithUnitAndResult) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  TestUnit u(UnitName("fails"), "Type=oneshot\nExecStart=/bin/false");
  ForKind(GetParam(), [&] {
    LogCapture logs;
    auto ctl = MustConnect(GetParam(), u.name());
    ASSERT_TRUE(ctl);
    Error err = ctl->Start();
    EXPECT_EQ(err.message(), "Could not start " + u.unit() + ": job ended with result failed");
    EXPECT_FALSE(logs.Contains("DBus operation completed successfully"));
    err = ctl->Restart();
    EXPECT_EQ(err.message(), "Could not restart " + u.unit() + ": job ended with result failed");
  });
}

// The unit file lives in the vendor directory, as a package installs it:
// a mask takes the unit's name in /etc/systemd/system.
TEST_P(DbusKinds, EnableDisableMaskUnmask) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  TestUnit u(UnitName("files"), "Type=simple\nExecStart=/bin/sleep infinity", "/usr/lib/systemd/system");
  ForKind(GetParam(), [&] {
    LogCapture logs;
    auto ctl = MustConnect(GetParam(), u.name());
    ASSERT_TRUE(ctl);
    ASSERT_FALSE(ctl->Enable());
    EXPECT_EQ(Systemctl({"is-enabled", u.unit()}), "enabled");
    EXPECT_TRUE(logs.Contains("DBus:Enable(" + u.unit() + ") - b:true, ch:[]UnitFileChange{UnitFileChange{Type:"))
        << logs.Text();
    ASSERT_FALSE(ctl->Disable());
    EXPECT_EQ(Systemctl({"is-enabled", u.unit()}), "disabled");

    ASSERT_FALSE(ctl->Mask());
    EXPECT_EQ(Systemctl({"is-enabled", u.unit()}), "masked");
    auto masked = ctl->IsMasked();
    EXPECT_FALSE(masked.err);
    EXPECT_TRUE(masked.value);
    auto inst = ctl->IsInstalled();
    EXPECT_FALSE(inst.err);
    EXPECT_TRUE(inst.value);
    EXPECT_TRUE(ctl->Start());

    ASSERT_FALSE(ctl->Unmask());
    EXPECT_EQ(Systemctl({"is-enabled", u.unit()}), "disabled");
    masked = ctl->IsMasked();
    EXPECT_FALSE(masked.value);
    inst = ctl->IsInstalled();
    EXPECT_TRUE(inst.value);
    EXPECT_TRUE(logs.Contains("DBus:Unmask(" + u.unit() + ") - ch:[]UnitFileChange{")) << logs.Text();
  });
}

// systemd does not mask a unit whose file sits in /etc/systemd/system, even
// when forced: the file stays.
TEST_P(DbusKinds, MaskKeepsAUnitFileInEtc) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  TestUnit u(UnitName("etcmask"), "Type=simple\nExecStart=/bin/sleep infinity");
  ForKind(GetParam(), [&] {
    auto ctl = MustConnect(GetParam(), u.name());
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->Mask().message(), "error running DBus operation: File " + u.path() + " already exists.");
    int present = -1;
    InHost({"test", "-f", u.path()}, &present);
    EXPECT_EQ(present, 0);
    auto masked = ctl->IsMasked();
    EXPECT_FALSE(masked.err);
    EXPECT_FALSE(masked.value);
  });
}

TEST_P(DbusKinds, ReloadReadsNewUnitFiles) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  const std::string name = UnitName("reload");
  ForKind(GetParam(), [&] {
    auto ctl = MustConnect(GetParam(), name);
    ASSERT_TRUE(ctl);
    auto inst = ctl->IsInstalled();
    ASSERT_FALSE(inst.err);
    EXPECT_FALSE(inst.value);
    // TestUnit reloads on its own; write the file without it.
    InHost({"sh", "-c", "printf '[Service]\\nExecStart=/bin/sleep infinity\\n' > \"$1\"", "sh",
            "/etc/systemd/system/" + name + ".service"});
    ASSERT_FALSE(ctl->Reload());
    inst = ctl->IsInstalled();
    EXPECT_FALSE(inst.err);
    EXPECT_TRUE(inst.value);
  });
  InHost({"sh", "-c", "rm -f \"$1\"; systemctl daemon-reload", "sh", "/etc/systemd/system/" + name + ".service"});
}

TEST_P(DbusKinds, WaitBeforeStopCountsTheTimeActive) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  TestUnit u(UnitName("wait"), "Type=simple\nExecStart=/bin/sleep infinity");
  std::vector<std::chrono::nanoseconds> slept;
  ForKind(GetParam(), [&] {
    auto ctl = MustConnect(GetParam(), u.name(), 0ns, LabBus(&slept));
    ASSERT_TRUE(ctl);
    {
      LogCapture logs;
      ctl->WaitBeforeStop(15s);
      EXPECT_TRUE(logs.Contains("Service " + u.unit() + " not yet active")) << logs.Text();
      EXPECT_TRUE(slept.empty());
    }
    auto beforeStart = std::chrono::steady_clock::now();
    ASSERT_FALSE(ctl->Start());
    std::this_thread::sleep_for(2s);
    {
      LogCapture logs;
      ctl->WaitBeforeStop(15s);
      // Active for at least 2 seconds, at most as long as since the start
      // was asked for (rounded up).
      auto most = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - beforeStart);
      EXPECT_TRUE(logs.Contains("Previous " + u.unit() + " started ")) << logs.Text();
      EXPECT_TRUE(logs.Contains("ago, adjusting wait-period"));
      ASSERT_EQ(slept.size(), 1u);
      EXPECT_GE(slept[0], 15s - most);
      EXPECT_LE(slept[0], 13s);
    }
    {
      LogCapture logs;
      ctl->WaitBeforeStop(1s);
      EXPECT_TRUE(logs.Contains("Previous " + u.unit() + " started ")) << logs.Text();
      EXPECT_FALSE(logs.Contains("adjusting"));
      EXPECT_EQ(slept.size(), 1u);
    }
    auto other = MustConnect(GetParam(), UnitName("wait-nosuch"), 0ns, LabBus(&slept));
    LogCapture logs;
    other->WaitBeforeStop(15s);
    EXPECT_TRUE(logs.Contains("Service " + UnitName("wait-nosuch") + ".service not yet installed")) << logs.Text();
    EXPECT_EQ(slept.size(), 1u);
  });
}

TEST_P(DbusKinds, JobWaitIsBoundedAndNamesAreUnitNames) {
  if (GetParam() == kTypeDbusP && RanInSystemdPidNs()) return;
  ForKind(GetParam(), [&] {
    {
      LogCapture logs;
      auto ctl = MustConnect(GetParam(), "qvtest-dbus-x", 10min);
      ASSERT_TRUE(ctl);
      EXPECT_TRUE(logs.Contains("level=warning msg=\"Max timeout allowed is 5m0s - resetting input accordingly\""))
          << logs.Text();
      EXPECT_TRUE(logs.Contains(R"(dbus:SystemState returns OUT:&Property{Name:\"SystemState\", Value:)"));
      EXPECT_EQ(ctl->GetServiceName(), "qvtest-dbus-x.service");
      EXPECT_TRUE(HasPrefix(ctl->String(), "DBus{type:" + GetParam() + ",svc:qvtest-dbus-x.service,id:0x"));
    }
    for (auto t : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
      LogCapture logs;
      auto ctl = MustConnect(GetParam(), "qvtest-dbus-x.service", t);
      ASSERT_TRUE(ctl);
      EXPECT_FALSE(logs.Contains("Max timeout"));
      EXPECT_EQ(ctl->GetServiceName(), "qvtest-dbus-x.service");
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, DbusKinds, ::testing::Values(Type(kTypeDbus), Type(kTypeDbusP)),
                         [](const auto& info) { return info.param; });

// A socket that takes connections and never says a word.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentPeer() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class DbusSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TheLab().pid.empty()) << "the lab's systemd container did not come up";
    log::SetLevel(log::Level::Debug);
  }
  void TearDown() override { log::SetLevel(log::Level::Info); }
  // systemctl in the lab host's namespaces.
  std::shared_ptr<HostRunner> HostRunnerForLab() {
    auto r = NewHostExec("/proc/" + TheLab().pid + "/ns", ReadProcessEnvironment());
    EXPECT_FALSE(r.err);
    return std::shared_ptr<HostRunner>(std::move(r.value));
  }
};

TEST_F(DbusSelection, PicksTheSystemBusWhenItAnswers) {
  LogCapture logs;
  auto r = NewController("qvtest-dbus-pick", "", nullptr, LabBus());
  ASSERT_FALSE(r.err) << r.err.message() << "\n" << logs.Text();
  EXPECT_EQ(r.value->GetType(), kTypeDbus);
  EXPECT_EQ(r.value->GetServiceName(), "qvtest-dbus-pick.service");
  EXPECT_FALSE(logs.Contains("Generating default HostRunner"));
}

TEST_F(DbusSelection, ForcedPrivateSocket) {
  if (RanInSystemdPidNs()) return;
  WithOwnRun(PrivateSocketPath(), [&] {
    auto r = NewController("qvtest-dbus-pick", kTypeDbusP, nullptr, OnBus("unix:path=/nonexistent/qvtest-bus"));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value->GetType(), kTypeDbusP);
    auto active = r.value->IsActive();
    EXPECT_FALSE(active.err) << active.err.message();
  });
}

// Without a bus the selection goes on to systemctl: at once when nothing
// listens, after the 5-second connect limit when the peer never answers.
TEST_F(DbusSelection, FallsThroughToSystemctlWithoutABus) {
  // systemctl on the lab host talks to systemd's private socket too.
  if (RanInSystemdPidNs()) return;
  qv::testing::TempDir dir;
  SilentPeer silent(dir.Join("silent.sock"));
  struct Case {
    std::string address;
    std::chrono::seconds atLeast, below;
    std::string dbusFailure;
  } cases[] = {
      {"unix:path=" + dir.Join("nobody.sock"), 0s, 3s, "connect unix:path=" + dir.Join("nobody.sock")},
      {"unix:path=" + dir.Join("silent.sock"), 5s, 8s, "error=Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    WithOwnRun("", [&] {
      LogCapture logs;
      auto t0 = std::chrono::steady_clock::now();
      auto r = NewController("qvtest-dbus-pick", "", HostRunnerForLab(), OnBus(c.address));
      auto took = std::chrono::steady_clock::now() - t0;
      ASSERT_FALSE(r.err) << r.err.message() << "\n" << logs.Text();
      EXPECT_EQ(r.value->GetType(), kTypeNsSysd);
      EXPECT_GE(took, c.atLeast);
      EXPECT_LT(took, c.below);
      EXPECT_TRUE(logs.Contains("msg=\"DBus connection failed\"")) << logs.Text();
      EXPECT_TRUE(logs.Contains(c.dbusFailure)) << logs.Text();
    });
  }
}

// A program of the test's own, its output in a file, ended and reaped with
// the object.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, std::string logPath) : log_(std::move(logPath)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || null < 0) ::_exit(126);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> cargv;
      for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Whether the output shows `text` within the limit.
  bool WaitFor(const std::string& text, std::chrono::seconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Output() const { return qv::testing::ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// A message bus of the test's own; its address once it is ready.
std::string StartBus(const qv::testing::TempDir& dir, std::optional<Daemon>& bus) {
  const std::string address = "unix:path=" + dir.Join("bus");
  bus.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=" + address, "--print-address"},
              dir.Join("bus.log"));
  EXPECT_TRUE(bus->WaitFor(address, 20s)) << bus->Output();
  return address;
}

// A message bus without systemd on it: the connection works, the manager's
// "SystemState" does not answer.
TEST_F(DbusSelection, BusWithoutSystemdFailsTheCheck) {
  qv::testing::TempDir dir;
  std::optional<Daemon> daemon;
  const std::string address = StartBus(dir, daemon);
  LogCapture logs;
  auto r = newDbusCtl(kTypeDbus, "qvtest-dbus-pick", 0ns, OnBus(address));
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(HasPrefix(r.err.message(), "dbus:SystemState check failed: ")) << r.err.message();
  EXPECT_NE(r.err.message().find("org.freedesktop.systemd1"), std::string::npos) << r.err.message();
  EXPECT_TRUE(logs.Contains("dbus:SystemState returns OUT:<nil>, ERR:Error{Name:")) << logs.Text();
}

// What a real systemd does not answer on demand, from a fake manager: an
// active unit whose activation time is 0 waits the whole period, a MainPID
// that is not a number gives no PID and no error, and a stop refused with
// systemd's name for an unknown unit succeeds whatever the refusal's text.
TEST_F(DbusSelection, FakeManagerCorners) {
  qv::testing::TempDir dir;
  std::optional<Daemon> daemon;
  const std::string address = StartBus(dir, daemon);
  Daemon fake({"/usr/bin/python3", qv::testing::SourceDir() + "/lab/fake-systemd-corners.py", address},
              dir.Join("fake.log"));
  ASSERT_TRUE(fake.WaitFor("ready", 30s)) << fake.Output();
  std::vector<std::chrono::nanoseconds> slept;
  ControllerOptions options = OnBus(address);
  options.clock.sleep = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  auto ctl = MustConnect(kTypeDbus, "corner", 0ns, options);
  ASSERT_TRUE(ctl);

  LogCapture logs;
  ctl->WaitBeforeStop(15s);
  EXPECT_TRUE(logs.Contains(
      R"x(msg="Error converting ActiveEnterTimestamp (0) to timestamp" error="value too small for a timestamp")x"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains(R"x(msg="Waiting for corner.service (15s)")x")) << logs.Text();
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{15s}));

  auto pid = ctl->GetPID();
  EXPECT_FALSE(pid.err) << pid.err.message();
  EXPECT_EQ(pid.value, "");

  Error stop = ctl->Stop();
  EXPECT_FALSE(stop) << stop;
}

TEST_F(DbusSelection, SilentPeerTimesOutAfterFiveSeconds) {
  qv::testing::TempDir dir;
  SilentPeer silent(dir.Join("silent.sock"));
  auto t0 = std::chrono::steady_clock::now();
  auto r = newDbusCtl(kTypeDbus, "qvtest-dbus-pick", 0ns, OnBus("unix:path=" + dir.Join("silent.sock")));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.err, ErrTimeout());
  EXPECT_FALSE(r.value);
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace qv::service
