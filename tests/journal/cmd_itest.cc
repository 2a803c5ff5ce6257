// The tailers running real processes: the tool (a script standing in for
// /qv-log-tail, which is the product's own program) started, replaced and
// stopped; StartLogTailer's choice against real controllers on a namespace
// host; the host tailer running in the host's namespaces while the reaper
// keeps collecting children.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "common/hexec.h"
#include "common/reaper.h"
#include "journal/cmd.h"
#include "service/fakehost.h"
#include "service/selection.h"
#include "testing/testing.h"

namespace qv::journal {
namespace {

using namespace std::chrono_literals;

// A stand-in for the tool: "-n 1" is the probe (answered with status
// `probe`, after `probeHang` seconds when given); any other run records its
// arguments, its TZ and pid, then waits.
std::string ToolScript(const testing::TempDir& tmp, int probe, int probeHang = 0) {
  // The script writes env, then args, then pids, so a test that has seen a line in pids can read
  // the other two. Its last step is an exec, which keeps the process id: the recorded pid is that
  // of the process the tailer started and has to end.
  std::string dir = tmp.path();
  tmp.Write("tool",
            "#!/bin/sh\n"
            "if [ \"$1\" = -n ] && [ \"$2\" = 1 ] && [ $# = 2 ]; then echo 'probe answer'; sleep " +
                std::to_string(probeHang) + "; exit " + std::to_string(probe) +
                "; fi\n"
                "echo \"TZ=$TZ\" >> " +
                dir +
                "/env\n"
                "for a; do printf '<%s>' \"$a\" >> " +
                dir + "/args; done\necho >> " + dir + "/args\necho $$ >> " + dir + "/pids\nexec sleep 600\n",
            0755);
  return tmp.Join("tool");
}

// Text after the last newline is dropped, so a line still being written is not counted: "a\nb"
// gives just "a".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Polls for about 10 s (400 times 25 ms). On a time-out it returns what is there, so callers check
// the size before they index, unless an earlier wait already proves the line exists.
std::vector<std::string> WaitLines(const std::string& file, size_t n) {
  for (int i = 0; i < 400; i++) {
    auto lines = SplitLines(testing::ReadFile(file));
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(25ms);
  }
  return SplitLines(testing::ReadFile(file));
}

// Signal 0 delivers nothing and just tests that the pid exists. An ended child that has not been
// waited for still exists, so WaitDead also needs the process to be collected.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }
bool WaitDead(pid_t pid) {
  for (int i = 0; i < 400 && Alive(pid); i++) std::this_thread::sleep_for(25ms);
  return !Alive(pid);
}

// Builds the form the script writes to its args file, leaving out the program name: {"tool", "-n",
// "3"} gives "<-n><3>".
std::string Args(const std::vector<std::string>& cmd) {
  std::string out;
  for (size_t i = 1; i < cmd.size(); i++) out += "<" + cmd[i] + ">";
  return out;
}

// Takes one tailer through start, second start, stop and a repeated stop, judging by the pids the
// script records rather than by the tailer's own word.
TEST(LocalLogTailerRunTest, StartReplacesAndStopEnds) {
  testing::TempDir tmp;
  testing::LogCapture capture;
  std::string tool = ToolScript(tmp, 0);
  // The tool prints times in the monitor's zone: it gets the given environment.
  auto made =
      NewLocalLogTailer({}, "42", 3, "quvenor.service", {WithToolPath(tool), WithEnvironment({"TZ=Asia/Tokyo"})});
  ASSERT_FALSE(made.err);
  auto& t = made.value;

  ASSERT_FALSE(t->Start());
  auto pids = WaitLines(tmp.Join("pids"), 1);
  ASSERT_EQ(pids.size(), 1u);
  pid_t first = std::stoi(pids[0]);
  EXPECT_TRUE(Alive(first));
  EXPECT_EQ(WaitLines(tmp.Join("args"), 1)[0], Args(t->GetCmd()));
  EXPECT_EQ(WaitLines(tmp.Join("env"), 1)[0], "TZ=Asia/Tokyo");
  EXPECT_TRUE(capture.Contains("msg=\"> run-local: " + tool +
                               " --follow -P @ -tf  -u quvenor.service -u quvenor-output.service -u init.scope -n 3 "
                               "-p 42\""))
      << capture.Text();

  // A second start replaces the running command.
  ASSERT_FALSE(t->Start());
  // The file is appended to, so the second run's pid is on the second line and the first stays in
  // place.
  pids = WaitLines(tmp.Join("pids"), 2);
  ASSERT_EQ(pids.size(), 2u);
  pid_t second = std::stoi(pids[1]);
  EXPECT_TRUE(WaitDead(first));
  EXPECT_TRUE(Alive(second));

  t->Stop();
  EXPECT_TRUE(WaitDead(second));
  t->Stop();  // nothing running: nothing to do
}

// Stop is not called here and the tailer is still held by made, so the stop request is what has to
// end the process.
TEST(LocalLogTailerRunTest, CancelledContextEndsTheRun) {
  testing::TempDir tmp;
  std::stop_source ctx;
  auto made = NewLocalLogTailer(ctx.get_token(), "", 1, "", {WithToolPath(ToolScript(tmp, 0))});
  ASSERT_FALSE(made.err);
  ASSERT_FALSE(made.value->Start());
  auto pids = WaitLines(tmp.Join("pids"), 1);
  ASSERT_EQ(pids.size(), 1u);
  ctx.request_stop();
  EXPECT_TRUE(WaitDead(std::stoi(pids[0])));
}

// The result is shared because the controller is given it as well, while the tests go on passing
// the plain pointer to StartLogTailer.
std::shared_ptr<HostExec> HostExecFor(const testing::FakeHost& host) {
  auto made = NewHostExec(host.NsDir(), ReadProcessEnvironment());
  return std::shared_ptr<HostExec>(std::move(made.value));
}

TEST(StartLogTailerTest, WorkingToolFollowsWithTheServicesPid) {
  if (::geteuid() != 0) GTEST_SKIP() << "the namespace host needs root";
  testing::FakeHost host("systemd");
  host.Set("units/quvenor/load", "loaded\n");
  host.Set("units/quvenor/active", "active\n");
  // This pid has to travel from the controller into the tool's -p argument, where the test looks
  // for it.
  host.Set("units/quvenor/pid", "4242\n");
  auto hexec = HostExecFor(host);
  auto ctl = service::NewController("quvenor", service::kTypeNsSysd, hexec);
  ASSERT_FALSE(ctl.err) << ctl.err.message();

  testing::TempDir tmp;
  testing::LogCapture capture;
  // The probe's answer is logged at trace level, and the check on it below would fail at a higher
  // one.
  log::SetLevel(log::Level::Trace);
  std::string tool = ToolScript(tmp, 0);
  auto tailer = StartLogTailer(*ctl.value, 20000, hexec.get(), {WithToolPath(tool)});
  EXPECT_TRUE(tailer);

  // Never started: it just supplies the command line expected for this pid, line count and service
  // name.
  auto want = NewLocalLogTailer({}, "4242", 20000, ctl.value->GetServiceName(), {WithToolPath(tool)});
  auto args = WaitLines(tmp.Join("args"), 1);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], Args(want.value->GetCmd()));
  EXPECT_NE(args[0].find("<-n><20000><-p><4242>"), std::string::npos);
  EXPECT_TRUE(capture.Contains("level=trace msg=\"> qv-log-tail returned 'probe answer\\n'\"")) << capture.Text();
  EXPECT_TRUE(capture.Contains("msg=\"> Starting local log-tailer\"")) << capture.Text();
}

