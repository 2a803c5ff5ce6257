// The command line: options, the passthrough list and the failure rows.
#include "monitor/cmdline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/anonymize.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

// Feeds argument vectors to the command-line parser and checks what comes back: the settings,
// whether and with what status to exit, the text printed and the lines logged. Parse() gathers
// these four in one value, starting from fresh settings on each call. Other tests call
// ApplyLogFormat() directly, which picks the log format from the arguments and the environment
// ahead of the parser, and ComputeVersion(), which works on the settings afterwards.
struct Parsed {
  Settings s = NewSettings();
  ParseOutcome outcome;
  std::string out;
  std::string log;
};

// argv includes the program name as its first element. The capture lives only as long as this
// call, so its text is copied out before returning; lines logged here don't reach a capture held
// by the caller.
Parsed Parse(std::vector<std::string> argv) {
  Parsed r;
  testing::LogCapture cap;
  ParseEnv env;
  env.out = [&](std::string_view t) { r.out += t; };
  env.err = [](std::string_view) {};
  // No pause, so that rows with --oem don't slow the tests.
  env.oemPause = std::chrono::milliseconds(0);
  r.outcome = ParseArgs(argv, r.s, env);
  r.log = cap.Text();
  return r;
}

using Args = std::vector<std::string>;

TEST(CmdLine, NoArgumentsKeepsDefaults) {
  auto r = Parse({"/qv-oci-mon"});
  EXPECT_FALSE(r.outcome.exit);
  // The program name stays at the head of the list even when nothing else is passed on.
  EXPECT_EQ(r.s.args, Args{"/qv-oci-mon"});
  EXPECT_EQ(r.s.installOpts, Args{"--upgrade"});
  EXPECT_EQ(r.s.restPort, 9001);
  EXPECT_EQ(r.s.podMountsIgnore.size(), 9u);
  EXPECT_EQ(r.s.podMountsVolatile.size(), 5u);
  // Cleared so that the result comes from the empty-version case, whatever the settings held
  // before.
  r.s.qvVersion.clear();
  ComputeVersion(r.s);
  EXPECT_EQ(r.s.qvVersion, "2.5.0");
}

TEST(CmdLine, PassthroughAndOwnOptions) {
  auto r = Parse({"/qv-oci-mon", "-x", "kubernetes", "-r", "9002", "--endpoint", "0.0.0.0:9999", "--foo", "bar",
                  "REGISTRY_PASS=secret"});
  ASSERT_FALSE(r.outcome.exit);
  // -x and -r are both read and passed on, while --endpoint is taken out together with its value.
  // Unknown arguments such as --foo and bar stay in their place.
  EXPECT_EQ(r.s.args, (Args{"/qv-oci-mon", "-x", "kubernetes", "-r", "9002", "--foo", "bar", "REGISTRY_PASS=secret"}));
  EXPECT_EQ(r.s.schedulerName, "kubernetes");
  EXPECT_EQ(r.s.restPort, 9002);
  EXPECT_EQ(r.s.restEndpoint, "0.0.0.0:9999");
  EXPECT_NE(r.log.find("msg=\"Updated arguments: /qv-oci-mon -x kubernetes -r 9002 --foo bar REGISTRY_PASS=******\" "
                       "install-opts=--upgrade"),
            std::string::npos)
      << r.log;
  // The list in the settings keeps the real value, since the installer needs it; just the logged
  // form is masked.
  EXPECT_EQ(r.log.find("secret"), std::string::npos);
}

TEST(CmdLine, StatusEndpoint) {
  EXPECT_EQ(Parse({"/qv-oci-mon"}).s.statusEndpoint, "");  // start-up then takes 0.0.0.0:<REST port + 15>
  // --foo follows the value to show that exactly one argument is consumed with the option.
  auto r = Parse({"/qv-oci-mon", "--status-endpoint", "10.1.2.3:9116", "--foo"});
  ASSERT_FALSE(r.outcome.exit);
  EXPECT_EQ(r.s.statusEndpoint, "10.1.2.3:9116");
  EXPECT_EQ(r.s.restEndpoint, "");
  EXPECT_EQ(r.s.args, (Args{"/qv-oci-mon", "--foo"}));  // not passed on to the installer
  auto missing = Parse({"p", "--status-endpoint"});
  EXPECT_TRUE(missing.outcome.exit);
  EXPECT_NE(missing.log.find("ERROR: Argument --status-endpoint requires extra option!"), std::string::npos);
  EXPECT_NE(UsageText("p").find(
                "   --status-endpoint <ip:port>  Serve /metrics, /livez and /readyz (read-only) at this endpoint\n"),
            std::string::npos);
}

