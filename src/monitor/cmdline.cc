// Option parsing, usage, log redirection and the version rule.
#include "monitor/cmdline.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <thread>

#include "common/anonymize.h"
#include "common/fd.h"
#include "common/gofmt.h"
#include "common/io.h"
#include "common/log.h"
#include "monitor/upgraderetry.h"

namespace qv::monitor {
namespace {

// Go's strconv.Atoi: optional sign, decimal digits, 64-bit range; we keep int.
bool ParseDecimal(std::string_view text, int* out) {
  // Only one leading plus is stripped here, because std::from_chars takes a minus sign but no
  // plus: "+8080" is read as "8080".
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Refuses an empty text, a lone "+" and a second plus as in "++5".
  if (digits.empty() || digits[0] == '+') return false;
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text has to be a number that fits an int: "80x" stops at the x and fails,
  // "99999999999" is out of range. `out` is written on success alone, so a caller's value survives
  // a bad text.
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  *out = v;
  return true;
}

// Options that consume the argument after them. ParseArgs and ApplyLogFormat both walk by this
// set, so an option that takes a value must be listed here; otherwise ParseArgs would see an empty
// value and treat the real one as an argument of its own. "--pod-drain-timeout" has no effect but
// stays listed so that its value is swallowed with it.
const std::set<std::string> kValueOptions = {
    "-r",
    "-x",
    "--endpoint",
    "--status-endpoint",
    "--log",
    "--log-format",
    "--oem",
    "--pull",
    "--exclude",
    "--svcandler",
    "--cnthandler",
    "--pod-drain-timeout",
    "--max-log-lines",
    "--mount-add-ignore",
    "--mount-add-volatile",
    "--upgrade-slots",
    "--upgrade-settle",
    "--upgrade-lease-duration",
    "--failed-upgrade-backoff",
    "--failed-upgrade-backoff-max",
};

}  // namespace

ParseEnv DefaultParseEnv() {
  ParseEnv env;
  // Usage and messages on the standard streams: nowhere to report a failure.
  env.out = [](std::string_view t) { static_cast<void>(WriteFd(1, t)); };
  env.err = [](std::string_view t) { static_cast<void>(WriteFd(2, t)); };
  env.setLogfile = SetLogfile;
  return env;
}

std::string UsageText(std::string_view program) {
  std::string p(program);
  std::string t;
  t += "Usage: " + p + " [options]\n";
  t += "\n";
  t += "options:\n";
  t += "   --endpoint <ip:port>   Start REST service at specific endpoint\n";
  t += "   --status-endpoint <ip:port>  Serve /metrics, /livez and /readyz (read-only) at this endpoint\n";
  t += "   --dev                  Deploy QV-Developer rather than QV-Enterprise build\n";
  t += "   --sync                 Will issue sync operation before stopping/restarting the QV-OCI service\n";
  t += "   --log <file>           Will use logfile instead of Docker-log\n";
  t += "   --log-format <fmt>     Log lines as text (the default) or json (also QV_LOG_FORMAT)\n";
  t += "   --ignore-preexec-fail  Will ignore failed Pre/Post -exec scriplets\n";
  t += "   --disable-service-log  Disables following quvenor-service log\n";
  t += "   --max-log-lines <#>    Specify number of log-lines when flushing quvenor service logs\n";
  t += "   --cnthandler <typ>     Force a container handler (<typ> is docker, containerd or cri)\n";
  t += "   --svcandler <typ>      Force a service handler (<typ> is dbus, dbusp, nssysd or nsups)\n";
  t += "   --upgrade-slots <#>    Nodes that may switch over at once, cluster-wide (0: no limit)\n";
  t += "   --upgrade-settle <d>   Delay after a node's service is healthy before the next may switch over\n";
  t += "   --upgrade-lease-duration <d>  How long a dead monitor's upgrade slot stays taken\n";
  t += "   --failed-upgrade-backoff <d>  Wait before a failed upgrade target is tried again (doubles)\n";
  t += "   --failed-upgrade-backoff-max <d>  The longest such wait\n";
  t += "   --debug                Increase logs-verbosity to debug-level\n";
  t += "   *                      Any additional options will be passed on to qv-runc\n";
  t += "\n";
  t += "NOTE that any options not explicitly listed above, will be passed directly to qv-runc.\n";
  t += "For details please see " + std::string(kDocsURL) + "\n";
  t += "\n";
  return t;
}

// The message parts are joined without separators, so each part brings its own spaces. With no
// parts, as for "--help", nothing is logged, yet the status is still 1.
int Usage(const std::vector<std::string>& message, std::string_view program, const ParseEnv& env) {
  if (!message.empty()) {
    std::string joined;
    for (const auto& m : message) joined += m;
    log::Error(joined);
    if (env.err) env.err("\n");
  }
  if (env.out) env.out(UsageText(program));
  return 1;
}

Error SetLogfile(const std::string& path) {
  log::Infof("Redirecting all output to {}", path);
  // The mode 0600 counts only when the file is created; an existing one keeps its permissions and,
  // through O_APPEND, its content. O_CLOEXEC stays with this descriptor: dup2 clears the flag on
  // its copies, so child processes still inherit the log file as their output.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return ErrnoError("open " + path, errno);
  // Only a separator: a file that takes no writes shows in every later line.
  static_cast<void>(WriteFd(fd.get(), std::string(78, '-') + "\n"));
  // Standard output, standard error and the logger (which writes to fd 2)
  // all go to the file from here on.
  ::dup2(fd.get(), 1);
  ::dup2(fd.get(), 2);
  fd.reset();
  log::Info("Started logging into " + path);
  return {};
}

// One walk from left to right that writes each setting as it is met. A repeated option overrides
// the earlier value or adds to its list, and a failure leaves the settings before it changed;
// `s.args` is assigned only at the end.
ParseOutcome ParseArgs(const std::vector<std::string>& argv, Settings& s, const ParseEnv& env) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  std::vector<std::string> pass;
  auto usage = [&](std::vector<std::string> msg) { return ParseOutcome{true, Usage(msg, program, env)}; };

