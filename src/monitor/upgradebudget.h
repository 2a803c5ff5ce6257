// The upgrade budget: at most N nodes stop their storage service for a
// switch-over at the same time. Each of N Leases in the monitor's namespace
// is one slot; a monitor takes one before a switch-over that stops a running
// service, renews it while it holds it, and gives it back once the service is
// healthy again (or its rollback completed) and a settle delay has passed. A
// dead holder's slot is taken over when its lease has expired. A ConfigMap
// key pauses every new switch-over. The gate also says what holds an upgrade
// back, for "/readyz".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/metrics.h"
#include "k8sops/leases.h"

namespace qv::monitor {

// The slots' lease names are this prefix and the slot's number.
inline constexpr char kUpgradeSlotPrefix[] = "qv-upgrade-slot-";
// The pause switch: this key of this ConfigMap in the monitor's namespace,
// set to "true", holds every new switch-over.
inline constexpr char kUpgradeConfigMap[] = "qv-oci-mon-upgrades";
inline constexpr char kUpgradePausedKey[] = "paused";

struct UpgradeBudgetOptions {
  int slots = 1;
  std::chrono::milliseconds settle{60000};
  std::chrono::seconds leaseDuration{90};
  std::string nameSpace;
  std::string holder;  // the node's name
  // How often a waiting monitor tries again, and how often it says who holds
  // the slots.
  std::chrono::milliseconds pollEvery{5000};
  std::chrono::milliseconds waitLogEvery{60000};
  // Whether the service is healthy again after the switch-over; unset: at once.
  std::function<Error()> healthy;
  // Told when a held-back target's back-off has passed (a restart tries it).
  std::function<void()> retryDue;
  // Told when the gate starts or stops waiting ("/readyz" follows at once).
  std::function<void()> changed;
  std::function<k8s::SysTime()> now = [] { return std::chrono::system_clock::now(); };
  metrics::RegistryPtr metrics = metrics::NewRegistry();
};

class UpgradeGate {
 public:
  // No client: no budget (outside Kubernetes); the gate only reports skips.
  UpgradeGate(std::shared_ptr<k8s::LeaseClient> client, UpgradeBudgetOptions opts);
  ~UpgradeGate();
  UpgradeGate(const UpgradeGate&) = delete;
  UpgradeGate& operator=(const UpgradeGate&) = delete;

  bool HasBudget() const { return client_ != nullptr && opts_.slots > 0; }
  std::chrono::milliseconds SettleDelay() const { return opts_.settle; }

  // Waits until this node holds a slot (at once without a budget), then
  // renews it in a task of its own. An error only when `stop` is requested.
  Error Acquire(std::stop_token stop = {});
  // After the switch-over: the slot goes back once the service is healthy
  // (at once after a completed rollback, `rolledBack`) and the settle delay
  // has passed, from the renewing task. Nothing without a held slot.
  void ReleaseWhenSettled(bool rolledBack);
  // Whether a slot is held now (taken and not yet given back or lost).
  bool Holding() const;
  // Waits until no slot is held; false on the time-out (tests).
  bool WaitReleased(std::chrono::milliseconds timeout) const;
  // The slot held, or empty.
  std::string HeldSlot() const;

  // A failed target held back until `until`; reported until then.
  void ReportSkip(const std::string& digest, std::chrono::system_clock::time_point until);
  // The held-back target is tried after all (the operator's word, a success).
  void ClearSkip();
  // What holds an upgrade back now, in the words of "/readyz"; empty: nothing.
  std::string HoldReason() const;

 private:
  void HoldTask(std::stop_token st);
  std::string DescribeHolders(const std::vector<k8s::Lease>& leases) const;

  const std::shared_ptr<k8s::LeaseClient> client_;
  const UpgradeBudgetOptions opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::string waiting_;  // why Acquire waits, while it does
  std::string held_;     // the slot held
  bool releaseAsked_ = false;
  bool rolledBack_ = false;
  std::string skipDigest_;
  std::chrono::system_clock::time_point skipUntil_{};
  std::jthread task_;
  std::jthread skipTimer_;
};

struct InstallContext;
struct InstallStatus;

// The gate start-up builds: under Kubernetes with slots, a budget in the
// monitor's namespace (QV_NAMESPACE) held under the node's name; readiness
// and the service's health as the context has them.
std::shared_ptr<UpgradeGate> NewUpgradeGate(InstallContext& ctx, const std::string& hostname);

// Before a switch-over: under a budget, one that stops a running service
// (not a first install, not a stopped service) waits for a slot. True when a
// slot is held for it.
bool TakeUpgradeSlot(InstallContext& ctx, const InstallStatus& st);
// After it: the slot goes back once the service is healthy and settled. After
// a failed one (rolled back, or the service would not restart) the settle
// delay passes here and the slot is back before this returns, since the
// process may end next.
void SwitchOverDone(InstallContext& ctx, bool held, const Error& err);

}  // namespace qv::monitor
