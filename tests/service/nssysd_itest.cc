// The systemctl controller against a real systemd: the lab's systemd
// container, entered through its /proc/PID/ns like the monitor enters
// /host_proc/1/ns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "common/hexec.h"
#include "service/base.h"
#include "service/controller.h"
#include "service/selection.h"
#include "testing/testing.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;
using qv::testing::LogCapture;

// Starts the lab's systemd host when needed; its PID, or 0.
int SystemdHostPid() {
  std::string lab = qv::testing::SourceDir() + "/lab/lab.sh";
  if (std::system((lab + " up sysd >/dev/null 2>&1").c_str()) != 0) return 0;
  FILE* f = ::popen((lab + " env").c_str(), "r");
  if (!f) return 0;
  char line[512];
  int pid = 0;
  while (std::fgets(line, sizeof line, f)) std::sscanf(line, "QVLAB_SYSD_PID=%d", &pid);
  ::pclose(f);
  return pid;
}

// systemd refuses a client on its private socket whose PID it cannot see
// ("Incoming private connection from unprivileged client"), and systemctl
// then fails with "Transport endpoint is not connected". The monitor shares
// the node's PID namespace; this test does not share the container's, so its
// commands also enter that PID namespace, with the container's own nsenter.
class PidNsRunner : public HostRunner {
 public:
  explicit PidNsRunner(std::shared_ptr<HostExec> e) : exec_(std::move(e)) {}
  Error Run(Writer* w, const std::string& command, const std::vector<std::string>& args) override {
    std::vector<std::string> all = {"--pid=/proc/1/ns/pid", "--", command};
    all.insert(all.end(), args.begin(), args.end());
    return exec_->Run(w, "/usr/bin/nsenter", all);
  }

 private:
  std::shared_ptr<HostExec> exec_;
};

TEST(NsSysdReal, MainPathsAgainstSystemd) {
  if (::geteuid() != 0) GTEST_SKIP() << "entering another process's namespaces needs root";
  int pid = SystemdHostPid();
  ASSERT_GT(pid, 0) << "lab/lab.sh up sysd did not give a systemd host";
  std::shared_ptr<HostExec> hostExec =
      NewHostExec("/proc/" + std::to_string(pid) + "/ns", ReadProcessEnvironment()).value;
  hostExec->SetQuiet();
  auto exec = std::make_shared<PidNsRunner>(hostExec);
  // A unit of this test alone: the systemd host is shared.
  const std::string unit = "qvtest-" + std::to_string(::getpid());
  const std::string file = "/etc/systemd/system/" + unit + ".service";

  LogCapture trail;  // the host's answers, shown when an expectation fails
  log::SetLevel(log::Level::Debug);
  std::vector<std::chrono::nanoseconds> slept;
  ControllerOptions options;
  options.clock.sleep = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  auto r = NewController(unit, kTypeNsSysd, exec, options);
  ASSERT_FALSE(r.err) << r.err.message();
  auto& ctl = *r.value;
  EXPECT_EQ(ctl.GetUnitFileName(), file);
  EXPECT_FALSE(ctl.IsInstalled().value);
  Error stopUnknown = ctl.Stop();  // a unit systemd does not know counts as stopped
  EXPECT_FALSE(stopUnknown) << stopUnknown.message();

  ASSERT_FALSE(exec->Run(nullptr, "/bin/sh",
                         {"-c",
                          "printf '[Unit]\\nDescription=qv test\\n[Service]\\nExecStart=/bin/sleep infinity\\n"
                          "[Install]\\nWantedBy=multi-user.target\\n' > " +
                              file}));
  ASSERT_FALSE(ctl.Reload());
  EXPECT_EQ(ctl.IsInstalled().value, true);
  EXPECT_EQ(ctl.IsMasked().value, false);
  EXPECT_FALSE(ctl.IsActive().value);
  EXPECT_FALSE(ctl.IsActive().err);
  EXPECT_EQ(ctl.GetPID().value, "0");
  ASSERT_FALSE(ctl.Enable());
  ASSERT_FALSE(ctl.Start());
  EXPECT_EQ(ctl.IsActive().value, true);
  std::string mainPid = ctl.GetPID().value;
  EXPECT_NE(mainPid, "0");
  EXPECT_FALSE(mainPid.empty());
  auto st = ctl.Status();
  EXPECT_FALSE(st.err);
  EXPECT_NE(st.value.find("Active: active (running)"), std::string::npos) << st.value;

  // Just started: the wait is the period less the seconds since activation.
  ctl.WaitBeforeStop(1h);
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_LE(slept[0], std::chrono::nanoseconds(1h));
  EXPECT_GE(slept[0], std::chrono::nanoseconds(1h - 120s));

  ASSERT_FALSE(ctl.Restart());
  EXPECT_EQ(ctl.IsActive().value, true);
  EXPECT_NE(ctl.GetPID().value, mainPid);
  ASSERT_FALSE(ctl.Stop());
  EXPECT_EQ(ctl.IsActive().value, false);
  auto stopped = ctl.Status();
  EXPECT_TRUE(stopped.err);
  EXPECT_NE(stopped.value.find("Active: inactive"), std::string::npos) << stopped.value;
  ASSERT_FALSE(ctl.Disable());
  ASSERT_FALSE(exec->Run(nullptr, "/bin/rm", {"-f", file}));
  ASSERT_FALSE(ctl.Mask());
  EXPECT_EQ(ctl.IsMasked().value, true);
  EXPECT_EQ(ctl.IsInstalled().value, true);
  ASSERT_FALSE(ctl.Unmask());
  ASSERT_FALSE(ctl.Reload());
  EXPECT_EQ(ctl.IsInstalled().value, false);
  if (HasFailure()) std::fputs(trail.Text().c_str(), stderr);
}

}  // namespace
}  // namespace qv::service
