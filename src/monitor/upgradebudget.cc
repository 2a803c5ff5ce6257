// The upgrade budget's slots and the gate's report.
#include "monitor/upgradebudget.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <numeric>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"
#include "monitor/context.h"
#include "monitor/installstatus.h"
#include "monitor/upgradesettings.h"
#include "servlet/servlet.h"

namespace qv::monitor {
namespace {

using Steady = std::chrono::steady_clock;

// Bounds how many nodes switch over at once by taking a lease, keeping it renewed and handing it
// back. TakeUpgradeSlot blocks in Acquire, which starts HoldTask as soon as a lease is won;
// SwitchOverDone then asks for the release, and HoldTask carries it out after the health check and
// the settle delay. Callers and the task talk through held_, releaseAsked_ and rolledBack_,
// guarded by mu_ and signalled through cv_. Beside this, the gate remembers a held-back digest,
// with a timer for its end, and words the current reason for readiness.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Negative spans become zero and fractions are cut off, so a lease that ran out 5 s ago shows 0 s
// left and 1.9 s shows as 1 s.
std::chrono::seconds Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::max(d, std::chrono::nanoseconds(0)));
}

}  // namespace

UpgradeGate::UpgradeGate(std::shared_ptr<k8s::LeaseClient> client, UpgradeBudgetOptions opts)
    : client_(std::move(client)), opts_(std::move(opts)) {}

// Both threads use this object's members, so they are joined before it goes away. Stopping the
// hold task does not give the lease back: it stays under this holder's name, where a restarted
// monitor can find it again, or it runs out.
UpgradeGate::~UpgradeGate() {
  if (skipTimer_.joinable()) {
    skipTimer_.request_stop();
    skipTimer_.join();
  }
  if (task_.joinable()) {
    task_.request_stop();
    cv_.notify_all();
    task_.join();
  }
}

std::string UpgradeGate::DescribeHolders(const std::vector<k8s::Lease>& leases) const {
  std::vector<std::string> parts;
  const auto now = opts_.now();
  for (const auto& l : leases) {
    // The later of the two times counts as the last sign of life. A 90 s lease renewed 20 s ago
    // therefore shows as expiring in 70 s.
    const auto last = std::max(l.renewTime, l.acquireTime);
    const auto left = last + std::chrono::seconds(l.durationSeconds) - now;
    parts.push_back(fmt::format("{} ({}, renewed {} ago, expires in {})", l.holder, l.name,
                                FormatDuration(Seconds(now - last)), FormatDuration(Seconds(left))));
  }
  return parts.empty() ? "no slot could be read" : "held by " + Join(parts, ", ");
}

