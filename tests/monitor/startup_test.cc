// The monitor program as a whole: its exits and the frame of its start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::RunProgram;

std::string Monitor() { return testing::BinaryDir() + "/qv-oci-mon"; }

TEST(Startup, HelpPrintsUsageAndExits1) {
  auto r = RunProgram({Monitor(), "-h"}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Usage: " + Monitor() + " [options]\n", 0), 0u) << r.out;
}

// Runs the monitor in a private mount namespace whose /var is a fresh tmpfs
// (the alerts file lives there), then prints the alerts file.
testing::ProgramResult RunIsolated(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "mount -t tmpfs none /var || exit 99; \"$0\" \"$@\"; rc=$?; "
                                   "cat /var/cores/.alerts/alerts.log 2>/dev/null; exit $rc",
                                   Monitor()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 30s);
}

TEST(Startup, MissingMountsOutsideKubernetesExit255) {
  struct stat st {};
  if (::stat("/etc/qvn", &st) == 0 && ::stat("/host_proc/1/ns", &st) == 0) GTEST_SKIP() << "mounts present here";
  auto r = RunIsolated({"--foo", "-userpwd=hunter2"});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("following dirs/files must be mounted into this container: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"alert_type\":109"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.err.find("MAIN exiting"), std::string::npos);
}

TEST(Startup, KubernetesWithoutAnApiServerEndsAtTheScheduler) {
  auto r = RunIsolated(
      {"-x", "kubernetes", "-r", "9002", "--endpoint", "0.0.0.0:9999", "--foo", "bar", "REGISTRY_PASS=secret"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Could not init scheduler 'kubernetes'"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"alert_type\":110"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("msg=\"Input arguments: " + Monitor() +
                       " -x kubernetes -r 9002 --endpoint 0.0.0.0:9999 --foo bar REGISTRY_PASS=******\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("msg=\"Updated arguments: " + Monitor() +
                       " -x kubernetes -r 9002 --foo bar REGISTRY_PASS=******\" install-opts=--upgrade"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
}

TEST(Startup, LogFileTakesAllOutput) {
  testing::TempDir dir;
  std::string path = dir.Join("mon.log");
  auto r = RunProgram({Monitor(), "--log", path, "-h"}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string text = testing::ReadFile(path);
  EXPECT_NE(text.find(std::string(78, '-') + "\n"), std::string::npos);
  EXPECT_NE(text.find("Started logging into " + path), std::string::npos);
  EXPECT_NE(text.find("Usage: "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qv
