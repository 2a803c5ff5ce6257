// The monitor's metrics: what it installed, rolled back, pulled, raised and
// served, kept in a registry that start-up hands down and read by "/metrics"
// in the Prometheus text format (0.0.4). Recording never fails and never
// blocks on a peer; every method may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace qv::metrics {

// The build info gauge's labels; set once start-up knows them all.
struct BuildInfo {
  std::string monitorVersion;
  std::string productVersion;
  std::string runtime;            // the container handler ("docker", "containerd", "cri")
  std::string serviceController;  // the service controller ("dbus", "nssysd", ...)
};

// What an install found to do: nothing of a build on the node, a build to
// replace, or a build that was already the one requested.
enum class InstallKind { First, Upgrade, None };
const char* InstallKindName(InstallKind kind);

// A service request word's source: a node label or REST.
enum class RequestSource { Label, REST };

// The content type of Serialize's text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// One set of the monitor's metric families. Start-up makes one and hands it
// to everything that records; each test makes its own.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void SetBuildInfo(const BuildInfo& info);

  // The REST health state ("ST_UNKNOWN", "ST_INSTALL", "ST_FINISH"): its
  // gauge is 1, the other states' 0.
  void SetInstallState(std::string_view state);

  void InstallDone(InstallKind kind, bool ok, std::chrono::duration<double> took);
  void RollbackDone(bool ok);

  // Words the controller does not know count as "other", so that no caller
  // can grow the label set.
  void ServiceRequest(RequestSource source, std::string_view action, bool ok);

  // The upgrade budget: why a switch-over waits ("slots" or "paused"; empty:
  // it does not), whether this node holds a slot, and whether a failed
  // target is held back (the restored build serves).
  void UpgradeWaiting(std::string_view reason);
  void UpgradeSlotHeld(bool held);
  void UpgradeSkipped(bool skipped);

  // What the last health check saw of the storage service.
  void ServiceActive(bool active);

  void AlertRaised(int64_t alertType);

  // Whether the node watch has a stream open (set from its first start on).
  void NodeWatchActive(bool watching);

  // One image pull, whatever the runtime.
  void ImagePulled(bool ok, std::chrono::duration<double> took);
  // Bytes of image content a pull fetched, from the runtimes that report them.
  void ImageBytesFetched(uint64_t bytes);

  // One answered REST request; `path` is the route that answered ("/health",
  // "/images/", ...) or "other" for the router's own answers.
  void RestRequest(std::string_view path, int code);

  // Every family in the Prometheus text format.
  Result<std::string> Serialize() const;

 private:
  struct Families;
  std::unique_ptr<Families> f_;
};
using RegistryPtr = std::shared_ptr<Registry>;
inline RegistryPtr NewRegistry() { return std::make_shared<Registry>(); }

// Times one install from its start and records it on the way out: as failed
// unless Succeeded() was called, so that no early return counts as a success.
class InstallTimer {
 public:
  explicit InstallTimer(Registry& metrics) : metrics_(metrics), start_(std::chrono::steady_clock::now()) {}
  ~InstallTimer() { metrics_.InstallDone(kind_, ok_, std::chrono::steady_clock::now() - start_); }
  InstallTimer(const InstallTimer&) = delete;
  InstallTimer& operator=(const InstallTimer&) = delete;

  void SetKind(InstallKind kind) { kind_ = kind; }
  void Succeeded() { ok_ = true; }

 private:
  Registry& metrics_;
  std::chrono::steady_clock::time_point start_;
  InstallKind kind_ = InstallKind::None;
  bool ok_ = false;
};

}  // namespace qv::metrics
