// qv-log-tail following the journal of a real journald (the lab's systemd
// host container) while that journald writes and rotates its files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "log-tail/journal_files.h"
#include "testing/testing.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs three short-lived units inside the lab container, one after another, and rotates the
// journal after each. A background tool started beforehand reads the same journal directory from
// outside the container. Its collected lines are then compared with the expected 1 to 120, so a
// lost, repeated or reordered entry fails the test.
const char kDocker[] = "/usr/bin/docker";

// The match is anchored at the line start and the first hit wins: "QVLAB_DIR=/x" gives "/x" for
// QVLAB_DIR. A missing name and an empty value both give "".
std::string LabVar(const std::string& env_text, const std::string& name) {
  for (const auto& line : testing::journal::SplitLines(env_text)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

TEST(JournaldTest, FollowsARealJournalAcrossRotation) {
  if (::geteuid() != 0) GTEST_SKIP() << "the lab's systemd container needs root";
  const std::string lab = testing::SourceDir() + "/lab/lab.sh";
  auto up = testing::RunProgram({"/bin/bash", lab, "up", "sysd"}, 600s);
  ASSERT_EQ(up.status, 0) << up.err;
  auto env = testing::RunProgram({"/bin/bash", lab, "env"}, 60s);
  ASSERT_EQ(env.status, 0) << env.err;
  const std::string sock = LabVar(env.out, "QVLAB_DOCKER_SOCK");
  const std::string name = LabVar(env.out, "QVLAB_SYSD_NAME");
  const std::string journal = LabVar(env.out, "QVLAB_DIR") + "/sysd/journal";
  ASSERT_FALSE(sock.empty() || name.empty()) << env.out;

  auto in_host = [&](std::vector<std::string> cmd) {
    std::vector<std::string> argv = {kDocker, "-H", "unix://" + sock, "exec", name};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return testing::RunProgram(argv, 60s);
  };

  // Process id and time keep the unit names distinct between runs, so the -u filters don't pick up
  // entries left by an earlier run.
  const std::string unit = "qvjt-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  testing::journal::Background tool({testing::BinaryDir() + "/qv-log-tail", "-follow", "-P", "@", "-tf", "", "-n", "0",
                                     "-path", journal, "-u", unit + "-1.service", "-u", unit + "-2.service", "-u",
                                     unit + "-3.service"});
  ASSERT_TRUE(tool.WaitForErr("Start tailing", 10s)) << tool.Err();

  std::vector<std::string> want;
  for (int batch = 1; batch <= 3; batch++) {
    // Batch 2 covers 41 to 80; numbering runs on across units, so the order is checked across
    // rotations too.
    const int first = (batch - 1) * 40 + 1, last = batch * 40;
    // --wait returns only once the unit has ended, so its shell has finished writing before the
    // rotation is asked for.
    auto run =
        in_host({"systemd-run", "--unit=" + unit + "-" + std::to_string(batch), "--wait", "--quiet", "/bin/sh", "-c",
                 "i=" + std::to_string(first) + "; while [ $i -le " + std::to_string(last) +
                     " ]; do echo line $i; i=$((i+1)); done"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (int i = first; i <= last; i++) want.push_back("line " + std::to_string(i));
    // journald starts new files: the reader must carry on in them.
    auto rotate = in_host({"journalctl", "--rotate"});
    ASSERT_EQ(rotate.status, 0) << rotate.err;
  }

  bool all = tool.WaitForLines(want.size(), 30s);
  std::this_thread::sleep_for(500ms);  // repeats would show up now
  // Stop also joins the thread that collects output, so Lines() below is final.
  tool.Stop();
  std::vector<std::string> got;
  for (const auto& l : tool.Lines()) {
    EXPECT_EQ(l.rfind("@qvlab-node sh[", 0), 0u) << l;
    auto pos = l.rfind("]: ");
    got.push_back(pos == std::string::npos ? l : l.substr(pos + 3));
  }
  EXPECT_TRUE(all) << got.size() << " of " << want.size() << "; " << tool.Err();
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv
