// The start-up sequence: builds the process-wide objects in a fixed order,
// runs the install decision once, and leaves the process to its tasks.
#include "monitor/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "monitor/cmdline.h"
#include "monitor/process.h"
#include "monitor/settings.h"
#include "utils/fileutil.h"

namespace qv::monitor {
namespace {

constexpr const char* kTerminationLog = "/tmp/qv-termination-log";

// A step whose package is not in this build yet.
void NotBuiltYet(std::string_view step) { log::Debugf("{}: not built yet", step); }

// Alerts are raised through the alerts package once it is wired in.
void RaiseStartupAlert(int type, const std::string& message, const std::string& resource) {
  NotBuiltYet(fmt::format("alert {}", type));
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) {
    log::WithError(ErrnoError("hostname", errno)).Warn("Could not get hostname - proceeding as 'localhost'");
    return "localhost";
  }
  return buf;
}

// Step 18: the termination log must not be writable by group or others.
void FixTerminationLogMode() {
  struct stat st {};
  if (::stat(kTerminationLog, &st) != 0) return;
  if ((st.st_mode & 0022) == 0) return;
  if (::chmod(kTerminationLog, 0644) != 0) {
    log::Warnf("Unable to change {} permissions: {}", kTerminationLog,
               ErrnoError(std::string("chmod ") + kTerminationLog, errno));
  }
}

[[noreturn]] void ParkForever() {
  // The process lives on in its background tasks until its container stops.
  for (;;) ::pause();
}

}  // namespace

Process& GlobalProcess() {
  static Process p;
  return p;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Settings& s = GlobalSettings();
  Process& p = GlobalProcess();

  // 1-3: the command line and the version.
  log::Infof("Input arguments: {}", SharedAnon().Replace(Join(args, " ")));
  if (ParseOutcome out = ParseArgs(args, s, DefaultParseEnv()); out.exit) return out.status;
  ComputeVersion(s);

  // 4-7: host name, alerts, scheduler.
  p.hostname = Hostname();
  if (s.schedulerName == "kubernetes") NotBuiltYet("Kubernetes alert reporter");
  NotBuiltYet("alerts initialization");
  if (!s.schedulerName.empty()) NotBuiltYet("scheduler initialization");
  log::Infof("OCI-Monitor computed version v{}", s.versionText());

  // 9: the zombie reaper.
  if (!s.disableReaper) NotBuiltYet("zombie reaper");

  // 10: required mounts.
  std::vector<std::string> required;
  for (const auto& m : OciPrivateMounts()) required.push_back(m.substr(m.find(':') + 1));
  if (Error err = utils::ValidateMounted(required)) {
    log::Error(err.message());
    RaiseStartupAlert(109, err.message(), p.hostname);
    if (s.schedulerName != "kubernetes") return 255;
    p.mountsInvalid = true;
  }

  // 11-17: endpoints, host executor, proxy, controller, container handler, REST server.
  NotBuiltYet("default endpoints");
  NotBuiltYet("host executor");
  NotBuiltYet("service controller");
  log::Info("Setting up container handler");
  NotBuiltYet("container handler");
  NotBuiltYet("REST server");

  // 18: termination-log mode.
  FixTerminationLogMode();

  // 19-23: install decision, termination-log sync, service check, REST state, log tailer.
  NotBuiltYet("install decision");
  NotBuiltYet("termination-log sync");
  NotBuiltYet("service check");
  NotBuiltYet("REST install state");
  if (!s.disableServiceLog) NotBuiltYet("service log tailer");

  // 24.
  log::Info(p.runMode + " done - MAIN exiting");
  ParkForever();
}

}  // namespace qv::monitor
