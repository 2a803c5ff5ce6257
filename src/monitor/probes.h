// What the pod's probes ask of the monitor: whether its node watch still
// works ("/livez") and whether the service has reached the state that the
// install and the node labels ask of it ("/readyz", from a periodic check
// that also keeps the service's health gauge current).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/metrics.h"

namespace qv::servlet {
class OciRESTServlet;
}

namespace qv::monitor {

// How long the node watch may show no progress before liveness fails. A
// healthy watch turns at least once per stream (ended by the server after
// k8s::kWatchStreamTimeout, 5 min); a connection that died silently is ended
// by TCP keep-alive within about 10 min of its last traffic. Time spent in
// the watch's callback (an install, a wait) does not count.
inline constexpr std::chrono::minutes kWatchStallLimit{20};

// How often the monitor checks the service itself: often enough for the
// gauge and "/readyz" to follow a service that stops within a probe period
// or two, rarely enough that the host commands and the health request cost
// nothing worth measuring.
inline constexpr std::chrono::seconds kServiceCheckPeriod{30};

// The node watch's signs of life, read by "/livez". Before the watch starts
// it counts as alive: start-up's install and its waits never fail liveness.
class WatchLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WatchLiveness(std::chrono::nanoseconds stallLimit = kWatchStallLimit,
                         std::function<Clock::time_point()> now = Clock::now);

  // The watch task turned (a stream opened, a loop turn, a pause ended).
  void Beat();
  // The watch's callback runs: a node change that may run an install or an
  // uninstall, whose own waits are bounded; the watch is alive meanwhile.
  void EnterCallback();
  void LeaveCallback();
  // The watch task ended, or could not be started; the first reason stays.
  void Ended(Error why);

  // No error: alive; otherwise the one-line reason.
  Error Check() const;

 private:
  const std::chrono::nanoseconds stallLimit_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> lastBeat_;
  int inCallback_ = 0;
  Error ended_;
};

// The state the node labels ask of the service.
enum class WantedState { Running, Stopped, Disabled, Removed };
// Null (no Kubernetes) asks it running. "qv/enabled" or "qv/service" set to
// an uninstall value asks it removed, any other disabling value disabled,
// "qv/service=stop" stopped.
WantedState WantedFromLabels(const nlohmann::json& node);
const char* WantedStateName(WantedState wanted);

// What the periodic check reads; each function may be called from the
// check's task.
struct ServiceCheckInputs {
  servlet::OciRESTServlet* rest = nullptr;  // install state and the health check; must outlive the check
  std::function<nlohmann::json()> node;     // the node as last seen; unset: no Kubernetes
  std::function<Result<bool>()> isActive;
  std::function<Result<bool>()> isInstalled;
  std::function<Error()> lastInstall;        // the failure of the last install decision, if any
  std::function<std::string()> upgradeHold;  // what holds an upgrade back, if anything
};

struct ServiceCheckOptions {
  std::chrono::nanoseconds period = kServiceCheckPeriod;
  // Called after every check with its verdict (tests wait on it).
  std::function<void(const Error&)> onChecked;
  metrics::RegistryPtr metrics = metrics::NewRegistry();
};

// Checks the service at once and then every period in a task of its own,
// until destroyed. The verdict of the last check is the readiness.
class ServiceCheck {
 public:
  ServiceCheck(ServiceCheckInputs in, ServiceCheckOptions opts);
  ~ServiceCheck();
  ServiceCheck(const ServiceCheck&) = delete;
  ServiceCheck& operator=(const ServiceCheck&) = delete;

  void Start();
  // Asks the task for a check now rather than at the end of its period: the
  // install finished or a label change was handled, and readiness should
  // follow at once (a rollout waits for it on every node).
  void Kick();
  // One check, in the caller's task; stores and returns the verdict.
  Error RunOnce();
  // The last verdict; servlet::ErrNotCheckedYet() before the first.
  Error Readiness() const;

 private:
  Error check();
  void run(std::stop_token st);

  const ServiceCheckInputs in_;
  const ServiceCheckOptions opts_;
  std::mutex runMu_;  // one check at a time
  mutable std::mutex mu_;
  Error verdict_;
  bool checked_ = false;
  std::mutex kickMu_;
  std::condition_variable_any kickCv_;
  bool kicked_ = false;
  std::jthread task_;
};

}  // namespace qv::monitor
