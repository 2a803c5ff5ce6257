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

}  // namespace
}  // namespace qv
