// Liveness of the node watch and the periodic check behind readiness.
#include "monitor/probes.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"
#include "k8sops/ops.h"
#include "servlet/servlet.h"
#include "utils/kubernetes.h"

namespace qv::monitor {

WatchLiveness::WatchLiveness(std::chrono::nanoseconds stallLimit, std::function<Clock::time_point()> now)
    : stallLimit_(stallLimit), now_(std::move(now)) {}

void WatchLiveness::Beat() {
  auto t = now_();
  std::lock_guard lk(mu_);
  lastBeat_ = t;
}

void WatchLiveness::EnterCallback() {
  auto t = now_();
  std::lock_guard lk(mu_);
  ++inCallback_;
  lastBeat_ = t;
}

void WatchLiveness::LeaveCallback() {
  auto t = now_();
  std::lock_guard lk(mu_);
  --inCallback_;
  lastBeat_ = t;
}

void WatchLiveness::Ended(Error why) {
  if (!why) why = Error::New("the watch task ended");
  std::lock_guard lk(mu_);
  if (!ended_) ended_ = std::move(why);
}

Error WatchLiveness::Check() const {
  auto t = now_();
  std::lock_guard lk(mu_);
  if (ended_) return Error::Wrap("node watch ended", ended_);
  if (!lastBeat_ || inCallback_ > 0) return {};
  auto quiet = t - *lastBeat_;
  if (quiet > stallLimit_) {
    return Error::Format("node watch made no progress for {}",
                         FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(quiet)));
  }
  return {};
}

WantedState WantedFromLabels(const nlohmann::json& node) {
  if (node.is_null()) return WantedState::Running;
  auto labels = k8s::LabelsOf(node);
  auto it = labels.find(utils::kQvEnabledLabel);
  std::string enabled = it == labels.end() ? "" : it->second;
  std::transform(enabled.begin(), enabled.end(), enabled.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& removal = utils::UninstallValues();
  std::string request = utils::GetServiceRequest(node);
  auto isRemoval = [&](const std::string& v) { return std::find(removal.begin(), removal.end(), v) != removal.end(); };
  if (isRemoval(enabled) || isRemoval(request)) return WantedState::Removed;
  if (utils::IsQvDisabled(node)) return WantedState::Disabled;
  if (request == "stop") return WantedState::Stopped;
  return WantedState::Running;
}

const char* WantedStateName(WantedState wanted) {
  switch (wanted) {
    case WantedState::Running: return "running";
    case WantedState::Stopped: return "stopped";
    case WantedState::Disabled: return "disabled";
    case WantedState::Removed: return "removed";
  }
  return "running";
}

ServiceCheck::ServiceCheck(ServiceCheckInputs in, ServiceCheckOptions opts)
    : in_(std::move(in)), opts_(std::move(opts)) {}

ServiceCheck::~ServiceCheck() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void ServiceCheck::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

void ServiceCheck::run(std::stop_token st) {
  while (!st.stop_requested()) {
    // The verdict was logged when it changed and is kept for "/readyz".
    static_cast<void>(RunOnce());
    std::unique_lock lk(kickMu_);
    kickCv_.wait_for(lk, st, opts_.period, [this] { return kicked_; });
    kicked_ = false;
  }
}

void ServiceCheck::Kick() {
  {
    std::lock_guard lk(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_all();
}

Error ServiceCheck::RunOnce() {
  std::lock_guard run(runMu_);
  Error verdict = check();
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = !checked_ || verdict.message() != verdict_.message() || bool(verdict) != bool(verdict_);
    verdict_ = verdict;
    checked_ = true;
  }
  if (changed) {
    if (verdict) {
      log::WithError(verdict).Info("Readiness: not ready");
    } else {
      log::Info("Readiness: ready");
    }
  }
  if (opts_.onChecked) opts_.onChecked(verdict);
  return verdict;
}

Error ServiceCheck::Readiness() const {
  std::lock_guard lk(mu_);
  return checked_ ? verdict_ : servlet::ErrNotCheckedYet();
}

Error ServiceCheck::check() {
  if (!in_.rest) return Error::New("no REST server");
  servlet::HealthHandler& health = in_.rest->GetHealthHandler();
  servlet::InstallState state = health.GetState();
  const std::string hold = in_.upgradeHold ? in_.upgradeHold() : "";
  if (state != servlet::kStFinish) {
    if (!hold.empty()) return Error::Format("install not finished ({}): {}", state, hold);
    return Error::Format("install not finished ({})", state);
  }
  WantedState wanted = in_.node ? WantedFromLabels(in_.node()) : WantedState::Running;
  if (wanted == WantedState::Running) {
    if (in_.lastInstall) {
      if (Error err = in_.lastInstall()) return Error::Wrap("the last install failed", err);
    }
    // The restored build serves, but not the build asked for: a rollout
    // must not go on past this node.
    if (!hold.empty()) return Error::New(hold);
    // The same check as "/health", with its gauge and its logging.
    if (Error err = health.CheckHealth()) return Error::Wrap("service not healthy", err);
    return {};
  }
  // The labels ask the service down: its health is not asked (it would log
  // a warning on every check), only whether the init system still runs it.
  const std::string asked = fmt::format("the node labels ask it {}", WantedStateName(wanted));
  if (wanted == WantedState::Removed) {
    if (!in_.isInstalled) return Error::New("no service controller");
    auto [installed, err] = in_.isInstalled();
    if (err) return Error::Wrap("could not ask whether the service is installed", err);
    if (installed) return Error::Format("service still installed while {}", asked);
    opts_.metrics->ServiceActive(false);
    return {};
  }
  if (!in_.isActive) return Error::New("no service controller");
  auto [active, err] = in_.isActive();
  if (err) return Error::Wrap("could not ask whether the service runs", err);
  opts_.metrics->ServiceActive(active);
  // "qv/enabled=false" set by hand only draws a warning from the node watch,
  // which leaves the service as it is (the monitor sets it itself after an
  // uninstall): either state is converged, so such a node never holds up a
  // rollout.
  if (wanted == WantedState::Disabled) return {};
  if (active) return Error::Format("service running while {}", asked);
  return {};
}

}  // namespace qv::monitor
