// qv-log-tail against real journal files (made by systemd-journal-remote) and
// against journalctl reading the same files; following across rotated and
// new journal files; the directory search in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "log-tail/journal_files.h"
#include "testing/testing.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::journal::AppendJournal;
using testing::journal::Background;
using testing::journal::ExportEntry;
using testing::journal::SplitLines;
using testing::journal::UnitEntry;

std::string Tool() { return testing::BinaryDir() + "/qv-log-tail"; }

class LogTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::journal::HaveJournalRemote()) GTEST_SKIP() << "systemd-journal-remote is not installed";
    ASSERT_EQ(::access(Tool().c_str(), X_OK), 0) << "build qv-log-tail first: " << Tool();
  }

  // Runs the tool (through env, to set the zone) to its end.
  testing::ProgramResult Run(std::vector<std::string> args, const std::string& tz = "UTC") {
    std::vector<std::string> argv = {"/usr/bin/env", "TZ=" + tz, Tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, 20s);
  }

  testing::TempDir tmp_;
};

// journalctl pads the day with a zero where the default layout pads with a space.
std::vector<std::string> SpacePaddedDays(std::vector<std::string> lines) {
  for (auto& l : lines) {
    if (l.size() > 5 && l[3] == ' ' && l[4] == '0') l[4] = ' ';
  }
  return lines;
}

TEST_F(LogTailTest, OutputEqualsJournalctlShortForm) {
  std::string dir = tmp_.Join("j");
  ASSERT_TRUE(AppendJournal(dir + "/mixed.journal",
                            testing::ReadFile(testing::SourceDir() + "/tests/fixtures/log-tail/mixed.export")));
  struct Case {
    std::vector<std::string> tool;
    std::vector<std::string> journalctl;
    size_t want;
  };
  const Case cases[] = {
      {{"-n", "0"}, {}, 10},
      {{"-n", "3"}, {"-n", "3"}, 3},
      {{"-n", "0", "-u", "quvenor.service"}, {"_SYSTEMD_UNIT=quvenor.service"}, 6},
      {{"-n", "0", "-u", "init.scope", "-u", "quvenor-output.service"},
       {"_SYSTEMD_UNIT=init.scope", "_SYSTEMD_UNIT=quvenor-output.service"},
       3},
      {{"-n", "2", "-u", "quvenor.service"}, {"-n", "2", "_SYSTEMD_UNIT=quvenor.service"}, 2},
  };
  for (const char* tz : {"Europe/Berlin", "America/New_York"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {"-path", dir};
      args.insert(args.end(), c.tool.begin(), c.tool.end());
      auto ours = Run(args, tz);
      ASSERT_EQ(ours.status, 0) << ours.err;
      std::vector<std::string> jargv = {"/usr/bin/env", std::string("TZ=") + tz, "journalctl", "-D", dir, "-o", "short",
                                        "--no-pager"};
      jargv.insert(jargv.end(), c.journalctl.begin(), c.journalctl.end());
      auto theirs = testing::RunProgram(jargv, 20s);
      ASSERT_EQ(theirs.status, 0) << theirs.err;
      EXPECT_EQ(SplitLines(ours.out), SpacePaddedDays(SplitLines(theirs.out))) << tz << " " << c.tool.back();
      EXPECT_EQ(SplitLines(ours.out).size(), c.want);
    }
  }
}

// A small journal of the monitor's units: entry i has the message "m<i>".
class OptionsTest : public LogTailTest {
 protected:
  void SetUp() override {
    LogTailTest::SetUp();
    if (IsSkipped()) return;
    const std::vector<std::pair<std::string, int>> rows = {
        {"quvenor.service", 100}, {"init.scope", 1}, {"quvenor.service", 100},        {"other.service", 200},
        {"quvenor.service", 101}, {"init.scope", 1}, {"quvenor-output.service", 300}, {"quvenor.service", 101},
    };
    std::vector<ExportEntry> entries;
    for (size_t i = 0; i < rows.size(); i++) {
      entries.push_back(UnitEntry(base_ + i * 1000000, rows[i].first, rows[i].second, "m" + std::to_string(i)));
    }
    ASSERT_TRUE(AppendJournal(dir_ + "/system.journal", entries));
  }

