// The storage service's controller.
#include "service/qv-oci.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/gofmt.h"
#include "common/hexec.h"
#include "common/log.h"
#include "service/nsenter.h"
#include "service/selection.h"

namespace qv::service {
namespace {

// Where the monitor itself sees the host's installed OCI tree.
constexpr char kOwnOciDir[] = "/opt/qvn/oci";
// Both registrations go through this one key, so a later one replaces the job text of the earlier.
constexpr char kUpstartName[] = "quvenor";
constexpr char kUpstartPath[] = "/etc/init/quvenor.conf";

// Finds the container's row in the table that "runc list" prints. The leading newline ties the
// name to the start of a row below the heading, and the blanks after it keep longer names out:
// "quvenor 4321 running /x" gives pid 4321 and status running, while a row for "quvenor2" does not
// match. The status is not looked at, so a container that is merely listed counts as left over.
const RE2& RuncListRE() {
  static const RE2 re(R"(\nquvenor\s+(\d+)\s+(\S+)\s+)");
  return re;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Error RegisterUpstartJob(UpstartJobs& jobs, const std::string& dir) {
  if (Error err = jobs.Add(kUpstartName, kUpstartPath, UpstartJobText(dir))) {
    return Error::Wrap("INTERNAL ERROR while registering upstart quvenor service", err);
  }
  return {};
}

// Forwards the plain service calls to ctl_ and adds the work that needs host commands through
// hexec_. The mutex guards dir_ alone, since the directory can change while other tasks use it;
// calls to ctl_ are made without this lock.
class QvOciService : public QvController {
 public:
  QvOciService(std::unique_ptr<Controller> ctl, std::string dir, std::shared_ptr<HostRunner> runner,
               std::shared_ptr<UpstartJobs> jobs)
      : ctl_(std::move(ctl)), dir_(std::move(dir)), hexec_(std::move(runner)), jobs_(std::move(jobs)) {}

  // Passed straight through to the host service controller.
  Error Close() override { return ctl_->Close(); }
  Error Disable() override { return ctl_->Disable(); }
  Error Enable() override { return ctl_->Enable(); }
  Result<std::string> GetPID() override { return ctl_->GetPID(); }
  std::string GetServiceName() const override { return ctl_->GetServiceName(); }
  Type GetType() const override { return ctl_->GetType(); }
  std::string GetUnitFileName() const override { return ctl_->GetUnitFileName(); }
  Result<bool> IsActive() override { return ctl_->IsActive(); }
  Result<bool> IsInstalled() override { return ctl_->IsInstalled(); }
  Result<bool> IsMasked() override { return ctl_->IsMasked(); }
  Error Mask() override { return ctl_->Mask(); }
  Error Reload() override { return ctl_->Reload(); }
  Error Restart() override { return ctl_->Restart(); }
  void SetServiceName(const std::string& name) override { ctl_->SetServiceName(name); }
  Error Start() override { return ctl_->Start(); }
  Error Stop() override { return ctl_->Stop(); }
  Error Unmask() override { return ctl_->Unmask(); }
  void WaitBeforeStop(std::chrono::nanoseconds period) override { ctl_->WaitBeforeStop(period); }

  std::string String() const override { return fmt::format("qvOciService{{ctl:{}}}", ctl_->String()); }

  // An empty dir is stored too: Remove then skips the OCI steps, ValidateQvServiceDown fails, and
  // the job text registered before stays. A failed registration is only logged, as there is no
  // error to return.
  void SetExternalOptQvnDir(const std::string& dir) override {
    {
      std::lock_guard lock(mu_);
      dir_ = dir;
    }
    // Keep the upstart job pointing at the product directory in use.
    if (ctl_->GetType() == kTypeNsUps && !dir.empty()) {
      if (Error err = RegisterUpstartJob(*jobs_, dir)) log::WithError(err).Error("Could not register upstart job");
    }
  }

  // The words are compared as given and the upper-case copy is for the log: "Start" is logged as
  // START but ends in ErrUnsupportedMethod.
  Error HandleRequest(const std::string& request) override {
    const std::string upper = Upper(request);
    log::Infof("REQ> Initiating {} on {}", upper, GetServiceName());
    Error err;
    if (request == "start") {
      err = ctl_->Start();
    } else if (request == "stop") {
      err = ctl_->Stop();
    } else if (request == "restart") {
      err = ctl_->Restart();
    } else if (request == "reload") {
      err = ctl_->Reload();
    } else if (request == "enable") {
      err = ctl_->Enable();
    } else if (request == "disable") {
      err = ctl_->Disable();
    } else if (request == "remove") {
      err = Remove();
    } else if (request == "status") {
      log::Warn("qvOciService:HandleRequest - returning only error/no-error status");
      err = Status().err;
    } else {
      err = ErrUnsupportedMethod();
    }
    if (err) {
      log::WithError(err).Errorf("REQ< Error running {} on {}", upper, GetServiceName());
    } else {
      log::Infof("REQ< Operation {} on {} completed successfuly", upper, GetServiceName());
    }
    return err;
  }

  // Goes on after each failure so that as much as possible is removed. Only the OCI tree and the
  // definition file decide the returned error; failures of the unmount and the reload are just
  // logged.
  Error Remove() override {
    Error result;
    const std::string dir = Dir();
    if (!dir.empty() && hexec_) {
      log::Info("Removing service bind-mount (if any)");
      // The host's own OCI directory, unmounted when it is mounted onto
      // itself; the path goes in as an argument, never as shell text.
      const std::string hostOci = JoinPath({dir, "oci"});
      // With dir "/opt/qvn" grep looks for " /opt/qvn/oci /opt/qvn/oci ", the root and mount point
      // fields of a mountinfo line. Without such a line the shell ends non-zero and umount is not
      // run, hence a warning and not a failure. The word "sh" fills $0, so the path becomes $1.
      Error err = hexec_->Run(nullptr, "/bin/sh",
                              {"-c", "grep -q \" $1 $1 \" /proc/self/mountinfo && umount \"$1\"", "sh", hostOci});
      if (err) log::WithError(err).Warn("Could not bind-umount Quvenor files (cont.)");
      std::error_code ec;
      // A tree that is already gone sets no error, so Remove can be repeated.
      std::filesystem::remove_all(kOwnOciDir, ec);
      if (ec) {
        result = ErrnoError(std::string("unlinkat ") + kOwnOciDir, ec.value());
        log::WithError(result).Warn("Could not remove OCI installation (cont.)");
      }
    } else {
      log::Debugf("> SKIP bind-umount and OCI-removal for {}", GetServiceName());
    }
    log::Info("Removing Quvenor files");
    if (std::string unit = ctl_->GetUnitFileName(); !unit.empty()) {
      if (::unlink(unit.c_str()) == 0) {
        // removed
      } else if (errno == ENOENT) {
        log::Debugf("> File {} missing - nothing to delete", unit);
      } else {
        Error err = Error::Wrap("Could not remove all service files", ErrnoError("remove " + unit, errno));
        // The first failure is the one reported; a later one is only logged.
        if (result) {
          log::WithError(err).Warn("Could not remove the service file (cont.)");
        } else {
          result = err;
        }
      }
    }
    // Comes after the unlink, so that the init system rereads its definitions without the removed
    // file.
    if (Error err = ctl_->Reload()) log::WithError(err).Warn("Could not reload services (cont.)");
    return result;
  }

  Result<std::string> Status() override {
    static const Error needHexec = Error::New("INTERNAL ERROR - need host-exec");
    if (!hexec_) return {"", needHexec};
    const std::string qvctl = JoinPath({Dir(), "bin", "qvctl"});
    BufferWriter buf;
    // The timeout is checked first, whatever was printed until then; after another failure qvctl's
    // own output is preferred to the run error as the error text.
    TimedRun r = RunWithTimeout(*hexec_, kQvctlStatusTimeout, &buf, qvctl, {"status"});
    std::string out = buf.String();
    if (r.timedOut) return {"", Error::Wrap(fmt::format("{} returned error", qvctl), ErrTimeout())};
    if (r.err) {
      if (!out.empty()) return {"", Error::New(out)};
      return {"", Error::Wrap(fmt::format("{} returned error", qvctl), r.err)};
    }
    // Without a newline, find gives npos and the whole output is the first line. Success returns
    // the full output, a failure only this line.
    std::string first = out.substr(0, out.find('\n'));
    if (first.find("QV is operational") != std::string::npos) return {out, {}};
    return {"", Error::New(first)};
  }

  Error ValidateQvServiceDown() override {
    static const Error needHexec = Error::New("INTERNAL ERROR - need host-exec");
    const std::string dir = Dir();
    if (dir.empty() || !hexec_) return needHexec;
    BufferWriter buf;
    // A runc that cannot run is an error and not a sign that the service is down.
    if (Error err = hexec_->Run(&buf, JoinPath({dir, "bin", "runc"}), {"list"})) {
      return Error::Wrap("Could not run runc", err);
    }
    std::string pid, status;
    if (!RE2::PartialMatch(buf.String(), RuncListRE(), &pid, &status)) {
      log::Debug("No quvenor oci containers found");
      return {};
    }
    return Error::Format("quvenor service not down - pid {} status {}", pid, status);
  }

 private:
  // Returns a copy, so that callers can run long host commands without holding the lock.
  std::string Dir() const {
    std::lock_guard lock(mu_);
    return dir_;
  }

  std::unique_ptr<Controller> ctl_;
  mutable std::mutex mu_;
  std::string dir_;
  // May be null: Status and ValidateQvServiceDown then fail, and Remove skips the OCI steps.
  std::shared_ptr<HostRunner> hexec_;
  std::shared_ptr<UpstartJobs> jobs_;
};

}  // namespace

Result<std::unique_ptr<QvController>> NewQvOciServiceCtl(const std::string& service, const Type& forcedType,
                                                         const std::string& dir, std::shared_ptr<HostRunner> runner,
                                                         const ControllerOptions& options) {
  ControllerOptions o = options;
  // Filled in on the copy before NewController sees the options, so that the host controller and
  // the wrapper share one registry.
  if (!o.upstartJobs) o.upstartJobs = std::make_shared<UpstartJobs>();
  auto r = NewController(service, forcedType, runner, o);
  if (r.err) return {nullptr, r.err};
  // A controller without a directory (the short-lived ones) must not replace
  // the job text: it would point at /bin/runc.
  if (r.value->GetType() == kTypeNsUps && !dir.empty()) {
    if (Error err = RegisterUpstartJob(*o.upstartJobs, dir)) return {nullptr, err};
  }
  log::Infof("Service handler initialized via as {}", r.value->String());
  return {std::make_unique<QvOciService>(std::move(r.value), dir, std::move(runner), o.upstartJobs), {}};
}

}  // namespace qv::service
