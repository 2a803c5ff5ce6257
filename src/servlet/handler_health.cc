// The "/health" handler and the default status callback over the HTTP client.
#include "servlet/handler_health.h"

#include <cerrno>
#include <mutex>
#include <optional>

#include "common/gofmt.h"
#include "common/http.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/url.h"

namespace qv::servlet {
namespace {

using Clock = std::chrono::steady_clock;

// Answers health requests from an install state and, once the install is finished, from a
// replaceable status callback. A check copies the state and both callbacks under one mutex,
// releases it, runs the status callback, then locks again to record the outcome, so a slow probe
// does not hold up state changes or callback swaps. What is recorded steers only the logging; the
// answer to the client comes straight from the returned error. The default callback makes an HTTP
// GET and turns its outcome into that error.
Error AlwaysHealthy() { return {}; }

class HealthHandlerImpl : public CoreHandler<HealthHandler> {
 public:
  HealthHandlerImpl(const std::string& version, const std::string& uri, StatusCallback fn, metrics::RegistryPtr metrics)
      : CoreHandler(version, uri),
        metrics_(std::move(metrics)),
        healthFn_(std::make_shared<const StatusCallback>(fn ? std::move(fn) : AlwaysHealthy)),
        errorsGrace_(Clock::now() + kHealthErrorsGrace) {}

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    // Set before the method check, so a 405 carries the header too.
    base_.addServerHeader(w);
    if (r.method != "GET" && r.method != "HEAD") {
      base_.sendNotAllowed(w, r);
      return;
    }
    bool isGet = r.method == "GET";
    sendResp(w, CheckHealth(), isGet);
  }

  InstallState GetState() override {
    std::lock_guard lk(lock_);
    return state_;
  }

  Error CheckHealth() override {
    InstallState state;
    std::shared_ptr<const StatusCallback> fn;
    std::shared_ptr<const ConnRefusedCallback> refused;
    {
      // The shared pointers keep both callbacks alive if a setter replaces them during the check;
      // a replaced callback can therefore still finish a call that began before the swap.
      std::lock_guard lk(lock_);
      state = state_;
      fn = healthFn_;
      refused = connRefusedFn_;
    }

    Error err;
    if (state == kStInstall) {
      err = ErrNodeStatusInstalling();
    } else if (state != kStFinish) {
      if (state != kStUnknown) log::Errorf("REST: Invalid state {}", state);
      err = ErrNodeStatusUnknown();
    }
    if (err) {
      // The status callback, the gauge and the connection-refused callback are left alone here.
      // The failure is remembered, so the first healthy result after the install logs a recovery.
      std::lock_guard lk(lock_);
      lastHealthCheckFailed_ = true;
      return err;
    }
    // Runs without lock_: the mutex is not recursive, so a callback that used one of this
    // handler's setters would otherwise deadlock.
    err = (*fn)();
    metrics_->ServiceActive(!err);
    checked(err, refused);
    return err;
  }

  void ResetExternalStatusCallback(StatusCallback fn) override {
    auto p = std::make_shared<const StatusCallback>(fn ? std::move(fn) : AlwaysHealthy);
    std::lock_guard lk(lock_);
    healthFn_ = std::move(p);
  }

  void SetHealthConnRefusedCallback(ConnRefusedCallback fn) override {
    std::shared_ptr<const ConnRefusedCallback> p;
    if (fn) p = std::make_shared<const ConnRefusedCallback>(std::move(fn));
    std::lock_guard lk(lock_);
    connRefusedFn_ = std::move(p);
  }

  void SetStateInstallFinished() override {
    std::lock_guard lk(lock_);
    // Assigned afresh, so a grace already ended by a late failure opens again when another install
    // finishes.
    errorsGrace_ = Clock::now() + kHealthErrorsGrace;
    SetState(kStFinish);
  }

  void SetStateInstalling() override {
    std::lock_guard lk(lock_);
    SetState(kStInstall);
  }

 private:
  // Called with lock_ held.
  void SetState(const InstallState& next) {
    // Logged before the assignment, while state_ still holds the old value.
    log::Infof("REST: Changing install-state: {} -> {}", state_, next);
    state_ = next;
    metrics_->SetInstallState(next);
  }