TEST(CmdLine, InstallOptions) {
  auto r = Parse({"p", "--trace", "--install-force", "--exclude", "/x", "--install-a", "--debug"});
  ASSERT_FALSE(r.outcome.exit);
  // --trace and --debug each add --debug to both lists, and repeats are kept. --install-force
  // becomes --force, and --exclude takes its value along; neither reaches the other list.
  // --install-a isn't a known install option, so it is passed through unchanged.
  EXPECT_EQ(r.s.installOpts, (Args{"--upgrade", "--debug", "--force", "--exclude", "/x", "--debug"}));
  EXPECT_EQ(r.s.args, (Args{"p", "--debug", "--install-a", "--debug"}));
  EXPECT_EQ(log::GetLevel(), log::Level::Info);  // restored by the capture
}

TEST(CmdLine, FlagsEmptyArgumentsAndIgnoredOptions) {
  // Bad or outdated options in this row are logged and skipped, and none of them ends the parse.
  auto r = Parse({"p",
                  "--sync",
                  "",
                  "--cleanup-image",
                  "--keep-qv-up",
                  "--drain-all",
                  "--pod-drain-timeout",
                  "5m",
                  "--pull",
                  "always",
                  "--max-log-lines",
                  "x",
                  "--disable-reaper",
                  "--ignore-qv-down",
                  "--disable-service-log",
                  "--force-qvctl-hcprobe",
                  "--ignore-preexec-fail",
                  "--disable-rsync-mounts",
                  "--dev",
                  "--svcandler",
                  "nsups",
                  "--cnthandler",
                  "cri"});
  ASSERT_FALSE(r.outcome.exit);
  EXPECT_TRUE(r.s.doSync && r.s.cleanupImage && r.s.disableReaper && r.s.ignoreQvDown && r.s.disableServiceLog &&
              r.s.forceQvctlHcProbe && r.s.ignorePreexecFail && r.s.disableRsyncMounts);
  // Also shows that --pod-drain-timeout swallows its value, as "5m" would otherwise be left here.
  EXPECT_EQ(r.s.args, Args{"p"});
  // "always" isn't accepted, so the policy stays empty rather than taking the unknown word.
  EXPECT_EQ(r.s.pullPolicy, "");
  EXPECT_EQ(r.s.maxLogLines, 20000);
  EXPECT_EQ(r.s.imageName, "qv-dev");
  EXPECT_EQ(r.s.svcHandlerType, "nsups");
  EXPECT_EQ(r.s.cntHandlerType, "cri");
  // Empty arguments are numbered from zero with the program name as 0, so the one after --sync is
  // #2.
  for (const char* want :
       {"NOTE -- skipping empty arg #2", "IGNORING deprecated option --drain-all",
        "IGNORING deprecated option --pod-drain-timeout", "Unrecognized pull policy 'always' (ignored)",
        "Could not parse --max-log-lines=x, will continue with 20000 default"}) {
    EXPECT_NE(r.log.find(want), std::string::npos) << want;
  }
}

TEST(CmdLine, PatternsAreCompiledAndAppended) {
  auto r = Parse({"p", "--mount-add-ignore", "/a:/b", "--mount-add-volatile", "/[^:]+:/etc/x", "--pull", "Never",
                  "--oem", "esse"});
  ASSERT_FALSE(r.outcome.exit);
  // One more than the nine defaults, with the new pattern at the end; the volatile list likewise
  // grows from five to six.
  ASSERT_EQ(r.s.podMountsIgnore.size(), 10u);
  // The pattern isn't anchored, so "/a:/b" also matches a mount with ":ro" behind it.
  EXPECT_TRUE(RE2::PartialMatch("/a:/b:ro", *r.s.podMountsIgnore.back()));
  ASSERT_EQ(r.s.podMountsVolatile.size(), 6u);
  EXPECT_NE(r.log.find("Adding '/a:/b' into podMountsIgnore list"), std::string::npos);
  EXPECT_EQ(r.s.pullPolicy, "Never");
  EXPECT_EQ(r.s.imageName, "qv-essentials");
}

