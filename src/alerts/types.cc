// The alert table and the names and lifetimes by kind.
#include "alerts/types.h"

namespace qv::alerts {

std::string ResourceTypeName(ResourceType t) {
  switch (t) {
    case ResourceVolume: return "VOLUME";
    case ResourceNode: return "NODE";
    case ResourceCluster: return "CLUSTER";
    case ResourceDrive: return "DRIVE";
    case ResourcePool: return "POOL";
    default: return "UNKNOWN RESOURCE";
  }
}

uint64_t TTLFor(SeverityType s) {
  switch (s) {
    case SeverityAlarm: return 432000;
    case SeverityWarning: return 86400;
    case SeverityNotify: return 43200;
    default: return 43200;
  }
}

const std::map<AlertType, AlertSpec>& AlertTable() {
  static const std::map<AlertType, AlertSpec> table = {
      {107, {"QuvenorMonitorImagePullFailed", SeverityAlarm, ResourceNode, "Quvenor image pull failed"}},
      {108,
       {"QuvenorMonitorPrePostExecutionFailed", SeverityAlarm, ResourceNode,
        "Quvenor pre/post install execution failed"}},
      {109, {"QuvenorMonitorMountValidationFailed", SeverityAlarm, ResourceNode, "Quvenor mount validation failed"}},
      {110,
       {"QuvenorMonitorSchedulerInitializationFailed", SeverityAlarm, ResourceNode,
        "Quvenor scheduler initialization failed"}},
      {111,
       {"QuvenorMonitorServiceControlsInitializationFailed", SeverityAlarm, ResourceNode,
        "Quvenor service controls initialization failed"}},
      {112, {"QuvenorMonitorInstallFailed", SeverityAlarm, ResourceNode, "Quvenor image install failed"}},
      {114,
       {"QuvenorMonitorImagePullInPrgress", SeverityNotify, ResourceNode,
        "Quvenor image pull and extraction in progress"}},
      {115,
       {"QuvenorMonitorUpgradeSkipped", SeverityWarning, ResourceNode,
        "Quvenor upgrade to a target that failed held back"}},
  };
  return table;
}

}  // namespace qv::alerts
