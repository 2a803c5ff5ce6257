// The tailers' commands: the tool's arguments for each kind of controller,
// the host commands' shell texts, and what the host's shell makes of them.
#include "journal/cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

namespace qv::journal {
namespace {

using V = std::vector<std::string>;

TEST(LocalLogTailerTest, ToolArguments) {
  struct Case {
    std::string pid;
    uint64_t lines;
    std::string service;
    V want;
  };
  const Case cases[] = {
      // D-Bus controllers name the unit in full
      {"1234",
       20000,
       "quvenor.service",
       {"/qv-log-tail", "--follow", "-P", "@", "-tf", "", "-u", "quvenor.service", "-u", "quvenor-output.service", "-u",
        "init.scope", "-n", "20000", "-p", "1234"}},
      // systemctl controllers pass the bare name, unchanged
      {"1234",
       20000,
       "quvenor",
       {"/qv-log-tail", "--follow", "-P", "@", "-tf", "", "-u", "quvenor", "-u", "quvenor-output.service", "-u",
        "init.scope", "-n", "20000", "-p", "1234"}},
      // only the product's units have an output unit
      {"7",
       5,
       "other.service",
       {"/qv-log-tail", "--follow", "-P", "@", "-tf", "", "-u", "other.service", "-u", "init.scope", "-n", "5", "-p",
        "7"}},
      // no process id: no history flush at all; 0 (a stopped service) is passed on
      {"",
       20000,
       "quvenor.service",
       {"/qv-log-tail", "--follow", "-P", "@", "-tf", "", "-u", "quvenor.service", "-u", "quvenor-output.service", "-u",
        "init.scope"}},
      {"0",
       20000,
       "quvenor.service",
       {"/qv-log-tail", "--follow", "-P", "@", "-tf", "", "-u", "quvenor.service", "-u", "quvenor-output.service", "-u",
        "init.scope", "-n", "20000", "-p", "0"}},
      // no service: every unit
      {"", 10, "", {"/qv-log-tail", "--follow", "-P", "@", "-tf", ""}},
  };
  for (const auto& c : cases) {
    auto t = NewLocalLogTailer({}, c.pid, c.lines, c.service);
    ASSERT_FALSE(t.err);
    EXPECT_EQ(t.value->GetCmd(), c.want) << c.service << " " << c.pid;
  }
  auto moved = NewLocalLogTailer({}, "", 1, "", {WithToolPath("/tmp/tool")});
  EXPECT_EQ(moved.value->GetCmd()[0], "/tmp/tool");
}

TEST(HostLogTailerTest, CommandTexts) {
  struct Case {
    bool upstart;
    std::string service;
    V want;
  };
  const Case cases[] = {
      {false, "quvenor.service", {"/bin/sh", "-c", "exec journalctl --follow --full --unit 'quvenor*'"}},
      {false, "quvenor", {"/bin/sh", "-c", "exec journalctl --follow --full --unit 'quvenor*'"}},
      {false, "other.service", {"/bin/sh", "-c", "exec journalctl --follow --full --unit other.service"}},
      {false, "", {"/bin/sh", "-c", "exec journalctl --follow --full"}},
      {true,
       "quvenor",
       {"/bin/sh", "-c",
        "if [ -f /var/log/upstart/quvenor.log ]; then exec tail -F /var/log/upstart/quvenor.log; else exec tail -F "
        "/var/log/messages; fi"}},
      {true, "", {"/usr/bin/tail", "-F", "/var/log/messages"}},
  };
  for (const auto& c : cases) {
    auto t =
        c.upstart ? NewHostUpstartLogTailer({}, nullptr, c.service) : NewHostSystemdLogTailer({}, nullptr, c.service);
    ASSERT_FALSE(t.err);
    EXPECT_EQ(t.value->GetCmd(), c.want) << c.service;
  }
}

// The host's shell runs the text in some working directory; files there that
// match the unit pattern must not replace it.
TEST(HostLogTailerTest, ShellKeepsTheUnitPattern) {
  testing::TempDir tmp;
  tmp.Write("quvenor-trap.service", "");
  tmp.Write("quvenor.conf", "");
  tmp.Write("bin/journalctl", "#!/bin/sh\nfor a; do printf '<%s>' \"$a\"; done\necho\n", 0755);
  for (const std::string service : {"quvenor.service", "it's $(odd)"}) {
    auto t = NewHostSystemdLogTailer({}, nullptr, service);
    ASSERT_FALSE(t.err);
    const V& cmd = t.value->GetCmd();
    auto r = testing::RunProgram(
        {"/bin/sh", "-c", "cd \"$1\" && PATH=\"$1/bin:$PATH\" exec /bin/sh -c \"$2\"", "sh", tmp.path(), cmd[2]},
        std::chrono::seconds(20));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string unit = service == "quvenor.service" ? "quvenor*" : service;
    EXPECT_EQ(r.out, "<--follow><--full><--unit><" + unit + ">\n");
  }
}

}  // namespace
}  // namespace qv::journal
