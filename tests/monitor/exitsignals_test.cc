// SIGTERM and SIGINT end the monitor with status 0: at once when idle, after
// the switch-over in progress otherwise. The monitor is a child of the test,
// also as PID 1 of its own PID namespace as in a pod, where the kernel drops
// a signal the process neither blocks nor handles.
#include "monitor/exitsignals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_cluster.h"
#include "monitor/context.h"
#include "monitor/hooks.h"
#include "monitor/switchjournal.h"
#include "monitor/switchover.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `done` until it holds or `bound` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void Touch(const std::string& path) { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }

// A child of the test running `body` with its standard error in `logPath`;
// `body` never returns on its own. As PID 1 of a new PID namespace when
// `pid1`: a process in between waits for it and ends with its status.
class Child {
 public:
  Child(bool pid1, const std::string& logPath, const std::function<void()>& body) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    reap_ = ::fork();
    if (reap_ == 0) {
      ::close(p[0]);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ::dup2(log, 2);
      auto tell = [&](pid_t pid) {
        [[maybe_unused]] ssize_t n = ::write(p[1], &pid, sizeof pid);
        ::close(p[1]);
      };
      if (!pid1) {
        tell(::getpid());
        body();
        ::_exit(98);
      }
      if (::unshare(CLONE_NEWPID) != 0) ::_exit(97);
      pid_t run = ::fork();
      if (run == 0) {
        ::close(p[1]);
        if (::getpid() != 1) ::_exit(95);
        body();
        ::_exit(98);
      }
      if (run < 0) ::_exit(96);
      tell(run);
      ::close(p[1]);
      int st = 0;
      while (::waitpid(run, &st, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    ::close(p[1]);
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 10000) == 1 && ::read(p[0], &target_, sizeof target_) != sizeof target_) target_ = -1;
    ::close(p[0]);
  }
  ~Child() {
    if (reap_ > 0 && !status_) {
      if (target_ > 0) ::kill(target_, SIGKILL);
      ::kill(reap_, SIGKILL);
      ::waitpid(reap_, nullptr, 0);
    }
  }
  // The process that gets the signals.
  pid_t target() const { return target_; }
  bool Running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(reap_, &st, WNOHANG) != reap_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // The exit status (128 + the signal when killed by one); none when the
  // child still runs after `bound`.
  std::optional<int> Wait(std::chrono::milliseconds bound) {
    WaitFor([&] { return !Running(); }, bound);
    return status_;
  }

 private:
  pid_t reap_ = -1;
  pid_t target_ = -1;
  std::optional<int> status_;
};

// What start-up does before its first task starts; `ready` is written once
// signals are taken.
void StartAsTheMonitor(const std::string& ready) {
  BlockExitSignals();
  StartExitSignalTask([] { ExitProcess(0); });
  Touch(ready);
}

struct SignalCase {
  const char* name;
  int sig;
  bool pid1;
};

const SignalCase kSignalCases[] = {
    {"SIGTERM", SIGTERM, false},
    {"SIGINT", SIGINT, false},
    {"SIGTERM as PID 1", SIGTERM, true},
    {"SIGINT as PID 1", SIGINT, true},
};

TEST(ExitSignals, IdleMonitorEndsAtOnceWithStatus0) {
  for (const auto& c : kSignalCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string ready = dir.Join("ready");
    Child child(c.pid1, dir.Join("log"), [&] {
      StartAsTheMonitor(ready);
      for (;;) ::pause();
    });
    ASSERT_GT(child.target(), 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }, 10s));
    ASSERT_EQ(::kill(child.target(), c.sig), 0);
    EXPECT_EQ(child.Wait(10s), std::optional<int>(0)) << testing::ReadFile(dir.Join("log"));
    const std::string said = std::string("Received signal ") + (c.sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", exiting";
    EXPECT_NE(testing::ReadFile(dir.Join("log")).find(said), std::string::npos) << testing::ReadFile(dir.Join("log"));
  }
}

// The monitor program itself, started the way a pod starts it, gets the
// signal while its start-up waits for the API server (which holds every
// request): it ends at once with status 0.
TEST(ExitSignals, MonitorProgramEndsWithStatus0WhileStartUpWaits) {
  const std::string monitor = testing::BinaryDir() + "/qv-oci-mon";
  for (const auto& c : kSignalCases) {
    if (c.sig == SIGINT && !c.pid1) continue;
    SCOPED_TRACE(c.name);
    fake::FakeCluster cluster;
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, release = false;
    cluster->SetHook([&](const fake::Request&) {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return release; });
    });
    testing::TempDir dir;
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = {monitor, "-x", "kubernetes", "--endpoint", "127.0.0.1:0"};
    std::vector<std::string> env = {"KUBECONFIG=" + cluster.kubeconfig};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("KUBECONFIG=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child child(c.pid1, dir.Join("log"), [&] {
      // The alerts file goes to a /var of its own.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("none", "/var", "tmpfs", 0, nullptr) != 0) {
        ::_exit(99);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    });
    ASSERT_GT(child.target(), 0);
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return asked; })) << testing::ReadFile(dir.Join("log"));
    }
    ASSERT_EQ(::kill(child.target(), c.sig), 0);
    EXPECT_EQ(child.Wait(10s), std::optional<int>(0)) << testing::ReadFile(dir.Join("log"));
    const std::string said = std::string("Received signal ") + (c.sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", exiting";
    EXPECT_NE(testing::ReadFile(dir.Join("log")).find(said), std::string::npos) << testing::ReadFile(dir.Join("log"));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    cluster->SetHook(nullptr);
  }
}

