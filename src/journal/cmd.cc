// The log tailers: the command lists, the runs in their own tasks, and the
// choice between the local tool and a host command.
#include "journal/cmd.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/reaper.h"
#include "common/shell.h"

namespace qv::journal {
namespace {

TailerOptions Apply(const std::vector<TailerOption>& opts) {
  TailerOptions o;
  for (const auto& f : opts) f(o);
  return o;
}

// The part of a unit name before its first dot ("quvenor.service" -> "quvenor").
std::string UnitBase(const std::string& name) { return name.substr(0, name.find('.')); }

// The shared part: the context every run derives from and the current run.
class TailerBase : public LogTailer {
 public:
  TailerBase(std::stop_token ctx, std::vector<std::string> cmd, std::vector<std::string> env)
      : ctx_(std::move(ctx)), cmd_(std::move(cmd)), env_(std::move(env)) {}
  ~TailerBase() override { Stop(); }

  Error Start() override {
    Stop();
    // The run's own context: cancelled by Stop, or when the parent context is.
    auto source = std::make_shared<std::stop_source>();
    run_ = std::jthread([this, source, parent = ctx_](std::stop_token own) {
      std::stop_callback fromParent(parent, [source] { source->request_stop(); });
      std::stop_callback fromOwn(own, [source] { source->request_stop(); });
      Run(source->get_token());
    });
    return Error();
  }

  void Stop() override {
    if (run_.joinable()) {
      run_.request_stop();  // kills the process; the task then ends
      run_.join();
    }
  }

  const std::vector<std::string>& GetCmd() const override { return cmd_; }

 protected:
  virtual void Run(std::stop_token ctx) = 0;

  std::stop_token ctx_;
  std::vector<std::string> cmd_;
  std::vector<std::string> env_;
  std::jthread run_;
};

// The journal tail tool in the monitor's own container. Its run stays
// outside the reaper's protection: it lasts for the life of the monitor.
class LocalLogTailer : public TailerBase {
 public:
  using TailerBase::TailerBase;
  ~LocalLogTailer() override { Stop(); }

 protected:
  void Run(std::stop_token ctx) override {
    log::Info("> run-local: " + Join(cmd_, " "));
    // The tool writes to the monitor's own output; in JSON its lines are
    // relayed. A tailer that ends is not reported beyond this line.
    log::RelayWriter relay("journal", 1);
    Writer* w = log::IsJSON() ? &relay : nullptr;
    if (Error err = ExecAndWait(cmd_, w, w, env_, ctx)) log::WithError(err).Debug("> log tailer ended");
  }
};

// A command following a log on the host, entered the way the host executor
// enters it, but without the reaper's protection: a protected run that never
// ends would keep every reap cycle, and every later host command, waiting.
class HostLogTailer : public TailerBase {
 public:
  HostLogTailer(std::stop_token ctx, std::vector<std::string> cmd, const TailerOptions& o)
      : TailerBase(std::move(ctx), std::move(cmd), o.env),
        nsenter_{"/usr/bin/nsenter", "--mount=" + JoinPath({o.hostNsDir, "mnt"}),
                 "--net=" + JoinPath({o.hostNsDir, "net"}), "--ipc=" + JoinPath({o.hostNsDir, "ipc"}), "--"} {}
  ~HostLogTailer() override { Stop(); }

 protected:
  void Run(std::stop_token ctx) override {
    std::vector<std::string> argv = nsenter_;
    argv.insert(argv.end(), cmd_.begin(), cmd_.end());
    log::Info("> run-host: " + SharedAnon().Replace(Join(cmd_, " ")));
    if (log::IsLevelEnabled(log::Level::Trace)) {
      log::Trace("(trace)> run-host: " + SharedAnon().Replace("[" + Join(argv, " ") + "]"));
    }
    log::RelayWriter relay("journal", 1);
    Writer* w = log::IsJSON() ? &relay : nullptr;
    if (Error err = ExecAndWait(argv, w, w, env_, ctx)) log::WithError(err).Debug("> log tailer ended");
  }