TEST(StartLogTailerTest, FailedProbeFollowsOnTheHostOutsideTheReapersLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "the namespace host needs root";
  testing::FakeHost host("upstart");
  auto hexec = HostExecFor(host);
  auto ctl = service::NewController("quvenor", service::kTypeNsUps, hexec);
  ASSERT_FALSE(ctl.err) << ctl.err.message();

  // The reaper has to be running for the last part of the test, which checks that host commands
  // still finish while the follower is alive.
  DefaultReaper().Start();
  testing::TempDir tmp;
  testing::LogCapture capture;
  log::SetLevel(log::Level::Trace);
  auto tailer =
      StartLogTailer(*ctl.value, 20000, hexec.get(), {WithToolPath(ToolScript(tmp, 1)), WithHostNsDir(host.NsDir())});
  EXPECT_TRUE(tailer);
  EXPECT_TRUE(capture.Contains("error=\"exit status 1\"")) << capture.Text();
  EXPECT_TRUE(capture.Contains("msg=\"> Starting host log-tailer for " + ctl.value->String() + "\"")) << capture.Text();

  // The follower runs in the host's mount namespace.
  std::string hostMnt = std::filesystem::read_symlink(host.NsDir() + "/mnt");
  pid_t tail = -1;
  for (int i = 0; i < 400 && tail < 0; i++) {
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      std::string cmdline = testing::ReadFile(p.path().string() + "/cmdline");
      // The arguments in cmdline end in NUL bytes. The length is given because a plain literal
      // would stop at the first of them: 5 for tail, 3 for -F and 18 for the path make 26.
      if (cmdline != std::string("tail\0-F\0/var/log/messages\0", 26)) continue;
      std::error_code ec;
      // A process may end between the listing and this read; the error code keeps that from
      // throwing, and the empty path matches nothing. Comparing namespaces also rules out a tail
      // with the same arguments running elsewhere.
      if (std::filesystem::read_symlink(p.path() / "ns/mnt", ec) == hostMnt) tail = std::stoi(p.path().filename());
    }
    if (tail < 0) std::this_thread::sleep_for(25ms);
  }
  EXPECT_GT(tail, 0) << capture.Text();
  EXPECT_TRUE(
      capture.Contains("msg=\"> run-host: /bin/sh -c if [ -f /var/log/upstart/quvenor.log ]; then exec tail "
                       "-F /var/log/upstart/quvenor.log; else exec tail -F /var/log/messages; fi\""))
      << capture.Text();

  // Protected host commands keep running while the follower lives, and
  // children keep being reaped in between.
  for (int i = 0; i < 3; i++) {
    // Run goes to another thread so that the wait can be bounded. Were the reaper's lock held for
    // as long as the follower lives, the command would not get through within the 20 s.
    auto run = std::async(std::launch::async, [&] { return hexec->Run(nullptr, "/bin/true"); });
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "host command blocked behind the reaper";
    EXPECT_FALSE(run.get());
  }
  // A pid of -1 would make kill address every process it may signal, and Alive would then say
  // nothing about the follower.
  if (tail > 0) {
    EXPECT_TRUE(Alive(tail));
  }
}

