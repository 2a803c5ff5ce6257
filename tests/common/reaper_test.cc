// The zombie reaper against real child processes.
#include "common/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/hexec.h"
#include "common/log.h"
#include "service/fakehost.h"
#include "testing/testing.h"

extern char** environ;

namespace qv {
namespace {

using qv::testing::LogCapture;

// A child nobody waits for: the reaper's business.
pid_t Orphan(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// The reaper's line for a pid, once it is there.
std::string ReapedLine(const LogCapture& logs, pid_t pid) {
  const std::string needle = "msg=\"REAPER: Reaped pid " + std::to_string(pid) + "\"";
  for (int i = 0; i < 2000; ++i) {
    for (const auto& line : logs.Lines()) {
      if (line.find(needle) != std::string::npos) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Our children that have ended and are not collected.
std::vector<pid_t> Zombies() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

void WaitActive(ReaperAPI& r, bool want) {
  for (int i = 0; i < 500 && r.IsActive() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Reaper, LifecycleKeepsOneLoop) {
  LogCapture logs;
  ReaperAPI& r = DefaultReaper();
  EXPECT_FALSE(r.RunProtected({}));
  r.Shutdown();  // before any Start: nothing to stop
  EXPECT_FALSE(r.IsActive());
  r.Start();
  WaitActive(r, true);
  r.Start();
  for (int i = 0; i < 500 && Count(logs.Text(), "REAPER: Starting ...") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  WaitActive(r, true);
  EXPECT_TRUE(r.IsActive());
  EXPECT_EQ(Count(logs.Text(), "REAPER: Starting ..."), 2u);
  EXPECT_EQ(Count(logs.Text(), "REAPER: Exiting ..."), 1u);
  r.Shutdown();
  EXPECT_FALSE(r.IsActive());
  EXPECT_EQ(Count(logs.Text(), "REAPER: Exiting ..."), 2u);
  r.Shutdown();
  EXPECT_EQ(Count(logs.Text(), "REAPER: Exiting ..."), 2u);
}

TEST(Reaper, ReportsExitCodeAndSignal) {
  LogCapture logs;
  log::SetLevel(log::Level::Debug);
  DefaultReaper().Start();
  pid_t sleeper = Orphan("exec sleep 100");
  pid_t three = Orphan("exit 3");
  std::string line = ReapedLine(logs, three);
  EXPECT_NE(line.find(" rc=3 sig=none stat=768"), std::string::npos) << line;
  // The sleeper was still running during that cycle.
  EXPECT_TRUE(logs.Contains("msg=\"> REAPER: Missed reap 0\" stat=0")) << logs.Text();

  ::kill(sleeper, SIGKILL);
  line = ReapedLine(logs, sleeper);
  EXPECT_NE(line.find(" rc=-1 sig=killed stat=9"), std::string::npos) << line;
  for (int i = 0; i < 500 && !logs.Contains("> REAPER: All children reaped"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logs.Contains("msg=\"> REAPER: All children reaped\""));
  EXPECT_TRUE(Zombies().empty());
  DefaultReaper().Shutdown();
}

TEST(Reaper, ProtectedRunsKeepTheirStatusAmidDyingChildren) {
  qv::testing::FakeHost host;
  LogCapture logs;
  DefaultReaper().Start();
  auto exec = NewHostExec(host.NsDir(), ReadProcessEnvironment()).value;
  exec->SetQuiet();

  std::atomic<int> wrong{0};
  std::atomic<bool> running{true};
  std::vector<pid_t> orphans;
  std::thread killer([&] {
    while (running) {
      orphans.push_back(Orphan("exit 7"));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  auto runner = [&](int id) {
    for (int i = 0; i < 25; ++i) {
      int code = (id + i) % 4;
      const std::string want = code ? "exit status " + std::to_string(code) : "";
      // Through the host executor and straight under RunProtected.
      Error e1 = exec->Run(nullptr, "/bin/sh", {"-c", "exit " + std::to_string(code)});
      Error e2 = DefaultReaper().RunProtected([&] {
        return ExecAndWait({"/bin/sh", "-c", "exit " + std::to_string(code)}, nullptr, nullptr);
      });
      if (e1.message() != want || e2.message() != want) ++wrong;
    }
  };
  std::thread a(runner, 0), b(runner, 1), c(runner, 2);
  a.join();
  b.join();
  c.join();
  running = false;
  killer.join();

  EXPECT_EQ(wrong.load(), 0);
  ASSERT_GT(orphans.size(), 10u);
  for (int i = 0; i < 2000 && Count(logs.Text(), "REAPER: Reaped pid") < orphans.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = logs.Text();
  for (pid_t pid : orphans) {
    const std::string line = "msg=\"REAPER: Reaped pid " + std::to_string(pid) + "\" rc=7 ";
    ASSERT_NE(text.find(line), std::string::npos) << pid;
  }
  // Every reaped child was one of the orphans: no protected child was taken.
  EXPECT_EQ(Count(logs.Text(), "REAPER: Reaped pid"), orphans.size());
  EXPECT_TRUE(Zombies().empty());
  DefaultReaper().Shutdown();
}

// The writers-first rule: once a cycle waits behind a protected run, a new
// protected run waits too, and one with a stop token gives up at its stop.
TEST(Reaper, AWaitingCycleHoldsBackNewProtectedRuns) {
  LogCapture logs;
  ReaperAPI& r = DefaultReaper();
  r.Start();
  WaitActive(r, true);
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread held([&] {
    Error err = r.RunProtected([&] {
      holding.set_value();
      released.wait();
      return Error();
    });
    EXPECT_FALSE(err);
  });
  holding.get_future().wait();
  pid_t orphan = Orphan("exit 0");
  for (int i = 0; i < 2000 && !DefaultReaperCycleWaitingForTest(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(DefaultReaperCycleWaitingForTest());

  bool ran = false;
  TimedRun late = RunUntilTimeout(std::chrono::milliseconds(200), [&](std::stop_token ctx) {
    return r.RunProtectedWithContext(ctx, [&] {
      ran = true;
      return Error();
    });
  });
  EXPECT_TRUE(late.timedOut);
  EXPECT_EQ(late.err, ErrCanceled()) << late.err;
  EXPECT_FALSE(ran);
  EXPECT_FALSE(logs.Contains("REAPER: Reaped pid " + std::to_string(orphan)));  // the cycle still waits

  release.set_value();
  held.join();
  EXPECT_NE(ReapedLine(logs, orphan), "");
  r.Shutdown();
}

// Points the kernel's next pid at `want` and starts `script` there; -1 when
// the setting cannot be written (no privilege) or others keep taking the pid.
pid_t OrphanWithPid(pid_t want, const std::string& script) {
  for (int i = 0; i < 50; ++i) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!last) return -1;
    last << want - 1;
    last.close();
    if (!last) return -1;
    pid_t got = Orphan(script);
    if (got == want) return got;
    ::kill(got, SIGKILL);  // the reaper collects it
  }
  return -1;
}

// A run outside the reaper's protection (the log tailers' kind): the reaper
// collects its child, the pid goes to another process, and then the run is
// stopped. The stop must not reach that other process.
TEST(Reaper, AStopOutsideAProtectedRunNeverSignalsACollectedPid) {
  LogCapture logs;
  DefaultReaper().Start();
  WaitActive(DefaultReaper(), true);
  BufferWriter out;
  std::stop_source stop;
  Error runErr;
  // The shell ends at once; the sleep it leaves keeps the output open, so
  // the run goes on after its child was collected.
  std::thread run([&] {
    runErr = ExecAndWait({"/bin/sh", "-c", "sleep 600 & echo $!; echo $$"}, &out, &out, {}, stop.get_token());
  });
  std::vector<std::string> pids;
  for (int i = 0; i < 2000 && pids.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pids.clear();
    std::istringstream in(out.String());
    for (std::string l; std::getline(in, l);) pids.push_back(l);
  }
  ASSERT_EQ(pids.size(), 2u) << out.String();
  pid_t sleeper = std::stoi(pids[0]), child = std::stoi(pids[1]);
  EXPECT_NE(ReapedLine(logs, child), "");

  pid_t other = OrphanWithPid(child, "exec sleep 600");
  if (other < 0) {
    stop.request_stop();
    run.join();
    ::kill(sleeper, SIGKILL);
    DefaultReaper().Shutdown();
    GTEST_SKIP() << "the next pid cannot be chosen here";
  }
  stop.request_stop();
  run.join();
  EXPECT_EQ(runErr.message(), "wait: no child processes");  // the reaper had its status
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ifstream stat("/proc/" + std::to_string(other) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  EXPECT_NE(text.find(") S "), std::string::npos) << text;  // still sleeping, not killed
  EXPECT_EQ(Count(logs.Text(), "msg=\"REAPER: Reaped pid " + std::to_string(other) + "\""), 1u);  // as the shell

  ::kill(other, SIGKILL);
  ::kill(sleeper, SIGKILL);
  const std::string otherReaped = "msg=\"REAPER: Reaped pid " + std::to_string(other) + "\"";
  for (int i = 0; i < 400 && Count(logs.Text(), otherReaped) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  DefaultReaper().Shutdown();
}

}  // namespace
}  // namespace qv