TEST(CmdLine, FailureRows) {
  // `logged` is a part of the expected log text; when empty it matches whatever was logged, so the
  // help rows check just the status and the usage text. `usage` tells whether the usage text must
  // be printed.
  struct Case {
    Args argv;
    std::string logged;
    bool usage;
  } cases[] = {
      {{"p", "-h"}, "", true},
      {{"p", "--help", "-r"}, "", true},
      {{"p", "-r"}, "ERROR: Argument -r requires extra option!  Please correct your configuration.", true},
      {{"p", "-x", "k", "--endpoint"}, "ERROR: Argument --endpoint requires extra option!", true},
      {{"p", "-r", "90a"}, "ERROR: Invalid value for -r: 90a", true},
      {{"p", "--oem", "nope"}, "Unknown/Unsupported OEM build `--oem nope`", false},
      {{"p", "--svcandler", "systemd"}, "msg=\"Invalid --svcandler 'systemd' parameter\" error=", false},
      {{"p", "--cnthandler", "podman"}, "Invalid --cnthandler 'podman' parameter", false},
      {{"p", "--mount-add-ignore", "(["}, "Could not compile '([' as regular expression", false},
      {{"p", "--log", "/nonexistent-dir/x.log"},
       "ERROR: Could not set up logging to /nonexistent-dir/x.log: open",
       false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.argv);
    EXPECT_TRUE(r.outcome.exit) << c.argv[1];
    // Asking for help ends with status 1 as well, just like an error.
    EXPECT_EQ(r.outcome.status, 1) << c.argv[1];
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
    // Compared with the flag both ways: rows with false fail if the usage text is printed. It must
    // also be the very start of the output.
    EXPECT_EQ(r.out.find("Usage: p [options]") == 0, c.usage) << c.argv[1];
  }
}

TEST(LogFormat, OptionThenVariableThenText) {
  // `var` is the value of QV_LOG_FORMAT, and `want` the format in force afterwards.
  struct Case {
    Args argv;
    std::string var;
    log::Format want;
  } cases[] = {
      {{"p"}, "", log::Format::Text},
      {{"p", "--log-format", "json"}, "", log::Format::JSON},
      {{"p"}, "json", log::Format::JSON},
      {{"p", "--log-format", "text"}, "json", log::Format::Text},  // the option wins
      {{"p", "--log-format", "json", "--log-format", "text"}, "", log::Format::Text},
      // The value of another option is not an option.
      {{"p", "--exclude", "--log-format", "json"}, "", log::Format::Text},
      {{"p", "--log-format"}, "json", log::Format::JSON},  // no value: the parser's to report
      {{"p", "--log-format", "xml"}, "json", log::Format::Text},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    // An empty `var` leaves the variable out of the environment, instead of setting it to an empty
    // value.
    auto env = NewEnvironment(c.var.empty() ? Args{} : Args{"QV_LOG_FORMAT=" + c.var});
    ParseOutcome out = ApplyLogFormat(c.argv, *env);
    // Holds for the rows with a missing or unknown option value too, as the parser rejects those
    // later. Until then "xml" gives text even though the variable says json, whereas a missing
    // value lets the variable decide.
    EXPECT_FALSE(out.exit);
    EXPECT_EQ(log::GetFormat(), c.want) << ::testing::PrintToString(c.argv) << " " << c.var;
  }
}

TEST(LogFormat, BadValuesEndWithStatusOne) {
  {
    testing::LogCapture cap;
    // Values are case-sensitive, so "JSON" is refused. A bad variable ends the start here, because
    // the parser sees only the arguments.
    ParseOutcome out = ApplyLogFormat({"p"}, *NewEnvironment({"QV_LOG_FORMAT=JSON"}));
    EXPECT_TRUE(out.exit);
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(cap.Contains("level=error msg=\"Invalid QV_LOG_FORMAT 'JSON' parameter\" error="));
  }
  // A bad option value, in contrast, is refused by the parser.
  auto r = Parse({"p", "--log-format", "xml"});
  EXPECT_TRUE(r.outcome.exit);
  EXPECT_EQ(r.outcome.status, 1);
  EXPECT_NE(r.log.find("msg=\"Invalid --log-format 'xml' parameter\" error="), std::string::npos) << r.log;
  auto ok = Parse({"p", "--log-format", "json", "--foo"});
  EXPECT_FALSE(ok.outcome.exit);
  EXPECT_EQ(ok.s.args, (Args{"p", "--foo"}));  // not passed on to the installer
  EXPECT_NE(UsageText("p").find("   --log-format <fmt>     "), std::string::npos);
}