  // Starts at 0 on purpose: the program path normally matches no option and so becomes the first
  // element of the passthrough list.
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty()) {
      log::Infof("NOTE -- skipping empty arg #{}", i);
      continue;
    }
    if (a == "-h" || a == "--help") return usage({});

    std::string value;
    // The value is taken before the option is looked at and whatever it looks like: "--log
    // --debug" logs into a file named "--debug". `a` still refers to the option after the index
    // moves on.
    if (kValueOptions.count(a)) {
      if (i + 1 >= argv.size()) {
        return usage({"ERROR: Argument " + a + " requires extra option!  Please correct your configuration."});
      }
      value = argv[++i];
    }

    if (a == "-r") {
      int port = 0;
      if (!ParseDecimal(value, &port)) return usage({"ERROR: ", fmt::format("Invalid value for -r: {}", value)});
      // The port is kept for the monitor and also passed on, in its original spelling: "+9000" is
      // stored as 9000 but handed on as "+9000".
      s.restPort = port;
      pass.push_back(a);
      pass.push_back(value);
    } else if (a == "-x") {
      s.schedulerName = value;
      pass.push_back(a);
      pass.push_back(value);
    } else if (a == "--endpoint") {
      s.restEndpoint = value;
    } else if (a == "--status-endpoint") {
      s.statusEndpoint = value;
    } else if (a == "--dev") {
      s.imageName = "qv-dev";
    } else if (a == "--log") {
      // Takes effect at this point of the walk: lines logged for earlier arguments went to the
      // former output, those for later ones go to the file.
      if (Error err = env.setLogfile ? env.setLogfile(value) : SetLogfile(value)) {
        log::Error("ERROR: " + fmt::format("Could not set up logging to {}: {}", value, err));
        return {true, 1};
      }
    } else if (a == "--log-format") {
      log::Format format;
      // Reports the bad value that ApplyLogFormat passes over in silence.
      if (!log::ParseFormat(value, &format)) {
        log::With("error", "").Errorf("Invalid {} '{}' parameter", a, value);
        return {true, 1};
      }
      log::SetFormat(format);
    } else if (a == "--oem") {
      auto it = OemImages().find(value);
      if (it == OemImages().end()) {
        log::Errorf("Unknown/Unsupported OEM build `--oem {}`", value);
        std::this_thread::sleep_for(env.oemPause);
        return {true, 1};
      }
      // "--oem" and "--dev" set the same field, so the later one on the command line wins.
      s.imageName = it->second;
    } else if (a == "--pull") {
      if (value == "Always" || value == "IfNotPresent" || value == "Never") {
        s.pullPolicy = value;
      } else {
        // The comparison is case-sensitive, so "always" lands here too; the policy set before
        // stays and parsing goes on.
        log::Warnf("Unrecognized pull policy '{}' (ignored)", value);
      }
    } else if (a == "--sync") {
      s.doSync = true;
    } else if (a == "--debug" || a == "--trace") {
      log::SetLevel(a == "--debug" ? log::Level::Debug : log::Level::Trace);
      // Both levels are handed on as "--debug"; "--trace" itself reaches neither list.
      s.installOpts.push_back("--debug");
      pass.push_back("--debug");
    } else if (a == "--exclude") {
      s.installOpts.push_back("--exclude");
      s.installOpts.push_back(value);
    } else if (a == "--svcandler" || a == "--cnthandler") {
      static const std::set<std::string> svc = {"dbus", "dbusp", "nssysd", "nsups"};
      static const std::set<std::string> cnt = {"docker", "containerd", "cri"};
      const auto& allowed = a == "--svcandler" ? svc : cnt;
      if (!allowed.count(value)) {
        log::With("error", "").Errorf("Invalid {} '{}' parameter", a, value);
        return {true, 1};
      }
      (a == "--svcandler" ? s.svcHandlerType : s.cntHandlerType) = value;
    } else if (a == "--keep-qv-up") {
      // accepted for compatibility, no effect
    } else if (a == "--drain-all" || a == "--skip-drain" || a == "--pod-drain-timeout") {
      log::Warnf("IGNORING deprecated option {}", a);
    } else if (a == "--cleanup-image") {
      s.cleanupImage = true;
    } else if (a == "--max-log-lines") {
      int n = 0;
      // Parsed into a local first, so that a bad number leaves the former limit in place. Unlike
      // "--upgrade-slots", it does not end the process.
      if (ParseDecimal(value, &n)) {
        s.maxLogLines = n;
      } else {
        log::Warnf("Could not parse --max-log-lines={}, will continue with {} default", value, s.maxLogLines);
      }
    } else if (a == "--upgrade-slots") {
      int n = 0;
      // "-1" parses as a number, hence the separate check; 0 is valid and means no limit.
      if (ParseDecimal(value, &n) && n >= 0) {
        s.upgradeSlots = n;
      } else {
        return usage({"ERROR: ", fmt::format("Invalid value for {}: {}", a, value)});
      }
    } else if (a == "--upgrade-settle" || a == "--upgrade-lease-duration" || a == "--failed-upgrade-backoff" ||
               a == "--failed-upgrade-backoff-max") {
      // The four durations share one check, and the chained choice below picks the field. Its last
      // arm takes whatever the others do not name, so a further option added to this condition
      // needs an arm of its own or it would overwrite the longest backoff.
      auto d = ParseSeconds(value);
      if (!d) return usage({"ERROR: ", fmt::format("Invalid duration for {}: {}", a, value)});
      (a == "--upgrade-settle"           ? s.upgradeSettle
       : a == "--upgrade-lease-duration" ? s.upgradeLeaseDuration
       : a == "--failed-upgrade-backoff" ? s.failedUpgradeBackoff
                                         : s.failedUpgradeBackoffMax) = *d;
    } else if (a == "--disable-reaper") {
      s.disableReaper = true;
    } else if (a == "--ignore-qv-down") {
      s.ignoreQvDown = true;
    } else if (a == "--mount-add-ignore" || a == "--mount-add-volatile") {
      RE2::Options opts;
      // Keeps RE2 from writing its own message for a bad pattern; the error is logged below with
      // the option's value.
      opts.set_log_errors(false);
      auto re = std::make_shared<RE2>(value, opts);
      if (!re->ok()) {
        log::With("error", re->error()).Errorf("Could not compile '{}' as regular expression", value);
        return {true, 1};
      }
      if (a == "--mount-add-ignore") {
        s.podMountsIgnore.push_back(re);
        log::Infof("Adding '{}' into podMountsIgnore list", re->pattern());
      } else {
        s.podMountsVolatile.push_back(re);
        log::Infof("Adding '{}' into podMountsVolatile list", re->pattern());
      }
    } else if (a == "--disable-service-log") {
      s.disableServiceLog = true;
    } else if (a == "--force-qvctl-hcprobe") {
      s.forceQvctlHcProbe = true;
    } else if (a == "--ignore-preexec-fail") {
      s.ignorePreexecFail = true;
    } else if (a == "--disable-rsync-mounts") {
      s.disableRsyncMounts = true;
    } else if (HasPrefix(a, "--install-") && a.size() >= std::string_view("--install-").size() + 2) {
      // At least two characters must follow the prefix: "--install-force" becomes the install
      // option "--force", while "--install-f" is passed on unchanged.
      s.installOpts.push_back("--" + a.substr(std::string_view("--install-").size()));
    } else {
      pass.push_back(a);
    }
  }

  // Has to come before the move below, which takes the list's content. The masking is for the log
  // line alone; `s.args` gets the real values.
  log::With("install-opts", MaskCommandLine(s.installOpts)).Info("Updated arguments: " + MaskCommandLine(pass));
  s.args = std::move(pass);
  return {};
}