// Calls must not overlap, because task_ is joined here without mu_. Each round reads the pause
// switch first and only then tries the slots in order, so a pause keeps even a free slot untaken.
Error UpgradeGate::Acquire(std::stop_token stop) {
  if (!HasBudget()) return {};
  {
    std::unique_lock lk(mu_);
    if (!held_.empty()) {
      // Still settling from an earlier switch-over: the slot serves this one too.
      releaseAsked_ = false;
      return {};
    }
  }
  // An empty held_ can mean that the old task is still handing its lease back. Waiting for it
  // keeps that late give-back from freeing a slot just taken under the same holder name. mu_ must
  // be free here, as the task needs it to finish.
  if (task_.joinable()) task_.join();  // ended with its slot given back or lost
  // A monitor restarted while it held a slot finds that lease still under its
  // name: it takes that one back first. Taking a free one instead would keep
  // the old one from every other node until its lease ran out.
  std::vector<int> order(static_cast<size_t>(std::max(opts_.slots, 0)));
  std::iota(order.begin(), order.end(), 0);
  // Slot 0 already comes first, so the search starts at 1. With three slots and our name on slot
  // 2, the order 0 1 2 becomes 2 0 1.
  for (size_t i = 1; i < order.size(); ++i) {
    auto l = client_->Get(opts_.nameSpace, kUpgradeSlotPrefix + std::to_string(order[i]));
    if (!l.err && l.value.holder == opts_.holder) {
      std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i),
                  order.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  std::optional<Steady::time_point> lastLog;
  for (;;) {
    if (stop.stop_requested()) {
      std::lock_guard lk(mu_);
      waiting_.clear();
      opts_.metrics->UpgradeWaiting("");
      return Error::New("stopped waiting for an upgrade slot");
    }
    std::string why;
    bool paused = false;
    std::string problem;
    auto cm = client_->GetConfigMap(opts_.nameSpace, kUpgradeConfigMap);
    if (!cm.err) {
      const auto& data = cm.value.is_object() ? cm.value.value("data", nlohmann::json::object()) : nlohmann::json();
      auto it = data.is_object() ? data.find(kUpgradePausedKey) : data.end();
      // Only a string counts, in whatever case: "True" pauses, a JSON boolean does not. A missing
      // ConfigMap or key means not paused.
      paused = data.is_object() && it != data.end() && it->is_string() && Lower(it->get<std::string>()) == "true";
    } else if (!cm.IsNotFound()) {
      // The slots still bound the switch-overs: an unreadable switch does not
      // stop upgrades for ever.
      problem = "could not read the pause switch: " + cm.err.message();
    }
    if (paused) {
      why = fmt::format("upgrades paused by ConfigMap {}/{} key {}", opts_.nameSpace, kUpgradeConfigMap,
                        kUpgradePausedKey);
    } else {
      std::vector<k8s::Lease> seen;
      for (int i : order) {
        const std::string name = kUpgradeSlotPrefix + std::to_string(i);
        auto t = k8s::TakeLease(*client_, opts_.nameSpace, name, opts_.holder, opts_.leaseDuration, opts_.now());
        // An error on one slot does not end the round: the others are still tried, and the last
        // error is added to the waiting reason.
        if (t.err) {
          problem = t.err.message();
          continue;
        }
        if (t.taken) {
          std::lock_guard lk(mu_);
          // The name is set before the task starts, because HoldTask reads its slot from held_.
          // Clearing the two flags keeps a release request meant for an earlier slot from ending
          // this one.
          held_ = name;
          waiting_.clear();
          releaseAsked_ = false;
          rolledBack_ = false;
          opts_.metrics->UpgradeWaiting("");
          opts_.metrics->UpgradeSlotHeld(true);
          log::Infof("Took upgrade slot {} of {} ({}/{})", i + 1, opts_.slots, opts_.nameSpace, name);
          task_ = std::jthread([this](std::stop_token st) { HoldTask(st); });
          if (opts_.changed) opts_.changed();
          return {};
        }
        if (!t.value.holder.empty()) seen.push_back(t.value);
      }
      why = "waiting for an upgrade slot: " + DescribeHolders(seen);
    }
    if (!problem.empty()) why += " (" + problem + ")";
    bool changed;
    {
      std::lock_guard lk(mu_);
      // Only the step from not waiting to waiting calls the callback; later rounds just refresh
      // the text.
      changed = waiting_.empty();
      waiting_ = why;
    }
    opts_.metrics->UpgradeWaiting(paused ? "paused" : "slots");
    if (changed && opts_.changed) opts_.changed();
    if (!lastLog || Steady::now() - *lastLog >= opts_.waitLogEvery) {
      std::string line = why;
      // Both branches above set a reason, so the line has a first character.
      line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
      log::Info(line);
      lastLog = Steady::now();
    }
    std::unique_lock lk(mu_);
    // The predicate is never true, so notifications meant for other waiters do not cut the pause
    // short; only the poll interval or a stop request ends it.
    cv_.wait_for(lk, stop, opts_.pollEvery, [] { return false; });
  }
}

// Runs in task_ for one slot, from its taking until it is given back, lost or stopped. Each pass
// renews when due, looks at the release request, and then sleeps until the next thing to do.
// Renewal goes on during the health wait and the settle delay, so the lease does not lapse while a
// slow service comes up.
void UpgradeGate::HoldTask(std::stop_token st) {
  std::string slot;
  {
    std::lock_guard lk(mu_);
    slot = held_;
  }
  // A third of the lease leaves room for failed tries: 90 s gives a renewal every 30 s.
  const auto renewEvery = std::chrono::duration_cast<Steady::duration>(opts_.leaseDuration) / 3;
  auto nextRenew = Steady::now() + renewEvery;
  bool healthy = false;  // since healthySince
  Steady::time_point healthySince{};
  auto drop = [&] {
    std::lock_guard lk(mu_);
    held_.clear();
    releaseAsked_ = false;
    opts_.metrics->UpgradeSlotHeld(false);
    cv_.notify_all();
  };
  while (!st.stop_requested()) {
    auto now = Steady::now();
    if (now >= nextRenew) {
      auto r = k8s::RenewLease(*client_, opts_.nameSpace, slot, opts_.holder, opts_.now());
      if (r.err.Is(k8s::ErrLeaseLost())) {
        log::Errorf("Upgrade slot {} was taken over by {}: its renewals came too late", slot,
                    r.value.holder.empty() ? "nobody" : r.value.holder);
        // The lease belongs to someone else now, so it is only forgotten here and not given back.
        drop();
        return;
      }
      if (r.err) {
        log::WithError(r.err).Warnf("Could not renew upgrade slot {} (trying again)", slot);
        // After a failure the next try comes sooner: with a 90 s lease and 5 s polling, after 5 s
        // instead of 30 s.
        nextRenew = now + std::min<Steady::duration>(renewEvery, opts_.pollEvery);
      } else {
        nextRenew = now + renewEvery;
      }
    }
    bool release;
    bool rolledBack;
    {
      std::lock_guard lk(mu_);
      release = releaseAsked_;
      rolledBack = rolledBack_;
    }
    if (release && !healthy) {
      // A rollback skips the health check, and so does a gate without one; otherwise each pass
      // asks until the first success, which starts the settle delay.
      Error sick = rolledBack || !opts_.healthy ? Error() : opts_.healthy();
      if (!sick) {
        healthy = true;
        healthySince = now;
        log::Infof("{} - giving back upgrade slot {} in {}",
                   rolledBack ? "Rollback completed" : "Service healthy after the switch-over", slot,
                   FormatDuration(Seconds(opts_.settle)));
      } else {
        log::WithError(sick).Debugf("Holding upgrade slot {} until the service is healthy", slot);
      }
    }
    // Acquire withdraws the request when a new switch-over reuses the slot, so health and settling
    // have to start over.
    if (!release) healthy = false;
    auto wake = std::min(nextRenew, now + opts_.pollEvery);
    if (healthy) {
      const auto due = healthySince + opts_.settle;
      if (now >= due) {
        {
          // Settled: from here on a new switch-over takes a slot afresh, and
          // waits for this task (and its give-back) first.
          std::lock_guard lk(mu_);
          // The request may have been withdrawn since it was read above. Checking it and clearing
          // held_ under one lock means Acquire either keeps this slot or sees none, never a slot
          // about to be freed.
          if (!releaseAsked_) continue;
          held_.clear();
        }
        if (Error err = k8s::GiveBackLease(*client_, opts_.nameSpace, slot, opts_.holder)) {
          log::WithError(err).Warnf("Could not give back upgrade slot {}: it is free once its lease expires", slot);
        } else {
          log::Infof("Gave back upgrade slot {}", slot);
        }
        drop();
        return;
      }
      wake = std::min(wake, due);
    }
    std::unique_lock lk(mu_);
    // Comparing with the value read at the top of the pass also catches a request that arrived
    // before this wait began.
    cv_.wait_until(lk, st, wake, [&] { return releaseAsked_ != release; });
  }
}

void UpgradeGate::ReleaseWhenSettled(bool rolledBack) {
  std::lock_guard lk(mu_);
  if (held_.empty()) return;
  releaseAsked_ = true;
  rolledBack_ = rolledBack;
  cv_.notify_all();
}

bool UpgradeGate::Holding() const {
  std::lock_guard lk(mu_);
  return !held_.empty();
}

std::string UpgradeGate::HeldSlot() const {
  std::lock_guard lk(mu_);
  return held_;
}

// A lease lost to another node also counts as released, because held_ is cleared then too.
bool UpgradeGate::WaitReleased(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return held_.empty(); });
}