TEST(LogFormat, StartOfStartUpInJSONWithNoSecretInClear) {
  // The first lines of a start, as start-up logs them: every line a JSON
  // object, the secrets of the command line masked.
  const Args argv = {"/qv-oci-mon", "--log-format",           "json", "-x", "kubernetes", "-userpwd", "admin:Pa55w0rd",
                     "-e",          "REGISTRY_PASS=t0psecret"};
  testing::LogCapture cap;
  ASSERT_FALSE(ApplyLogFormat(argv, *NewEnvironment()).exit);
  log::Infof("Input arguments: {}", MaskCommandLine(argv));
  auto r = Parse(argv);  // captures the parser's lines itself
  ASSERT_FALSE(r.outcome.exit);
  // The outer capture holds the input line and r.log the parser's line, so joining them in this
  // order gives the order of a real start.
  const std::string all = cap.Text() + r.log;
  std::vector<nlohmann::json> objs;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that isn't JSON gives a discarded value, and the test can
    // print that line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    objs.push_back(j);
  }
  ASSERT_EQ(objs.size(), 2u) << all;
  EXPECT_EQ(objs[0]["msg"].get<std::string>().rfind("Input arguments: /qv-oci-mon --log-format json", 0), 0u);
  EXPECT_EQ(objs[1]["level"], "info");
  // The extra log field becomes a member of its own and isn't part of the message.
  EXPECT_EQ(objs[1]["install-opts"], "--upgrade");
  // --log-format and its value are gone from the updated list, though the input line still shows
  // them.
  EXPECT_EQ(objs[1]["msg"].get<std::string>().rfind("Updated arguments: /qv-oci-mon -x kubernetes -userpwd ", 0), 0u);
  // Searches the raw text, not just the messages, so a secret in another member would be found
  // too.
  for (const char* secret : {"Pa55w0rd", "t0psecret"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST(CmdLine, UsageTextNamesTheProgram) {
  std::string t = UsageText("/qv-oci-mon");
  // rfind from position 0 tests for a prefix: the text must begin with this.
  EXPECT_EQ(t.rfind("Usage: /qv-oci-mon [options]\n\noptions:\n", 0), 0u);
  EXPECT_NE(t.find("   --svcandler <typ>      Force a service handler (<typ> is dbus, dbusp, nssysd or nsups)\n"),
            std::string::npos);
  // Every value that --cnthandler accepts.
  EXPECT_NE(t.find("   --cnthandler <typ>     Force a container handler (<typ> is docker, containerd or cri)\n"),
            std::string::npos);
  EXPECT_NE(t.find("\nNOTE that any options not explicitly listed above, will be passed directly to qv-runc.\n"
                   "For details please see "),
            std::string::npos);
  // The text ends with an empty line.
  EXPECT_EQ(t.substr(t.size() - 2), "\n\n");
}

// An intermediate version is two groups of hex digits joined by "_". The second becomes the
// version, without a suffix: "abcdef0_1234567-rc1" gives "1234567". The image moves to its qv-base
// name, with qv-base-enterprise for an unknown image. "abcdefg_1234567" stays as it is, because g
// is not a hex digit.
TEST(Version, IntermediateBuilds) {
  struct Case {
    std::string version, image, wantVersion, wantImage;
  } cases[] = {
      {"", "qv-enterprise", "2.5.0", "qv-enterprise"},
      {"3.1.0", "qv-enterprise", "3.1.0", "qv-enterprise"},
      {"abcdef0_1234567-rc1", "qv-dev", "1234567", "qv-base-dev"},
      {"abcdef0_1234567", "qv-enterprise", "1234567", "qv-base-enterprise"},
      {"abcdef0_1234567", "other", "1234567", "qv-base-enterprise"},
      {"abcdefg_1234567", "qv-enterprise", "abcdefg_1234567", "qv-enterprise"},
  };
  for (const auto& c : cases) {
    Settings s = NewSettings();
    s.qvVersion = c.version;
    s.imageName = c.image;
    testing::LogCapture cap;
    ComputeVersion(s);
    EXPECT_EQ(s.qvVersion, c.wantVersion);
    EXPECT_EQ(s.imageName, c.wantImage);
    // The notice is expected exactly in the rows where the image name changes.
    EXPECT_EQ(cap.Contains("Detected intermediate qv-base -build"), c.wantImage != c.image);
  }
}

}  // namespace
}  // namespace qv::monitor