// A probe that never ends is killed, and counts as a failed one.
TEST(StartLogTailerTest, HangingProbeIsKilledAndTheHostFollows) {
  if (::geteuid() != 0) GTEST_SKIP() << "the namespace host needs root";
  testing::FakeHost host("upstart");
  auto hexec = HostExecFor(host);
  auto ctl = service::NewController("quvenor", service::kTypeNsUps, hexec);
  ASSERT_FALSE(ctl.err) << ctl.err.message();

  testing::TempDir tmp;
  testing::LogCapture capture;
  log::SetLevel(log::Level::Trace);
  auto started = std::async(std::launch::async, [&] {
    // The script would exit with 0 after 60 s, which counts as a working tool. Just the 300 ms
    // limit can turn this probe into a failed one and lead to the host tailer.
    return StartLogTailer(*ctl.value, 20000, hexec.get(),
                          {WithToolPath(ToolScript(tmp, 0, 60)), WithHostNsDir(host.NsDir()), WithProbeWait(300ms)});
  });
  // The 30 s bound is shorter than the script's 60 s sleep, so returning in time shows that the
  // probe was not waited out.
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready) << "the probe was not killed";
  auto tailer = started.get();
  EXPECT_TRUE(tailer);
  // The script prints its answer before it sleeps, so the output read up to the kill is expected
  // in the log beside the time-out.
  EXPECT_TRUE(
      capture.Contains("level=trace msg=\"> qv-log-tail returned 'probe answer\\n'\" error=\"killed after "
                       "300ms: Timeout\""))
      << capture.Text();
  EXPECT_TRUE(capture.Contains("msg=\"> Starting host log-tailer for " + ctl.value->String() + "\"")) << capture.Text();
}

}  // namespace
}  // namespace qv::journal
