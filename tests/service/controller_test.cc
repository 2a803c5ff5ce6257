// Controller selection and the default host runner, against the namespace host.
#include "service/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "common/hexec.h"
#include "service/base.h"
#include "service/fakehost.h"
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

using qv::testing::FakeHost;
using qv::testing::LogCapture;

// The runner enters the namespaces under the fake host's NsDir(), so the commands a controller
// sends through it are the ones host.Calls() reports.
std::shared_ptr<HostRunner> Runner(const FakeHost& host) {
  std::shared_ptr<HostExec> e = NewHostExec(host.NsDir(), ReadProcessEnvironment()).value;
  e->SetQuiet();
  return e;
}

// Each row makes a fresh host and checks both the choice and the probes that led to it. For
// upstart with nothing forced, D-Bus fails on the missing socket, systemctl is tried next, and
// initctl then answers, giving kTypeNsUps.
TEST(NewController, PicksTheInitSystemTheHostAnswersFor) {
  struct {
    const char* init;
    const char* forced;
    const char* wantType;  // empty: no controller
    // The exact commands in order, one per line, so an extra probe or a changed order fails the
    // row.
    const char* hostCalls;
  } cases[] = {
      {"systemd", "", kTypeNsSysd, "systemctl show-environment\n"},
      {"upstart", "", kTypeNsUps, "systemctl show-environment\ninitctl version\n"},
      {"systemd", "nsups", "", "initctl version\n"},
      {"upstart", "nssysd", "", "systemctl show-environment\n"},  // a failed forced kind is not replaced
      {"systemd", "dbus", "", ""},
      {"systemd", "bogus", "", ""},  // names no kind: nothing runs on the host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.init) + "/" + c.forced);
    FakeHost host(c.init);
    LogCapture logs;
    log::SetLevel(log::Level::Debug);
    // No system bus here, whatever the machine runs.
    auto r = NewController("quvenor", c.forced, Runner(host), OnBus("unix:path=/nonexistent/qvtest-system-bus"));
    EXPECT_EQ(host.Calls(), c.hostCalls);
    EXPECT_FALSE(logs.Contains("Generating default HostRunner"));
    // The message is expected for every non-empty forced value, even "bogus", which selects
    // nothing.
    EXPECT_EQ(logs.Contains("Forcing service controller to"), *c.forced != 0);
    // Only an attempt at D-Bus logs a D-Bus failure.
    bool triedDbus = !*c.forced || std::string(c.forced) == "dbus";
    EXPECT_EQ(logs.Contains("DBus connection failed"), triedDbus);
    if (*c.wantType) {
      // r.value is dereferenced below, so an error here has to end the test, leaving the later
      // rows unrun.
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value->GetType(), c.wantType);
      EXPECT_EQ(r.value->GetServiceName(), "quvenor");
    } else {
      EXPECT_EQ(r.err.message(), "Could not initialize service controller");
      EXPECT_TRUE(logs.Contains(
          "level=error msg=\"No suitable service controller for this platform and/or mounts configuration\""));
    }
  }
}

TEST(NewController, WithoutRunnerEntersTheHostProcNamespaces) {
  LogCapture logs;
  auto r = NewController("quvenor", kTypeNsSysd, nullptr);
  EXPECT_TRUE(logs.Contains("msg=\"Generating default HostRunner via /host_proc/1/ns\""));
  // Where the machine does have this path the outcome depends on its init system, so only the log
  // line is checked there.
  if (access("/host_proc/1/ns/mnt", F_OK) != 0) {
    EXPECT_TRUE(r.err);
  }
}

std::string Readlink(const std::string& p) {
  char buf[256];
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // (-1) gives an empty string.
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(DefaultHostRunner, EntersMountAndNetButNotIpcThroughTheHook) {
  FakeHost host;
  std::atomic<int> hooked{0};
  LogCapture logs;
  auto runner = NewDefaultHostRunner(host.NsDir(), [&](const std::function<Error()>& run) {
    ++hooked;
    return run();
  });
  BufferWriter out;
  // Status 4 follows the output, showing that a failing command still delivers what it printed.
  Error err =
      runner->Run(&out, "/bin/sh", {"-c", "readlink /proc/self/ns/mnt /proc/self/ns/net /proc/self/ns/ipc; exit 4"});
  EXPECT_EQ(err.message(), "exit status 4");
  EXPECT_EQ(hooked.load(), 1);
  // The mount and network links must match the fake host's, while the IPC link must remain this
  // process's own.
  EXPECT_EQ(out.String(), Readlink(host.NsDir() + "/mnt") + "\n" + Readlink(host.NsDir() + "/net") + "\n" +
                              Readlink("/proc/self/ns/ipc") + "\n");
  EXPECT_EQ(logs.Text(), "");  // the default runner logs nothing
}

}  // namespace
}  // namespace qv::service