// The previous timer is stopped and joined first, so one timer runs at most. The join happens
// without mu_, which the timer needs in order to wake and leave.
void UpgradeGate::ReportSkip(const std::string& digest, std::chrono::system_clock::time_point until) {
  if (skipTimer_.joinable()) {
    skipTimer_.request_stop();
    skipTimer_.join();
  }
  {
    std::lock_guard lk(mu_);
    skipDigest_ = digest;
    skipUntil_ = until;
  }
  if (!opts_.retryDue || digest.empty()) return;
  skipTimer_ = std::jthread([this, until](std::stop_token st) {
    std::unique_lock lk(mu_);
    // ClearSkip empties the digest and wakes this wait, so a cleared hold-back ends the timer
    // without a retry.
    cv_.wait_until(lk, st, until, [&] { return skipDigest_.empty(); });
    if (st.stop_requested() || skipDigest_.empty()) return;
    // The callback runs unlocked, so it may call the gate's own locking methods.
    lk.unlock();
    opts_.retryDue();
  });
}

void UpgradeGate::ClearSkip() {
  std::lock_guard lk(mu_);
  skipDigest_.clear();
  cv_.notify_all();
}

std::string UpgradeGate::HoldReason() const {
  std::lock_guard lk(mu_);
  // Waiting for a slot takes precedence over a hold-back. The digest stays set after its time has
  // passed, so the clock is compared as well.
  if (!waiting_.empty()) return waiting_;
  const auto now = std::chrono::system_clock::now();
  if (!skipDigest_.empty() && now < skipUntil_) {
    return fmt::format("upgrade to {} skipped after a failed attempt, serving the restored build (next try in {})",
                       skipDigest_.substr(0, 19), FormatDuration(Seconds(skipUntil_ - now)));
  }
  return "";
}