 private:
  std::vector<std::string> nsenter_;
};

}  // namespace

Result<std::unique_ptr<LogTailer>> NewLocalLogTailer(std::stop_token ctx, const std::string& pid, uint64_t lines,
                                                     const std::string& service,
                                                     const std::vector<TailerOption>& opts) {
  TailerOptions o = Apply(opts);
  // No time stamp (the monitor's log lines carry their own) and "@" first.
  std::vector<std::string> cmd = {o.toolPath, "--follow", "-P", "@", "-tf", ""};
  if (!service.empty()) {
    cmd.insert(cmd.end(), {"-u", service});
    if (HasPrefix(service, "quvenor")) cmd.insert(cmd.end(), {"-u", UnitBase(service) + "-output.service"});
    cmd.insert(cmd.end(), {"-u", "init.scope"});
  }
  if (!pid.empty()) cmd.insert(cmd.end(), {"-n", std::to_string(lines), "-p", pid});
  return {std::make_unique<LocalLogTailer>(std::move(ctx), std::move(cmd), o.env), Error()};
}

// The host executor's runs all take the reaper's protection, which the
// endless host run must not hold; the tailer enters the host itself, with the
// executor's prefix and log lines (see HostLogTailer).
Result<std::unique_ptr<LogTailer>> NewHostSystemdLogTailer(std::stop_token ctx, HostExec* /*hexec*/,
                                                           const std::string& service,
                                                           const std::vector<TailerOption>& opts) {
  TailerOptions o = Apply(opts);
  std::string text = "exec journalctl --follow --full";
  if (!service.empty()) {
    std::string unit = HasPrefix(service, "quvenor") ? UnitBase(service) + "*" : service;
    // Quoted, so that the host's shell never expands the pattern against files.
    text += " --unit " + ShellWord(unit);
  }
  return {std::make_unique<HostLogTailer>(std::move(ctx), std::vector<std::string>{"/bin/sh", "-c", text}, o), Error()};
}

Result<std::unique_ptr<LogTailer>> NewHostUpstartLogTailer(std::stop_token ctx, HostExec* /*hexec*/,
                                                           const std::string& service,
                                                           const std::vector<TailerOption>& opts) {
  TailerOptions o = Apply(opts);
  std::vector<std::string> cmd;
  if (service.empty()) {
    cmd = {"/usr/bin/tail", "-F", "/var/log/messages"};
  } else {
    std::string log = ShellWord("/var/log/upstart/" + service + ".log");
    cmd = {"/bin/sh", "-c",
           fmt::format("if [ -f {0} ]; then exec tail -F {0}; else exec tail -F {1}; fi", log, "/var/log/messages")};
  }
  return {std::make_unique<HostLogTailer>(std::move(ctx), std::move(cmd), o), Error()};
}

std::unique_ptr<LogTailer> StartLogTailer(service::Controller& controller, uint64_t lines, HostExec* hexec,
                                          const std::vector<TailerOption>& opts) {
  TailerOptions o = Apply(opts);
  BufferWriter out;
  // A tool that hangs (a journal it cannot get through) must not hold the
  // reaper's read side, and with it every later host command, for ever.
  TimedRun probe = RunUntilTimeout(o.probeWait, [&](std::stop_token ctx) {
    return DefaultReaper().RunProtectedWithContext(ctx, [&] {
      return ExecAndWait({o.toolPath, "-n", "1"}, &out, &out, o.env, ctx);
    });
  });
  Error err = probe.err;
  if (probe.timedOut && err) {
    err = Error::Wrap(fmt::format("killed after {}", FormatDuration(o.probeWait)), service::ErrTimeout());
  }
  log::WithError(err).Tracef("> qv-log-tail returned '{}'", out.String());

  Result<std::unique_ptr<LogTailer>> made;
  if (err) {
    log::Infof("> Starting host log-tailer for {}", controller.String());
    if (controller.GetType() == service::kTypeNsUps) {
      made = NewHostUpstartLogTailer(std::stop_token(), hexec, controller.GetServiceName(), opts);
    } else {
      made = NewHostSystemdLogTailer(std::stop_token(), hexec, controller.GetServiceName(), opts);
    }
  } else {
    log::Info("> Starting local log-tailer");
    auto pid = controller.GetPID();
    if (pid.err) {
      log::WithError(pid.err).Warn(
          "Could not retrieve PID of quvenor service -- will continue without flusing pid-logs");
      pid.value.clear();
    }
    made = NewLocalLogTailer(std::stop_token(), pid.value, lines, controller.GetServiceName(), opts);
  }
  if (made.err) {
    log::WithError(made.err).Warn("Could not create the log tailer");
    return nullptr;
  }
  if (Error err = made.value->Start()) log::WithError(err).Warn("Could not start the log tailer");
  return std::move(made.value);
}

}  // namespace qv::journal