  // The messages of the printed lines ("@node-a storaged[100]: m0" gives "m0").
  static std::vector<std::string> Messages(const std::string& out) {
    std::vector<std::string> msgs;
    for (const auto& l : SplitLines(out)) {
      auto pos = l.rfind(": ");
      msgs.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
    }
    return msgs;
  }

  const uint64_t base_ = 1767225600000000;  // 2026-01-01T00:00:00Z
  std::string dir_ = tmp_.Join("j");
};

TEST_F(OptionsTest, HistoryUnitsAndProcessFlush) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    V want;
  };
  const Case cases[] = {
      {{"-n", "0"}, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}},
      {{"-n", "2"}, {"m6", "m7"}},
      {{"-n", "100"}, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}},  // fewer than asked
      {{"-n", "0", "-u", "quvenor.service", "-u", "init.scope"}, {"m0", "m1", "m2", "m4", "m5", "m7"}},
      {{"-n", "0", "-u", ""}, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}},  // an empty unit adds no match
      // the process's newest entries first, then only the newest unit entry
      {{"-n", "2", "-p", "100", "-u", "quvenor.service"}, {"m0", "m2", "m7"}},
      {{"-n", "20000", "-p", "101", "-u", "quvenor.service", "-u", "init.scope"}, {"m4", "m7", "m7"}},
      // process id 0: no flush, the history count stays
      {{"-n", "2", "-p", "0", "-u", "quvenor.service"}, {"m4", "m7"}},
      // a process without entries: an empty flush still counts as done
      {{"-n", "2", "-p", "999", "-u", "quvenor.service"}, {"m7"}},
  };
  for (const auto& c : cases) {
    V args = {"-path", dir_, "-P", "@", "-tf", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Messages(r.out), c.want) << testing::journal::SplitLines(r.out).size() << " lines for " << c.args[1];
  }
  auto r = Run({"-path", dir_, "-P", "@", "-tf", "", "-n", "1"});
  EXPECT_EQ(r.out, "@node-a storaged[101]: m7\n");
  auto flushed = Run({"--path=" + dir_, "-n", "1", "-p", "100"});
  EXPECT_NE(flushed.err.find("msg=\"-- Flushing logs for PID 100 [1 lines] --\""), std::string::npos) << flushed.err;
}