  // Logging and bookkeeping after the status callback answered.
  void checked(const Error& err, const std::shared_ptr<const ConnRefusedCallback>& refused) {
    if (!err) {
      bool recovered;
      {
        // Reading and clearing the flag in one locked step lets only one of several concurrent
        // checks log the recovery.
        std::lock_guard lk(lock_);
        recovered = lastHealthCheckFailed_;
        lastHealthCheckFailed_ = false;
      }
      if (recovered) log::Info("QV node status reports quvenor service is healthy");
      return;
    }
    // Called outside lock_ and for each refused probe, even during the grace. It depends on the
    // errno carried inside the error, so a status callback that returns only text does not trigger
    // it.
    if (refused && IsErrno(err, ECONNREFUSED)) (*refused)();
    bool quiet;
    {
      std::lock_guard lk(lock_);
      // With the grace set at second 0, a failure at second 59 is quiet and leaves it in place,
      // while one at second 60 is a warning and clears it.
      quiet = errorsGrace_ && Clock::now() < *errorsGrace_;
      // The first failure after the grace ends it for good.
      if (!quiet) errorsGrace_.reset();
      lastHealthCheckFailed_ = true;
    }
    if (quiet) {
      log::WithError(err).Debug("Could not retrieve QV node status");
    } else {
      log::WithError(err).Warn("Could not retrieve QV node status");
    }
  }

  void sendResp(ResponseWriter& w, const Error& err, bool isGet) {
    if (!err) {
      base_.SendPlain(w, 200, "");
      return;
    }
    // A HEAD answer has the same status but no error text, so its Content-Length is 0.
    base_.SendPlain(w, 503, isGet ? err.message() + "\n" : std::string());
  }

  const metrics::RegistryPtr metrics_;
  // Guards the mutable fields below; metrics_ is a constant pointer and is read without it.
  std::mutex lock_;
  InstallState state_ = kStUnknown;
  // Never null: the constructor and the reset both put AlwaysHealthy in place of an empty
  // callback.
  std::shared_ptr<const StatusCallback> healthFn_;
  // Null when no callback is set.
  std::shared_ptr<const ConnRefusedCallback> connRefusedFn_;
  // Empty once the grace has ended, which makes later failures warnings.
  std::optional<Clock::time_point> errorsGrace_;
  // Starts true, so the first healthy result is logged as well.
  bool lastHealthCheckFailed_ = true;
};

Error AskNodeHealth(const std::string& url, const EnvironmentPtr& env) {
  // A URL that cannot be parsed does not stop the request; it only rules out the direct-connection
  // choice and the detailed dial message below.
  auto parts = SplitURL(url);
  http::Request req;
  req.url = url;
  http::Options opts;
  opts.deadline = kDefaultHealthTimeout;
  // A request task's connection to the service stays open between probes.
  opts.keepConnection = true;
  opts.env = env;
  // The environment's proxy never applies to the node itself.
  if (!parts.err) {
    const std::string host = parts.value.Hostname();
    if (http::IsLoopbackHost(host) || HasSuffix(host, ".localhost")) opts.proxy = http::Direct();
  }

  http::Response r = http::Do(req, opts);
  if (r.outcome.noHandle) return Error::Format("Get {}: could not set up the HTTP client", Quote(url));
  // Tested before the transfer outcome, so a 200 counts as healthy even if reading its body failed
  // afterwards.
  if (r.status == 200) return {};
  if (!r.outcome.ok()) {
    bool timedOut = r.outcome.TimedOut();
    if (r.status != 0) {
      // The answer began: the body could not be read whole.
      std::string why = timedOut
                            ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                            : r.outcome.Detail();
      return Error::Format("Could not read QV node status: {}", why);
    }
    std::string why;
    if (r.outcome.CouldNotConnect() && r.outcome.osErrno != 0 && !parts.err) {
      std::string port = parts.value.Port();
      if (port.empty()) port = parts.value.scheme == "https" ? "443" : "80";
      std::string host = parts.value.Hostname();
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      // The errno stays with the error: callers decide by it, not by its words.
      return Error::Wrap(fmt::format("Get {}", Quote(url)),
                         ErrnoError(fmt::format("dial tcp {}:{}: connect", host, port), r.outcome.osErrno));
    } else if (timedOut) {
      why = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    } else {
      why = r.outcome.Detail();
    }
    return Error::Format("Get {}: {}", Quote(url), why);
  }
  return Error::New(r.body);
}

}  // namespace

const Error& ErrNodeStatusUnknown() {
  static const Error e = Error::New("Node status UNKNOWN");
  return e;
}

const Error& ErrNodeStatusInstalling() {
  static const Error e = Error::New("Node status INSTALLING");
  return e;
}

std::unique_ptr<HealthHandler> newHealthHandler(const std::string& version, const std::string& uri, StatusCallback fn,
                                                metrics::RegistryPtr metrics) {
  return std::make_unique<HealthHandlerImpl>(version, uri, std::move(fn), std::move(metrics));
}

StatusCallback getDefaultQvHealthCallback(const std::string& url, EnvironmentPtr env) {
  // The closure owns copies of the URL and the environment pointer, so it can outlive the
  // arguments, and each call sends a new request.
  return [url, env] { return AskNodeHealth(url, env); };
}

}  // namespace qv::servlet
