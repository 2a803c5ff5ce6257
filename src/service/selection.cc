// The controller selection over the D-Bus and the nsenter kinds.
#include "service/selection.h"

#include "common/log.h"
#include "service/base.h"
#include "service/nsenter.h"
#include "service/sdbus.h"

namespace qv::service {

// Tries the controller kinds in a fixed order and returns the first that can be built. A failed
// attempt's error is dropped, so the next kind gets its turn. A forced kind takes the same path
// with the others skipped, so it has no fallback, and a name that matches no kind ends in the
// final error.
Result<std::unique_ptr<Controller>> NewController(const std::string& service, const Type& forcedType,
                                                  std::shared_ptr<HostRunner> runner,
                                                  const ControllerOptions& options) {
  const bool forced = !forcedType.empty();
  if (forced) log::Infof("Forcing service controller to {}", forcedType);
  for (const char* kind : {kTypeDbus, kTypeDbusP}) {
    if (forced && forcedType != kind) continue;
    auto r = newDbusCtl(kind, service, std::chrono::nanoseconds::zero(), options);
    if (!r.err) return {std::move(r.value), {}};
  }
  // Reached only when no D-Bus kind gave a controller, so a D-Bus success leaves the caller's
  // runner unused.
  runner = RunnerOrDefault(std::move(runner), options.protectRun);
  if (!forced || forcedType == kTypeNsSysd) {
    auto r = NewNsenterSystemdServiceCtl(service, runner, kDbusMaxJobWait, options);
    if (!r.err) return {std::move(r.value), {}};
  }
  if (!forced || forcedType == kTypeNsUps) {
    auto r = NewNsenterUpstartServiceCtl(service, runner, options);
    if (!r.err) return {std::move(r.value), {}};
  }
  log::Error("No suitable service controller for this platform and/or mounts configuration");
  static const Error noController = Error::New("Could not initialize service controller");
  return {nullptr, noController};
}

}  // namespace qv::service