TEST_F(OptionsTest, OutputFileGetsABannerPerRun) {
  std::string out = tmp_.Join("out.log");
  auto first = Run({"-path", dir_, "-n", "1", "-o", out, "-tf", ""});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_NE(first.err.find("msg=\"Redirecting output to " + out + "\""), std::string::npos) << first.err;
  auto second = Run({"-path", dir_, "-n", "1", "-o", out, "-tf", "2006"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(testing::ReadFile(out),
            "-- qvLogTail initiated at  --\n"
            "node-a storaged[101]: m7\n"
            "-- qvLogTail initiated at 2026 --\n"
            "2026 node-a storaged[101]: m7\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~0022u);

  auto bad = Run({"-path", dir_, "-o", tmp_.Join("no/such/dir/out.log")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Could not create output file " + tmp_.Join("no/such/dir/out.log") + ": open " +
                         tmp_.Join("no/such/dir/out.log") + ": no such file or directory"),
            std::string::npos)
      << bad.err;
}

TEST_F(OptionsTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of "},
      {{"-n", "many"}, 2, "invalid value \"many\" for flag -n: parse error\nUsage of "},
      {{"-p"}, 2, "flag needs an argument: -p\nUsage of "},
      {{"--help"}, 2, "Usage of "},
      {{"-path", tmp_.Join("none")}, 1, "Could not start regular JournalReader: failed to open journal directory"},
      // the first non-option ends the options: the rest is ignored
      {{"-path", dir_, "-n", "1", "stop", "-nope"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto usage = Run({"-h"});
  EXPECT_NE(usage.err.find("  -tf string\n    \tSpecify time format (default \"Jan _2 15:04:05\")\n"),
            std::string::npos)
      << usage.err;
}

TEST_F(OptionsTest, JournalLibraryIsLoadedAtRunTime) {
  auto elf = testing::RunProgram({"/usr/bin/readelf", "-d", Tool()}, 20s);
  ASSERT_EQ(elf.status, 0) << elf.err;
  EXPECT_EQ(elf.out.find("libsystemd"), std::string::npos) << elf.out;

  // A library that cannot be loaded: a clear error and status 1.
  tmp_.Write("lib/libsystemd.so.0", "not a library");
  auto r = testing::RunProgram(
      {"/usr/bin/env", "LD_LIBRARY_PATH=" + tmp_.Join("lib"), Tool(), "-path", dir_, "-n", "1"}, 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=error msg=\"Could not start regular JournalReader: could not load the journal library "
                       "libsystemd.so.0: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

// The search of the standard directories, run where they can be replaced:
// a private mount namespace with empty file systems over them.
TEST_F(OptionsTest, DirectorySearch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (::access("/run/log", F_OK) != 0 || ::access("/var/log/journal", F_OK) != 0) {
    GTEST_SKIP() << "/run/log or /var/log/journal missing on this machine";
  }
  auto in_ns = [&](const std::string& setup) {
    std::string script =
        "mount --make-rprivate / && mount -t tmpfs qvtest /run/log && "
        "mount -t tmpfs qvtest /var/log/journal && " +
        setup + " && exec env TZ=UTC " + Tool() + " -n 1 -P @ -tf ''";
    return testing::RunProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, 20s);
  };
  auto none = in_ns("true");
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_NE(none.err.find("level=error msg=\"Could not find journal directories ([/var/run/log/journal "
                          "/var/log/journal]), and no explicit path provided!\""),
            std::string::npos)
      << none.err;

  // An empty runtime directory is passed over for the persistent one.
  auto persistent = in_ns("mkdir /run/log/journal && cp -r " + dir_ + "/. /var/log/journal/");
  EXPECT_EQ(persistent.status, 0) << persistent.err;
  EXPECT_EQ(persistent.out, "@node-a storaged[101]: m7\n");

  auto runtime = in_ns("mkdir /run/log/journal && cp -r " + dir_ + "/. /run/log/journal/");
  EXPECT_EQ(runtime.status, 0) << runtime.err;
  EXPECT_EQ(runtime.out, "@node-a storaged[101]: m7\n");
}

// Without -follow the history is cut off after a second; still status 0.
TEST_F(LogTailTest, HistoryIsCutOffAfterOneSecond) {
  std::string dir = tmp_.Join("big");
  std::vector<ExportEntry> entries;
  const uint64_t base = 1767225600000000;
  for (int i = 0; i < 60000; i++) {
    entries.push_back(UnitEntry(base + static_cast<uint64_t>(i) * 1000, "quvenor.service", 100,
                                "entry " + std::to_string(i) + " with some text to make the line longer"));
  }
  ASSERT_TRUE(AppendJournal(dir + "/big.journal", entries));

  // A slow reader: the pipe fills, and the tool can write only as fast as it is read.
  std::string cmd = "/usr/bin/env TZ=UTC " + Tool() + " -path " + dir + " -n 0";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  auto start = std::chrono::steady_clock::now();
  size_t lines = 0;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    lines++;
    if (lines % 40 == 0) std::this_thread::sleep_for(1ms);
  }
  int status = ::pclose(p);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, entries.size());
  EXPECT_LT(took, 5s);
}

// Following: entries appended to the live file, the live file rotated
// (renamed aside and started anew, as journald does), a new file appearing,
// an archived file removed. Every entry must come out once, in order.
TEST_F(LogTailTest, FollowKeepsEveryEntryOnceAcrossRotation) {
  std::string dir = tmp_.Join("live");
  ::mkdir(dir.c_str(), 0755);
  const uint64_t base = 1767225600000000;
  int next = 0;
  std::vector<std::string> want;
  auto append = [&](const std::string& file, int n, const std::string& unit = "quvenor.service") {
    std::vector<ExportEntry> batch;
    for (int i = 0; i < n; i++, next++) {
      batch.push_back(UnitEntry(base + static_cast<uint64_t>(next) * 1000, unit, 100, "e" + std::to_string(next)));
      if (unit == "quvenor.service") want.push_back("@node-a storaged[100]: e" + std::to_string(next));
    }
    ASSERT_TRUE(AppendJournal(dir + "/" + file, batch));
  };
  append("system.journal", 5);

  Background tool({Tool(), "--follow", "-P", "@", "-tf", "", "-u", "quvenor.service", "-n", "0", "-path", dir},
                  {"TZ=UTC"});
  ASSERT_TRUE(tool.WaitForLines(5, 10s)) << tool.Err();
  EXPECT_TRUE(tool.WaitForErr("msg=\"-- Start tailing the logs for quvenor.service --\"", 10s)) << tool.Err();

  int archived = 0;
  auto rotate = [&] {
    std::string aside = dir + "/system@" + std::to_string(++archived) + ".journal";
    ASSERT_EQ(std::rename((dir + "/system.journal").c_str(), aside.c_str()), 0);
  };
  for (int round = 0; round < 12; round++) {
    append("system.journal", 3);
    append("system.journal", 2, "other.service");
    if (round % 3 == 2) rotate();
    if (round == 4) append("extra.journal", 4);                          // a new file next to the live one
    if (round == 7) std::filesystem::remove(dir + "/system@1.journal");  // vacuum of an old file
    // Let the reader see some changes one by one and others in bulk.
    if (round % 2 == 0) std::this_thread::sleep_for(50ms);
  }
  append("system.journal", 3);

  // The file holding the reader's position goes away once it has been read.
  ASSERT_TRUE(tool.WaitForLines(want.size(), 20s)) << tool.Lines().size() << " of " << want.size();
  rotate();
  std::filesystem::remove(dir + "/system@" + std::to_string(archived) + ".journal");
  append("system.journal", 3);

  bool all = tool.WaitForLines(want.size(), 20s);
  std::this_thread::sleep_for(300ms);  // anything repeated would show up now
  EXPECT_TRUE(all) << tool.Lines().size() << " of " << want.size() << "; " << tool.Err();
  tool.Stop();
  EXPECT_EQ(tool.Lines(), want);
}

// Following with no unit takes every entry and says "ALL".
TEST_F(LogTailTest, FollowAllUnits) {
  std::string dir = tmp_.Join("all");
  const uint64_t base = 1767225600000000;
  ASSERT_TRUE(AppendJournal(dir + "/system.journal", {UnitEntry(base, "a.service", 1, "first")}));
  Background tool({Tool(), "-follow", "-P", "@", "-tf", "", "-n", "1", "-path", dir}, {"TZ=UTC"});
  ASSERT_TRUE(tool.WaitForLines(1, 10s)) << tool.Err();
  ASSERT_TRUE(AppendJournal(dir + "/system.journal", {UnitEntry(base + 1000, "b.service", 2, "second"),
                                                      UnitEntry(base + 2000, "c.scope", 3, "third")}));
  ASSERT_TRUE(tool.WaitForLines(3, 10s)) << tool.Err();
  tool.Stop();
  EXPECT_EQ(tool.Lines(), (std::vector<std::string>{"@node-a storaged[1]: first", "@node-a storaged[2]: second",
                                                    "@node-a storaged[3]: third"}));
  EXPECT_TRUE(tool.WaitForErr("msg=\"-- Start tailing the logs for ALL --\"", 10s)) << tool.Err();
}

}  // namespace
}  // namespace qv
