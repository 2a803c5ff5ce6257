// systemctl and upstart controllers run through the host runner.
#include "service/nsenter.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "common/fd.h"
#include "common/gofmt.h"
#include "common/hexec.h"
#include "common/log.h"
#include "service/base.h"
#include "service/sdbus.h"

namespace qv::service {
namespace {

// Controls a host service by running systemctl, or upstart's service and initctl, as shell lines
// through a HostRunner. The shared base class runs the command, collects its output and turns
// known error texts into success, while the two derived classes supply the command words and read
// the answers. The factory functions at the end build a controller and probe the host once before
// handing it out. UpstartJobs holds the job files that the upstart controller writes on Enable and
// removes on Disable, so a job must be added before either call can work.
const RE2& MainPidRE() {
  static const RE2 re(R"(MainPID=(\d+))");
  return re;
}
// Matches the tail of an upstart status line: "NAME start/running, process 1234" yields 1234.
const RE2& ProcessRE() {
  static const RE2 re(R"(, process (\d+))");
  return re;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// `out` is filled even when `err` is set; several callers decide by the text of a command that
// failed.
struct [[nodiscard]] RunResult {
  std::string out;
  Error err;
};

// The shared command-line part of both kinds.
class BaseNsenterService : public BaseService {
 public:
  Error Reload() override {
    RunResult r = run(reloadCmd_);
    log::WithError(r.err).With("out", r.out).Debug("OCI reloaded");
    if (r.err) return Error::Wrap("Could not reload services", r.err);
    return {};
  }

  std::string String() const override {
    // The object's address tells apart two controllers for the same service in the logs.
    return fmt::format("NsEnter{{type:{},svc:{},id:{}}}", typ_, svcName_, fmt::ptr(this));
  }

 protected:
  BaseNsenterService(std::string name, Type typ, std::shared_ptr<HostRunner> runner, std::string ctlCmd,
                     std::vector<std::string> reloadCmd, Clock clock)
      : BaseService(std::move(name), std::move(typ), std::move(clock)),
        hexec_(std::move(runner)),
        ctlCmd_(std::move(ctlCmd)),
        reloadCmd_(std::move(reloadCmd)) {}

  // Runs the parts, joined with blanks, as one "/bin/sh -c" line on the host;
  // both output streams are collected together.
  // A positive `limit` kills the run (and gives ErrTimeout) once it has
  // passed, counting the wait for the reaper's read side.
  RunResult run(const std::vector<std::string>& parts,
                std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero()) const {
    // The parts are not quoted, so the shell splits them again. That is why one part may hold
    // several words, such as "status -n0" or "initctl reload-configuration".
    std::string line = Join(parts, " ");
    BufferWriter buf;
    Error err;
    if (limit > std::chrono::nanoseconds::zero()) {
      TimedRun r = RunWithTimeout(*hexec_, limit, &buf, "/bin/sh", {"-c", line});
      // A timeout replaces the run's own error, so callers can recognize ErrTimeout by identity.
      // Whatever was written to the buffer before that is still returned as the output.
      err = r.timedOut ? ErrTimeout() : r.err;
    } else {
      err = hexec_->Run(&buf, "/bin/sh", {"-c", line});
    }
    std::string out = buf.String();
    log::WithError(err).With("out", out).Debugf("RAN '{}'", line);
    return {std::move(out), std::move(err)};
  }

  // The control actions: success also when the output holds one of `ok`.
  Error DoAction(const std::vector<std::string>& parts, const std::string& action,
                 std::initializer_list<std::string_view> ok,
                 std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero()) const {
    log::Infof("Doing {} {} {}", ctlCmd_, svcName_, Upper(action));
    RunResult r = run(parts, limit);
    log::WithError(r.err).With("out", r.out).Debugf("SVC {}d", action);
    if (!r.err) return {};
    // The texts are looked up only after a failure, anywhere in the combined output. For example,
    // a "stop" that fails with "Unit x.service not loaded." contains " not loaded" and returns
    // success, since a service unknown to the init system counts as stopped.
    for (auto msg : ok) {
      if (r.out.find(msg) != std::string::npos) {
        log::Debugf("Error message '{}' cleared as OK", r.out);
        return {};
      }
    }
    return Error::Wrap(fmt::format("Could not {} '{}' service", action, svcName_), r.err);
  }

  // Probes the host with one command; logs and wraps a failure.
 public:
  // Called by the factories before a controller is handed out, so that a host without this init
  // system is noticed at construction and not at the first action.
  Error Probe(const std::string& cmd, const std::string& what) const {
    RunResult r = run({cmd});
    if (!r.err) return {};
    log::WithError(r.err).Debugf("> run-host: {} FAILED (out:{})", cmd, r.out);
    return Error::Wrap(what, r.err);
  }

 protected:
  // Must not be null, as run() dereferences it unchecked; the factories ensure this through
  // RunnerOrDefault.
  std::shared_ptr<HostRunner> hexec_;
  std::string ctlCmd_;
  std::vector<std::string> reloadCmd_;
};

// ---------------------------------------------------------------- systemd

// Reads systemctl's "ActiveEnterTimestampMonotonic=N" line: microseconds on
// the kernel's monotonic clock, 0 when the unit was never active.
Result<std::chrono::microseconds> ParseMonotonicProp(std::string_view text, std::string_view prefix) {
  static const Error bad = Error::New("not a monotonic timestamp");
  int64_t usec = 0;
  std::string_view digits;
  // The prefix and the final newline must both be there, otherwise `digits` stays empty and the
  // text is rejected. With the prefix "ActiveEnterTimestampMonotonic=", the line
  // "ActiveEnterTimestampMonotonic=5000000\n" gives 5000000 microseconds, or 5 seconds.
  if (HasPrefix(text, prefix) && HasSuffix(text, "\n")) {
    digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  }
  bool ok = !digits.empty() && digits.size() <= 18;
  for (char c : digits) {
    ok = ok && std::isdigit(static_cast<unsigned char>(c));
    usec = usec * 10 + (c - '0');
  }
  if (!ok) return {{}, Error::Wrap(fmt::format("parsing {}", Quote(text)), bad)};
  return {std::chrono::microseconds(usec), {}};
}

class BaseNsenterSystemdService : public BaseNsenterService {
 public:
  BaseNsenterSystemdService(std::string name, std::shared_ptr<HostRunner> runner, std::chrono::nanoseconds jobWait,
                            Clock clock)
      : BaseNsenterService(std::move(name), kTypeNsSysd, std::move(runner), "systemctl", {"systemctl", "daemon-reload"},
                           std::move(clock)),
        jobWait_(jobWait > std::chrono::nanoseconds::zero() ? jobWait : kDbusMaxJobWait) {}

  // systemctl waits for the job without end; these hold the reaper's read
  // side meanwhile, so they get the job bound of the D-Bus controller.
  Error Start() override { return act("start", {}, jobWait_); }
  // " not loaded" covers a unit systemd does not know, so stopping it twice or before its
  // installation is no error.
  Error Stop() override { return act("stop", {" not loaded"}, jobWait_); }
  Error Restart() override { return act("restart", {}, jobWait_); }
  // Enable, Disable, Mask and Unmask start no job to wait for and so run without a time limit.
  Error Enable() override { return act("enable", {}); }
  Error Disable() override { return act("disable", {"No such file"}); }
  Error Mask() override { return act("mask", {}); }
  Error Unmask() override { return act("unmask", {}); }

  Result<std::string> Status() override {
    RunResult r = run({"systemctl", "status -n0", svcName_});
    log::WithError(r.err).With("out", r.out).Debug("SVC status");
    // systemctl status exits non-zero for a unit that is not running, so the text is returned
    // along with the error and stays usable.
    if (r.err) return {r.out, Error::Wrap(fmt::format("Could not get status for service {}", svcName_), r.err)};
    return {r.out, {}};
  }

  Result<std::string> GetPID() override {
    RunResult r = run({"systemctl", fmt::format("show --property=MainPID {}", svcName_)});
    log::WithError(r.err).With("out", r.out).Debug("SVC MainPID");
    if (r.err) return {"", Error::Wrap("Could not determine service PID", r.err)};
    std::string pid;
    // The digits are passed on as they stand: systemd's "MainPID=0" for a unit without a main
    // process comes back as "0", and empty text means that no such line was found.
    if (RE2::PartialMatch(r.out, MainPidRE(), &pid)) return {pid, {}};
    return {"", {}};
  }

  Result<bool> IsActive() override {
    RunResult r = run({"systemctl", "is-active", svcName_});
    log::WithError(r.err).With("out", r.out).Debug("SVC ActiveState");
    if (r.err) {
      // "is-active" answers an inactive unit with a non-zero exit: only a
      // command that did not run to an exit is a failure.
      if (!r.err.ExitStatus()) {
        return {false, Error::Wrap(fmt::format("Could not determine service {} ActiveState", svcName_), r.err)};
      }
      log::Debug("> Clearing error status");
    }
    // The whole output must match, so states such as "activating" or "failed" count as not active.
    return {r.out == "active\n", {}};
  }

  Result<bool> IsInstalled() override {
    RunResult r = run({"systemctl", "show", "-p", "LoadState", svcName_});
    log::WithError(r.err).With("out", r.out).Debug("SVC LoadState/loaded");
    if (r.err) {
      return {false, Error::Wrap(fmt::format("Could not determine service {} LoadState/loaded", svcName_), r.err)};
    }
    // A masked unit counts as installed. systemctl show also succeeds for an unknown unit and
    // prints "LoadState=not-found", so the text decides here and not the exit status.
    return {r.out == "LoadState=loaded\n" || r.out == "LoadState=masked\n", {}};
  }

  Result<bool> IsMasked() override {
    RunResult r = run({"systemctl", "show", "-p", "LoadState", svcName_});
    log::WithError(r.err).With("out", r.out).Debug("SVC LoadState/masked");
    if (r.err) {
      return {false, Error::Wrap(fmt::format("could not determine service {} LoadState/masked", svcName_), r.err)};
    }
    return {r.out == "LoadState=masked\n", {}};
  }

  std::string GetUnitFileName() const override { return fmt::format("/etc/systemd/system/{}.service", svcName_); }

  void WaitBeforeStop(std::chrono::nanoseconds period) override {
    // Only a definite "no" skips the wait. When the query itself fails, the code goes on, because
    // waiting too long is the milder mistake.
    if (auto r = IsInstalled(); !r.err && !r.value) {
      log::Infof("Service {} not yet installed", svcName_);
      return;
    }
    if (auto r = IsActive(); !r.err && !r.value) {
      log::Infof("Service {} not yet active", svcName_);
      return;
    }
    // The monotonic time, not the human one: that is printed in the host's
    // zone, which the monitor's container does not know.
    static constexpr std::string_view kProp = "ActiveEnterTimestampMonotonic";
    RunResult r = run({"systemctl", "show", "-p", std::string(kProp), svcName_});
    log::WithError(r.err).With("out", r.out).Debugf("SVC {}", kProp);
    if (!r.err) {
      auto since = ParseMonotonicProp(r.out, std::string(kProp) + "=");
      if (since.err) {
        log::WithError(since.err).Debugf("Could not time-parse {}", r.out);
      } else if (since.value.count() > 0) {  // 0: never active
        // Both times count from the same monotonic origin. With a period of 300 s, a unit active
        // since 1000 s and a clock at 1100 s, 100 s have elapsed and 200 s are left to wait.
        auto left = PeriodAfterElapsed(svcName_, period, clock_.MonotonicNow().time_since_epoch() - since.value);
        // The unit has already been active longer than the period, so the caller may stop it at
        // once.
        if (!left) return;
        period = *left;
      }
    }
    // Also reached with the full period when the timestamp could not be read or is 0.
    PlainWait(svcName_, period, clock_);
  }

 private:
  Error act(const std::string& action, std::initializer_list<std::string_view> ok,
            std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero()) {
    return DoAction({ctlCmd_, action, svcName_}, action, ok, limit);
  }

  std::chrono::nanoseconds jobWait_;
};

// ---------------------------------------------------------------- upstart

class BaseNsenterUpstartService : public BaseNsenterService {
 public:
  BaseNsenterUpstartService(std::string name, std::shared_ptr<HostRunner> runner, Clock clock,
                            std::shared_ptr<UpstartJobs> jobs)
      : BaseNsenterService(std::move(name), kTypeNsUps, std::move(runner), "service", {"initctl reload-configuration"},
                           std::move(clock)),
        jobs_(std::move(jobs)) {}

  Error Start() override { return act("start", {"Job is already running"}); }
  // Both texts mean that there is nothing to stop. Restart relies on this: a service that is not
  // running still gets started.
  Error Stop() override { return act("stop", {"Unknown instance", "Unknown job"}); }
  Error Restart() override {
    if (Error err = Stop()) return Error::Wrap(fmt::format("Could not STOP {}", svcName_), err);
    // Upstart's restart is stop, a second's pause, start; "stop" has already
    // waited for the job, so the pause is the restart's own, not a poll.
    clock_.Sleep(std::chrono::seconds(1));
    // Unlike Start, no error text is accepted here: after the stop above, "Job is already running"
    // would mean that the old instance is still there.
    return act("start", {});
  }

  Error Enable() override {
    auto job = LookupJob();
    if (!job) return Error::Format("nsenter:Upstart Enable() not supported for {}", svcName_);
    // The file is written by this process directly, not through the host runner, while Reload runs
    // on the host. Both must therefore see the same /etc/init. O_TRUNC replaces the text of an
    // earlier Enable.
    UniqueFd fd(::open(job->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Error werr;
    if (!fd) {
      werr = ErrnoError("open " + job->path, errno);
    } else {
      werr = FdWriter(fd.get()).Write(job->text).err;
      // Close is called whether or not the write succeeded, but its error is kept only when there
      // is no earlier one, so the first cause is reported.
      if (fd.Close() != 0 && !werr) werr = ErrnoError("close " + job->path, errno);
    }
    if (werr) return Error::Wrap(fmt::format("Could not write {} file", job->path), werr);
    // Upstart is told to read its definitions again, so an error from here means that the file is
    // written but the reload failed.
    return Reload();
  }

  Error Disable() override {
    auto job = LookupJob();
    if (!job) return Error::Format("nsenter:Upstart Disable() not supported for {}", svcName_);
    if (::unlink(job->path.c_str()) != 0) {
      // A file already gone is success, and as nothing changed, no reload is needed.
      if (errno == ENOENT) {
        log::Debugf("Upstart service file {} does not exist, nothing to delete", job->path);
        return {};
      }
      return Error::Wrap(fmt::format("Could not remove {} file", job->path), ErrnoError("remove " + job->path, errno));
    }
    return Reload();
  }

  Error Mask() override { return ErrUnsupportedMethod(); }
  Error Unmask() override { return ErrUnsupportedMethod(); }
  // Without masking in this controller the answer is a fixed "no", given without asking the host,
  // so a caller can check it for either init system.
  Result<bool> IsMasked() override { return {false, {}}; }

  std::string GetUnitFileName() const override {
    auto job = LookupJob();
    return job ? job->path : std::string();
  }

  Result<std::string> Status() override {
    RunResult r = status("SVC status");
    if (r.err) return {r.out, Error::Wrap(fmt::format("Could not get status for service {}", svcName_), r.err)};
    return {r.out, {}};
  }

  Result<std::string> GetPID() override {
    RunResult r = status("SVC getpid");
    if (r.err) return {"", Error::Wrap("Could not determine service PID", r.err)};
    std::string pid;
    if (RE2::PartialMatch(r.out, ProcessRE(), &pid)) return {pid, {}};
    return {"", {}};
  }

  Result<bool> IsActive() override {
    RunResult r = status("SVC isActive");
    // The text is judged before the exit status, and the order of the tests matters: " not
    // running\n" also ends in " running\n", so the negative form has to be tested first. An answer
    // such as "NAME stop/waiting" matches none of them and, with a zero exit, means inactive.
    if (RE2::PartialMatch(r.out, ProcessRE())) return {true, {}};
    if (HasSuffix(r.out, " not running\n") || HasSuffix(r.out, " unrecognized service\n")) return {false, {}};
    if (HasSuffix(r.out, " running\n")) return {true, {}};
    if (!r.err) return {false, {}};
    return {false, Error::Wrap(fmt::format("Could not determine if service {} is active", svcName_), r.err)};
  }

  Result<bool> IsInstalled() override {
    RunResult r = status("SVC isInstalled");
    if (HasPrefix(r.out, "initctl: Unknown job:")) return {false, {}};
    if (HasSuffix(r.out, " unrecognized service\n")) return {false, {}};
    // " running\n" also matches "... not running\n", which is intended here: a service that
    // reports itself as stopped is installed, even if its status command exits non-zero.
    if (HasSuffix(r.out, " running\n") || !r.err) return {true, {}};
    return {false, r.err};
  }

 private:
  // `service` takes the name before the action.
  Error act(const std::string& action, std::initializer_list<std::string_view> ok) {
    // No limit is passed, so these commands may take as long as the job does; the job text below
    // can spend about 300 seconds in its post-stop script.
    return DoAction({ctlCmd_, svcName_, action}, action, ok);
  }

  // Without a job table, or without an entry for this service, the result is empty. Enable and
  // Disable then return an error, and GetUnitFileName returns empty text.
  std::optional<UpstartJobs::Job> LookupJob() const { return jobs_ ? jobs_->Lookup(svcName_) : std::nullopt; }

  RunResult status(const char* what) {
    RunResult r = run({"service", svcName_, "status"});
    log::WithError(r.err).With("out", r.out).Debug(what);
    return r;
  }

  std::shared_ptr<UpstartJobs> jobs_;
};

}  // namespace

Result<std::unique_ptr<Controller>> NewNsenterSystemdServiceCtl(const std::string& service,
                                                                std::shared_ptr<HostRunner> runner,
                                                                std::chrono::nanoseconds jobWait,
                                                                const ControllerOptions& options) {
  auto ctl = std::make_unique<BaseNsenterSystemdService>(
      service, RunnerOrDefault(std::move(runner), options.protectRun), jobWait, options.clock);
  // On failure the controller is destroyed here and the caller gets a null pointer with the error,
  // so the error has to be checked first.
  if (Error err = ctl->Probe("systemctl show-environment", "nsenter:Systemd check failed")) return {nullptr, err};
  return {std::move(ctl), {}};
}

Result<std::unique_ptr<Controller>> NewNsenterUpstartServiceCtl(const std::string& service,
                                                                std::shared_ptr<HostRunner> runner,
                                                                const ControllerOptions& options) {
  auto ctl = std::make_unique<BaseNsenterUpstartService>(
      service, RunnerOrDefault(std::move(runner), options.protectRun), options.clock, options.upstartJobs);
  if (Error err = ctl->Probe("initctl version", "nsenter:Upstart check failed")) return {nullptr, err};
  return {std::move(ctl), {}};
}

Error UpstartJobs::Add(const std::string& name, const std::string& path, const std::string& text) {
  // Enable later overwrites this path and Disable deletes it, so anything that does not start with
  // "/etc/init/" and end in ".conf" is refused.
  if (!HasPrefix(path, "/etc/init/") || !HasSuffix(path, ".conf")) {
    return Error::Format("Invalid service file name: {}", path);
  }
  if (text.empty()) return Error::New("Invalid service file content");
  std::lock_guard lock(mu_);
  // Nothing is written to disk yet. Adding the same name again replaces the earlier job, and a
  // controller sees the new one at its next lookup.
  jobs_[name] = Job{path, text};
  return {};
}

std::optional<UpstartJobs::Job> UpstartJobs::Lookup(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(name);
  if (it == jobs_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can go on using the job while another thread
  // calls Add.
  return it->second;
}

// In the post-stop loop cnt grows by one per second. With max_retries=300 it sleeps 300 times, and
// at cnt 300 it kills the processes that remain and exits with 1; if the group empties earlier, it
// exits with 0.
std::string UpstartJobText(const std::string& dir) {
  // The job waits for the run-level scripts, respawns the service, clears a
  // stale runc container before each start and, after a stop, kills the
  // container and waits (up to max_retries seconds) for its process group.
  static constexpr std::string_view kTemplate =
      "description \"Daemon for Quvenor OCI service\"\n"
      "author \"Quvenor\"\n"
      "start on stopped rc RUNLEVEL=[345]\n"
      "\n"
      "env max_retries=300\n"
      "\n"
      "respawn\n"
      "\n"
      "pre-start exec {0}/bin/runc delete -f quvenor\n"
      "script\n"
      "    date +\"%F %T,%3N INFO STARTUP:: Starting Quvenor OCI $0 $@\"\n"
      "    exec {0}/bin/qv-runc run --name quvenor --oci {0}/oci\n"
      "end script\n"
      "\n"
      "post-stop script\n"
      "    pgpid=$({0}/bin/runc list | awk '/^quvenor/{{print $2}}')\n"
      "    if [ \"x$pgpid\" != x ] && [ $pgpid -gt 0 ]; then\n"
      "        date +\"%F %T,%3N INFO SHUTDOWN:: Stopping Quvenor OCI service\"\n"
      "        {0}/bin/runc kill quvenor\n"
      "        cnt=0\n"
      "        while [ $cnt -le $max_retries ]; do\n"
      "            pids=$(ps --no-headers -o pid -g $pgpid | xargs)\n"
      "            if [ \"x$pids\" = x ]; then\n"
      "                exit 0\n"
      "            elif [ $cnt -ge $max_retries ]; then\n"
      "                date +\"%F %T,%3N WARN TIMEOUT:: Killing PIDs $pids\"\n"
      "                kill -9 $pids\n"
      "                exit 1\n"
      "            else\n"
      "                cnt=$((cnt+1))\n"
      "                sleep 1\n"
      "            fi\n"
      "        done\n"
      "    fi\n"
      "end script\n";
  // Only {0} is replaced, by `dir`; the doubled braces around awk's print come out as single ones.
  // New shell text with braces must double them too, or formatting fails at run time. `dir` lands
  // unquoted in shell lines, so it has to be a plain path without blanks.
  return fmt::format(fmt::runtime(kTemplate), dir);
}

}  // namespace qv::service
