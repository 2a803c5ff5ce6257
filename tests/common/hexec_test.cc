// The host executor against a namespace host entered with the real nsenter.
#include "common/hexec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/reaper.h"
#include "service/fakehost.h"
#include "testing/testing.h"

namespace qv {
namespace {

using qv::testing::FakeHost;
using qv::testing::LogCapture;

std::string Readlink(const std::string& p) {
  char buf[256];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class HexecTest : public ::testing::Test {
 protected:
  FakeHost host_;
  EnvironmentPtr env_ = NewEnvironment({"PATH=/usr/bin:/bin"});
  std::unique_ptr<HostExec> exec_ = NewHostExec(host_.NsDir(), env_).value;
};

TEST_F(HexecTest, EntersTheHostsMountNetAndIpcNamespaces) {
  BufferWriter out;
  ASSERT_FALSE(exec_->Run(&out, "/bin/sh", {"-c", "readlink /proc/self/ns/mnt /proc/self/ns/net /proc/self/ns/ipc"}));
  std::string want;
  for (const char* ns : {"mnt", "net", "ipc"}) {
    std::string host = Readlink(host_.NsDir() + "/" + ns);
    ASSERT_NE(host, Readlink(std::string("/proc/self/ns/") + ns)) << ns;
    want += host + "\n";
  }
  EXPECT_EQ(out.String(), want);
}

TEST_F(HexecTest, ExitStatusAndOutputKeptInOrder) {
  BufferWriter out;
  Error err = exec_->Run(&out, "/bin/sh", {"-c", "echo a; echo b >&2; echo c; exit 3"});
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_EQ(out.String(), "a\nb\nc\n");

  BufferWriter o, e;
  EXPECT_FALSE(exec_->RunSeparate(&o, &e, "/bin/sh", {"-c", "echo out; echo err >&2"}));
  EXPECT_EQ(o.String(), "out\n");
  EXPECT_EQ(e.String(), "err\n");
}

TEST_F(HexecTest, AnExitIsToldFromOtherEndsByItsStatus) {
  struct {
    const char* script;
    std::optional<int> status;
  } rows[] = {{"exit 3", 3}, {"kill -KILL $$", std::nullopt}, {"exit 0", std::nullopt}};
  for (const auto& r : rows) {
    BufferWriter out;
    Error err = exec_->Run(&out, "/bin/sh", {"-c", r.script});
    EXPECT_EQ(err.ExitStatus(), r.status) << r.script;
    EXPECT_EQ(Error::Wrap("probe", err).ExitStatus(), r.status) << r.script;  // kept through a wrap
  }
  BufferWriter out;
  Error notStarted = ExecAndWait({"/no/such/program"}, &out, &out);
  EXPECT_TRUE(notStarted);
  EXPECT_FALSE(notStarted.ExitStatus()) << notStarted;
}

TEST_F(HexecTest, FailuresToEnterOrFindComeBackAsErrors) {
  BufferWriter out;
  Error err = exec_->Run(&out, "no-such-program-here");
  EXPECT_TRUE(HasPrefix(err.message(), "exit status ")) << err.message();
  EXPECT_NE(out.String().find("no-such-program-here"), std::string::npos);

  auto bad = NewHostExec("/proc/no-such-pid/ns", env_).value;
  BufferWriter out2;
  err = bad->Run(&out2, "/bin/true");
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_NE(out2.String().find("/proc/no-such-pid/ns/mnt"), std::string::npos) << out2.String();
}

TEST_F(HexecTest, LogLinesPrefixAndQuietClone) {
  LogCapture logs;
  log::SetLevel(log::Level::Trace);
  auto slash = NewHostExec(host_.NsDir() + "/", env_).value;
  BufferWriter out;
  ASSERT_FALSE(slash->Run(&out, "/bin/true"));
  const std::string ns = host_.NsDir();
  EXPECT_TRUE(logs.Contains("msg=\"> run-host: /bin/true\"")) << logs.Text();
  EXPECT_TRUE(logs.Contains("msg=\"(trace)> run-host: [/usr/bin/nsenter --mount=" + ns + "/mnt --net=" + ns +
                            "/net --ipc=" + ns + "/ipc -- /bin/true]\""))
      << logs.Text();

  auto quiet = exec_->Clone();
  quiet->SetQuiet();
  ASSERT_FALSE(quiet->Run(&out, "/bin/echo", {"quiet-one"}));
  ASSERT_FALSE(exec_->Run(&out, "/bin/echo", {"loud-one"}));
  EXPECT_FALSE(logs.Contains("> run-host: /bin/echo quiet-one"));
  EXPECT_TRUE(logs.Contains("(trace)> run-host: [/usr/bin/nsenter --mount=" + ns));
  EXPECT_TRUE(logs.Contains("-- /bin/echo quiet-one]"));
  EXPECT_TRUE(logs.Contains("> run-host: /bin/echo loud-one"));
}

TEST_F(HexecTest, SecretsMaskedInEveryLine) {
  LogCapture logs;
  log::SetLevel(log::Level::Trace);
  AddSecretEnvName("QV_HEXEC_IMPORTED");
  exec_->SetEnv({"PATH=/usr/bin:/bin", "REGISTRY_PASS=hunter2", "https_proxy=http://u:pr0xy-pw@p:3128",
                 "QV_HEXEC_IMPORTED=imp0rted"});
  BufferWriter out;
  ASSERT_FALSE(exec_->Run(&out, "/bin/echo", {"REGISTRY_PASS=hunter2"}));
  EXPECT_EQ(out.String(), "REGISTRY_PASS=hunter2\n");
  for (const char* secret : {"hunter2", "pr0xy-pw", "imp0rted"}) EXPECT_FALSE(logs.Contains(secret)) << logs.Text();
  EXPECT_TRUE(logs.Contains("> run-host: /bin/echo REGISTRY_PASS=*******"));
  EXPECT_TRUE(logs.Contains("(trace)> ENV: "));
  EXPECT_TRUE(logs.Contains("-- /bin/echo REGISTRY_PASS=*******"));
}

// The service environment goes to the installer as "-e NAME=value": each
// such argument is masked as an environment entry is, in the info line and
// in the trace line alike.
TEST_F(HexecTest, NameValueArgumentsAreMaskedAsEnvironmentEntries) {
  LogCapture logs;
  log::SetLevel(log::Level::Trace);
  AddSecretEnvName("QV_HEXEC_IMPORTED_ARG");
  BufferWriter out;
  ASSERT_FALSE(
      exec_->Run(&out, "/bin/echo",
                 {"install", "-e", "HTTPS_PROXY=http://user:pr0xy-pw@p:3128", "-e", "QV_HTTP_PROXY=u:qv-pr0xy@p:3128",
                  "-e", "QV_HEXEC_IMPORTED_ARG=imp0rted", "-e", "PATH=/bin", "--mount=/a", "-acltoken", "t0ken"}));
  for (const char* secret : {"pr0xy-pw", "qv-pr0xy", "imp0rted", "t0ken"}) {
    EXPECT_FALSE(logs.Contains(secret)) << secret << " in " << logs.Text();
  }
  const std::string shown =
      "/bin/echo install -e HTTPS_PROXY=http://xxxxx:xxxxx@p:3128 -e QV_HTTP_PROXY=xxxxx:xxxxx@p:3128"
      " -e QV_HEXEC_IMPORTED_ARG=******** -e PATH=/bin --mount=/a -acltoken *****";
  EXPECT_TRUE(logs.Contains("msg=\"> run-host: " + shown + "\"")) << logs.Text();
  EXPECT_TRUE(logs.Contains("-- " + shown + "]\"")) << logs.Text();
}

TEST_F(HexecTest, EnvironmentReplacesOrFollowsTheValue) {
  BufferWriter out;
  exec_->SetEnv({"A=1", "B=two words"});
  ASSERT_FALSE(exec_->Run(&out, "/usr/bin/env"));
  EXPECT_EQ(out.String(), "A=1\nB=two words\n");

  auto clone = exec_->Clone();
  exec_->SetEnv({});
  BufferWriter followed, cloned;
  // Learnt after the executor was made: the next command has it.
  env_->Set("QV_HEXEC_TEST_MARK", "here");
  ASSERT_FALSE(exec_->Run(&followed, "/usr/bin/env"));
  ASSERT_FALSE(clone->Run(&cloned, "/usr/bin/env"));
  EXPECT_EQ(followed.String(), "PATH=/usr/bin:/bin\nQV_HEXEC_TEST_MARK=here\n");
  EXPECT_EQ(cloned.String(), "A=1\nB=two words\n");
  EXPECT_EQ(std::getenv("QV_HEXEC_TEST_MARK"), nullptr);
}

// A run has the environment it is given and no other: never the process's.
TEST(ExecAndWait, EnvironmentIsOnlyTheGivenOne) {
  struct {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"A=1"}, "A=1\n"},
      {{"A=1", "QV_X=two words"}, "A=1\nQV_X=two words\n"},
  };
  for (const auto& c : cases) {
    BufferWriter out;
    ASSERT_FALSE(ExecAndWait({"/usr/bin/env"}, &out, &out, c.env));
    EXPECT_EQ(out.String(), c.want) << Join(c.env, " ");
  }
}

TEST_F(HexecTest, CancellingTheContextKillsTheProcess) {
  std::stop_source cancel;
  BufferWriter out;
  std::thread canceller([&] {
    while (out.String().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.request_stop();
  });
  // The grandchild keeps the output pipe open: the run must still return.
  Error err = exec_->RunWithContext(cancel.get_token(), &out, "/bin/sh", {"-c", "sleep 300 & echo $!; exec sleep 300"});
  canceller.join();
  EXPECT_EQ(err.message(), "signal: killed");
  pid_t grandchild = std::stoi(out.String());
  EXPECT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);

  std::stop_source already;
  already.request_stop();
  EXPECT_TRUE(exec_->RunWithContext(already.get_token(), &out, "/bin/true"));
}

// A reap cycle stuck behind a long protected run holds back every new run;
// a timed run must give up by its deadline instead of queueing without end.
TEST_F(HexecTest, TimedRunKeepsItsDeadlineWhileTheReaperHoldsBack) {
  LockDefaultReaperForTest();
  BufferWriter out;
  auto run = std::async(std::launch::async,
                        [&] { return RunWithTimeout(*exec_, std::chrono::milliseconds(200), &out, "/bin/true"); });
  const bool returnedWhileHeld = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  UnlockDefaultReaperForTest();
  TimedRun r = run.get();
  EXPECT_TRUE(returnedWhileHeld);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.err, ErrCanceled()) << r.err;
}

