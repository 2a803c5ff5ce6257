// Soak of the host executor: many host commands in a row through the real
// nsenter, with the reaper running, must leave no zombie and no descriptor
// behind. Disabled in the suite; scripts/soak-hostexec.sh runs it
// (QV_SOAK_COUNT commands, 10000 by default) and prints the figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/hexec.h"
#include "common/reaper.h"
#include "service/fakehost.h"
#include "testing/testing.h"

namespace qv {
namespace {

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t OurZombies() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid() && state == 'Z') {
      ++n;
    }
  }
  return n;
}

TEST(HexecSoak, DISABLED_ManyHostCommandsLeaveNothingBehind) {
  const char* env = std::getenv("QV_SOAK_COUNT");
  const int count = env ? std::atoi(env) : 10000;
  qv::testing::FakeHost host;
  DefaultReaper().Start();
  auto exec = NewHostExec(host.NsDir(), ReadProcessEnvironment()).value;
  exec->SetQuiet();
  // Warm up once so that lazily opened descriptors are counted before.
  BufferWriter warm;
  ASSERT_FALSE(exec->Run(&warm, "/bin/true"));
  const size_t fdsBefore = OpenFds();
  int wrong = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    BufferWriter out, errs;
    Error err;
    std::string want;
    switch (i % 4) {
      case 0:
        err = exec->Run(&out, "/bin/echo", {"x"});
        wrong += out.String() != "x\n";
        break;
      case 1:
        err = exec->Run(&out, "/bin/sh", {"-c", "exit 3"});
        want = "exit status 3";
        break;
      case 2:
        err = exec->RunSeparate(&out, &errs, "/bin/sh", {"-c", "echo o; echo e >&2"});
        wrong += out.String() != "o\n" || errs.String() != "e\n";
        break;
      case 3: {
        std::stop_source never;
        err = exec->RunWithContext(never.get_token(), &out, "/bin/true");
        break;
      }
    }
    wrong += err.message() != want;
    if ((i + 1) % 1000 == 0) std::fprintf(stderr, "soak: %d commands\n", i + 1);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t fdsAfter = OpenFds();  // the reaper's own pipes still open, as before
  const size_t zombies = OurZombies();
  DefaultReaper().Shutdown();
  std::printf(
      "soak: %d host commands in %.1f s (%.2f ms each), wrong results %d, open fds %zu before / %zu after, "
      "zombies %zu\n",
      count, secs, 1000 * secs / count, wrong, fdsBefore, fdsAfter, zombies);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(fdsAfter, fdsBefore);
  EXPECT_EQ(zombies, 0u);
}

}  // namespace
}  // namespace qv