// The new build's installer tells that it runs, then waits until the test
// releases it (bounded), then succeeds or fails as told.
const char* kBlockingInstaller = R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
: > "$here/../installer-started"
i=0
while [ ! -e "$here/../release" ]; do
  i=$((i+1)); [ $i -gt 1200 ] && exit 2
  sleep 0.05
done
[ -e "$here/../fail" ] && exit 1
echo "new config" > "$here/../oci/config.json"
exit 0
)SH";

TEST(ExitSignals, SignalDuringASwitchOverEndsTheProcessAfterIt) {
  struct Case {
    const char* name;
    int sig;
    bool pid1;
    bool installerFails;
    const char* wantQv;  // the build in place after the exit
  } cases[] = {
      {"SIGTERM, switch-over completes", SIGTERM, false, false, "new qv"},
      {"SIGTERM as PID 1, switch-over completes", SIGTERM, true, false, "new qv"},
      {"SIGINT as PID 1, switch-over rolled back", SIGINT, true, true, "old qv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("opt/oci/rootfs/.qv_version", "2.5.0\n");
    dir.Write("opt/oci/rootfs/usr/local/bin/qv", "old qv");
    dir.Write("opt/bin/qv-runc", "#!/bin/sh\necho old\n", 0755);
    dir.Write("opt/oci/config.json", "old config");
    dir.Write("opt/oci/inst-staging/oci/rootfs/.qv_version", "2.6.0\n");
    dir.Write("opt/oci/inst-staging/oci/rootfs/usr/local/bin/qv", "new qv");
    dir.Write("opt/oci/inst-staging/bin/qv-runc", kBlockingInstaller, 0755);
    if (c.installerFails) dir.Write("opt/fail", "");
    const std::string opt = dir.Join("opt");
    const std::string ready = dir.Join("ready");
    const std::string logPath = dir.Join("log");
    Child child(c.pid1, logPath, [&] {
      StartAsTheMonitor(ready);
      InstallContext ctx;
      ctx.paths = {opt, dir.Join("etc-qvn"), dir.Join("sysd")};
      ctx.extlOptQvnDir = opt;
      ctx.hostExecutor = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
      Error err = switchOciInstall(ctx, {});
      log::WithError(err).Info("switch-over returned");
      for (;;) ::pause();
    });
    ASSERT_GT(child.target(), 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir.Join("opt/installer-started")); }, 30s))
        << testing::ReadFile(logPath);
    ASSERT_EQ(::kill(child.target(), c.sig), 0);
    const std::string waiting =
        std::string("Received signal ") + (c.sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", exiting after the switch-over";
    EXPECT_TRUE(WaitFor([&] { return testing::ReadFile(logPath).find(waiting) != std::string::npos; }, 10s))
        << testing::ReadFile(logPath);
    EXPECT_TRUE(child.Running()) << testing::ReadFile(logPath);
    dir.Write("opt/release", "");
    EXPECT_EQ(child.Wait(30s), std::optional<int>(0)) << testing::ReadFile(logPath);
    // It ended once the switch-over had finished, whichever way.
    EXPECT_EQ(testing::ReadFile(dir.Join("opt/oci/rootfs/usr/local/bin/qv")), c.wantQv);
    EXPECT_FALSE(fs::exists(SwitchJournalPath(opt)));
    if (c.installerFails) {
      EXPECT_NE(testing::ReadFile(logPath).find("ROLLBACK: Rollback completed with 0 errors"), std::string::npos)
          << testing::ReadFile(logPath);
    }
  }
}

// Nested marks in one task are one switch-over, also when the inner one is
// taken after the exit was asked for; a new switch-over never begins then.
TEST(ExitSignals, NoSwitchOverBeginsOnceTheExitIsAsked) {
  testing::TempDir dir;
  const std::string ready = dir.Join("ready");
  const std::string logPath = dir.Join("log");
  const std::string asked = dir.Join("asked");
  const std::string began = dir.Join("began");
  const std::string go = dir.Join("go");
  Child child(false, logPath, [&] {
    BlockExitSignals();
    StartExitSignalTask([] { ExitProcess(0); });
    std::thread([&] {
      SwitchOverInProgress outer;
      Touch(ready);
      WaitFor([&] { return fs::exists(go); }, 30s);
      SwitchOverInProgress nested;
    }).detach();
    WaitFor([&] { return fs::exists(asked); }, 30s);
    SwitchOverInProgress another;
    Touch(began);
    for (;;) ::pause();
  });
  ASSERT_GT(child.target(), 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }, 10s));
  ASSERT_EQ(::kill(child.target(), SIGTERM), 0);
  EXPECT_TRUE(WaitFor(
      [&] { return testing::ReadFile(logPath).find("exiting after the switch-over") != std::string::npos; }, 10s))
      << testing::ReadFile(logPath);
  Touch(asked);
  // Time for the new switch-over to begin if it could.
  WaitFor([&] { return fs::exists(began); }, 500ms);
  Touch(go);
  EXPECT_EQ(child.Wait(10s), std::optional<int>(0)) << testing::ReadFile(logPath);
  EXPECT_FALSE(fs::exists(began));
}

}  // namespace
}  // namespace qv::monitor
