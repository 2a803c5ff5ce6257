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

TEST(Startup, MissingMountsOutsideKubernetesExit255) {
  struct stat st {};
  if (::stat("/etc/qvn", &st) == 0 && ::stat("/host_proc/1/ns", &st) == 0) GTEST_SKIP() << "mounts present here";
  auto r = RunProgram({Monitor(), "--foo", "-userpwd=hunter2"}, 10s);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("following dirs/files must be mounted into this container: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.err.find("MAIN exiting"), std::string::npos);
}

TEST(Startup, KubernetesGoesOnToTheEndAndMasksArguments) {
  auto r = RunProgram({Monitor(), "-x", "kubernetes", "-r", "9002", "--endpoint", "0.0.0.0:9999", "--foo", "bar",
                       "REGISTRY_PASS=secret"},
                      20s, "MAIN exiting");
  EXPECT_TRUE(r.killed && !r.timedOut) << r.err;
  EXPECT_NE(r.err.find("msg=\"Input arguments: " + Monitor() +
                       " -x kubernetes -r 9002 --endpoint 0.0.0.0:9999 --foo bar REGISTRY_PASS=******\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("msg=\"Updated arguments: " + Monitor() +
                       " -x kubernetes -r 9002 --foo bar REGISTRY_PASS=******\" install-opts=--upgrade"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("msg=\"Install done - MAIN exiting\""), std::string::npos);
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