ParseOutcome ApplyLogFormat(const std::vector<std::string>& argv, const Environment& env) {
  // The parser's walk: a value is never taken for an option.
  std::string flag;
  // Kept apart from the text, since an empty value still counts as given and keeps the environment
  // variable out.
  bool given = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!kValueOptions.count(argv[i])) continue;
    // A value option at the very end is ParseArgs's to report; a "--log-format" found earlier
    // still counts.
    if (i + 1 >= argv.size()) break;
    if (argv[i] == "--log-format") {
      flag = argv[i + 1];
      given = true;
    }
    // Steps over the value, so in "--log --log-format json" the second word is a file name and
    // chooses no format.
    ++i;
  }
  log::Format format;
  if (given) {
    // A bad value is the parser's to report, in the form in use till then.
    if (log::ParseFormat(flag, &format)) log::SetFormat(format);
    return {};
  }
  std::string var = env.Get(kLogFormatVar);
  // An empty variable counts as unset and leaves the current form alone.
  if (var.empty()) return {};
  if (!log::ParseFormat(var, &format)) {
    log::With("error", "").Errorf("Invalid {} '{}' parameter", kLogFormatVar, var);
    return {true, 1};
  }
  log::SetFormat(format);
  return {};
}

void ComputeVersion(Settings& s) {
  if (s.qvVersion.empty()) {
    s.qvVersion = "2.5.0";
    return;
  }
  // Two groups of seven lowercase hex digits joined by an underscore; whatever follows is dropped.
  // "1a2b3c4_5d6e7f8-x" yields the version "5d6e7f8", which no longer matches, so a second call
  // changes nothing.
  static const RE2 intermediate("^([0-9a-f]{7})_([0-9a-f]{7}).*");
  std::string second;
  if (RE2::PartialMatch(s.qvVersion, intermediate, nullptr, &second)) {
    s.qvVersion = second;
    // "qv-dev" becomes "qv-base-dev"; a name without the prefix is replaced as a whole by the
    // enterprise base image.
    if (HasPrefix(s.imageName, "qv-")) {
      s.imageName = "qv-base-" + s.imageName.substr(3);
    } else {
      s.imageName = "qv-base-enterprise";
    }
    log::Warnf("Detected intermediate qv-base -build, changing QV image to {}:{}", s.imageName, s.qvVersion);
  }
}

}  // namespace qv::monitor
