// What every controller shares: the service name and kind, the plain wait
// before a stop, the rule that shortens that wait by the time the service has
// already been active, and the default host runner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/hexec.h"
#include "service/controller.h"

namespace qv::service {

class BaseService : public Controller {
 public:
  Error Close() override { return {}; }
  std::string GetServiceName() const override { return svcName_; }
  void SetServiceName(const std::string& name) override { svcName_ = name; }
  Type GetType() const override { return typ_; }
  // Logs "Waiting for NAME (period)" and sleeps the whole period.
  void WaitBeforeStop(std::chrono::nanoseconds period) override;

 protected:
  BaseService(std::string name, Type typ, Clock clock)
      : svcName_(std::move(name)), typ_(std::move(typ)), clock_(std::move(clock)) {}

  std::string svcName_;
  Type typ_;
  Clock clock_;
};

// The plain wait: log, then sleep the whole period.
void PlainWait(const std::string& svcName, std::chrono::nanoseconds period, const Clock& clock);

// The wait left once the service has been active since `since`: nullopt when
// it has been active longer than the period (no wait), else the period less
// the whole seconds elapsed, or the full period when none elapsed or exactly
// the period did. Logs the "Previous ... started ... ago" lines.
std::optional<std::chrono::nanoseconds> PeriodAfterActivation(const std::string& svcName,
                                                              std::chrono::nanoseconds period,
                                                              std::chrono::system_clock::time_point since,
                                                              const Clock& clock);
// The same rule for a service active for `elapsed` (not yet rounded).
std::optional<std::chrono::nanoseconds> PeriodAfterElapsed(const std::string& svcName, std::chrono::nanoseconds period,
                                                           std::chrono::nanoseconds elapsed);

// A runner entering nsDir/mnt and nsDir/net (no IPC), logging nothing, with
// the monitor's environment; its runs go through `protect` when given.
std::shared_ptr<HostRunner> NewDefaultHostRunner(const std::string& nsDir, ProtectRunFunc protect = {});
// The runner given, or a default one for "/host_proc/1/ns" (logged).
std::shared_ptr<HostRunner> RunnerOrDefault(std::shared_ptr<HostRunner> runner, ProtectRunFunc protect = {});

}  // namespace qv::service
