// The alerts' vocabulary: the numbered types the monitor raises, their
// severities and resources, and what each severity's alert lives for.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qv::alerts {

using AlertType = int64_t;

enum SeverityType : int32_t { SeverityNone = 0, SeverityAlarm = 1, SeverityWarning = 2, SeverityNotify = 3 };
enum ResourceType : int32_t {
  ResourceUnknown = 0,
  ResourceVolume = 1,
  ResourceNode = 2,
  ResourceCluster = 3,
  ResourceDrive = 4,
  ResourcePool = 5,
};
// The resource type's name in rate-limit keys ("NODE").
std::string ResourceTypeName(ResourceType t);
// Time to live in seconds by severity.
uint64_t TTLFor(SeverityType s);

struct AlertSpec {
  std::string Name;
  SeverityType Severity;
  ResourceType Resource;
  std::string Description;
};
// The types the monitor raises.
const std::map<AlertType, AlertSpec>& AlertTable();

inline constexpr AlertType QuvenorMonitorImagePullFailed = 107;
inline constexpr AlertType QuvenorMonitorPrePostExecutionFailed = 108;
inline constexpr AlertType QuvenorMonitorMountValidationFailed = 109;
inline constexpr AlertType QuvenorMonitorSchedulerInitializationFailed = 110;
inline constexpr AlertType QuvenorMonitorServiceControlsInitializationFailed = 111;
inline constexpr AlertType QuvenorMonitorInstallFailed = 112;
inline constexpr AlertType QuvenorMonitorImagePullInPrgress = 114;
inline constexpr AlertType QuvenorMonitorUpgradeSkipped = 115;

}  // namespace qv::alerts