std::shared_ptr<UpgradeGate> NewUpgradeGate(InstallContext& ctx, const std::string& hostname) {
  const UpgradeSettings u = ResolveUpgradeSettings(ctx.settings, *ctx.env);
  const bool kubernetes = ctx.settings.schedulerName == "kubernetes";
  UpgradeBudgetOptions o;
  o.slots = u.slots;
  o.settle = u.settle;
  o.leaseDuration = u.leaseDuration;
  o.metrics = ctx.metrics;
  o.nameSpace = ctx.env->Get("QV_NAMESPACE");
  if (o.nameSpace.empty()) o.nameSpace = "kube-system";
  // The holder name must stay the same across restarts, or Acquire could not recognise its own
  // lease. The node object's name comes first, then NODE_NAME, then the host name.
  o.holder = k8s::NameOf(ctx.myNode);
  if (o.holder.empty()) o.holder = ctx.env->Get("NODE_NAME");
  if (o.holder.empty()) o.holder = hostname;
  o.healthy = [rest = ctx.restServer] { return rest ? rest->GetHealthHandler().CheckHealth() : Error(); };
  InstallContext* c = &ctx;  // lives as long as the process
  o.changed = [c] {
    if (c->recheckService) c->recheckService();
  };
  if (kubernetes) {
    // The exit-signal task ends the process once no switch-over runs; the
    // kubelet starts the monitor again, and that start tries the target.
    o.retryDue = [] {
      log::Warn("Back-off of the failed upgrade has passed - restarting the monitor to try it again");
      ::kill(::getpid(), SIGTERM);
    };
  }
  // Left null outside Kubernetes or with no slots, which makes HasBudget false and lets every
  // switch-over through at once.
  std::shared_ptr<k8s::LeaseClient> client;
  if (kubernetes && u.slots > 0) {
    client = k8s::NewLeaseClient({k8s::WithEnvironment(ctx.env)});
    log::Infof("Upgrade budget: {} slot(s) in namespace {} held as {}, settle delay {}, lease duration {}", u.slots,
               o.nameSpace, o.holder, FormatDuration(u.settle), FormatDuration(u.leaseDuration));
  } else if (kubernetes) {
    log::Info("No upgrade budget: --upgrade-slots is 0");
  }
  return std::make_shared<UpgradeGate>(std::move(client), std::move(o));
}

bool TakeUpgradeSlot(InstallContext& ctx, const InstallStatus& st) {
  UpgradeGate* gate = ctx.upgradeGate.get();
  if (!gate || !gate->HasBudget() || st.initial) return false;
  if (ctx.qvServiceCtl) {
    auto [active, err] = ctx.qvServiceCtl->IsActive();
    // Only a clear answer that the service is stopped skips the slot; if the query fails, the
    // service is taken to be running.
    if (!err && !active) {
      log::Info("Quvenor service not running - the switch-over needs no upgrade slot");
      return false;
    }
  }
  // No stop token is passed, so this blocks for as long as upgrades are paused or the slots are
  // taken.
  return !gate->Acquire();
}

void SwitchOverDone(InstallContext& ctx, bool held, const Error& err) {
  UpgradeGate* gate = ctx.upgradeGate.get();
  if (!held || !gate) return;
  // An error is passed on as a rollback, so the slot is not kept waiting for health. With the
  // default 60 s settle delay, the wait below lasts up to 90 s.
  gate->ReleaseWhenSettled(bool(err));
  if (!err) return;
  // The settle delay and a little for the API.
  if (!gate->WaitReleased(std::chrono::duration_cast<std::chrono::milliseconds>(gate->SettleDelay()) +
                          std::chrono::seconds(30))) {
    log::Warn("Upgrade slot not given back in time: it is free once its lease expires");
  }
}

}  // namespace qv::monitor