TEST_F(HexecTest, ProxyFromTheEnvironmentReachesOnlyHostCommands) {
  LogCapture logs;
  env_->Set("QV_HTTP_PROXY", "http://alice:s3cret@proxy.corp:3128");
  SetHostProxyFromEnv(*exec_, *env_);
  BufferWriter out;
  ASSERT_FALSE(exec_->Run(&out, "/bin/sh", {"-c", "echo $http_proxy $https_proxy $PATH"}));
  EXPECT_EQ(out.String(), "http://alice:s3cret@proxy.corp:3128 http://alice:s3cret@proxy.corp:3128 /usr/bin:/bin\n");
  EXPECT_EQ(std::getenv("http_proxy"), nullptr);
  EXPECT_TRUE(
      logs.Contains("msg=\"Detected QV_HTTP_PROXY=http://xxxxx:xxxxx@proxy.corp:3128, setting as HTTP/HTTPS proxy\""))
      << logs.Text();
  EXPECT_FALSE(logs.Contains("s3cret"));

  auto plainEnv = NewEnvironment({"PATH=/usr/bin:/bin"});
  auto other = NewHostExec(host_.NsDir(), plainEnv).value;
  SetHostProxyFromEnv(*other, *plainEnv);  // unset: nothing changes
  BufferWriter plain;
  ASSERT_FALSE(other->Run(&plain, "/bin/sh", {"-c", "echo \"[$http_proxy]\""}));
  EXPECT_EQ(plain.String(), "[]\n");
}

TEST(ProxyMask, UserAndPasswordMasked) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@proxy.corp:3128", "http://xxxxx:xxxxx@proxy.corp:3128"},
      {"http://token@proxy:8080/path", "http://xxxxx@proxy:8080/path"},
      {"user:pw@proxy:3128", "xxxxx:xxxxx@proxy:3128"},
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://proxy/a@b", "http://proxy/a@b"},
      {"http://user:pa/ss@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
      {"http://user:p?w#d@proxy", "http://xxxxx:xxxxx@proxy"},
      {"http://user:pa ss@host:bad", "http://xxxxx:xxxxx@host:bad"},
      {"http:/user:pw@proxy", "xxxxx:xxxxx@proxy"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskProxyURL(c.in), c.want) << c.in;
  EXPECT_EQ(ProxyEnv({"A=1"}, "http://p:1"),
            (std::vector<std::string>{"A=1", "http_proxy=http://p:1", "https_proxy=http://p:1"}));
}

}  // namespace
}  // namespace qv
