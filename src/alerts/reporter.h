// The Kubernetes alert reporter: events on this node's StorageNode (or on
// the storage service's pod) and the NodeState/NodeInit conditions.
#pragma once

#include <memory>

#include "alerts/alerts.h"

namespace qv::alerts {

// The reporter the start-up sequence installs with SetSchedAlerter under Kubernetes.
std::shared_ptr<SchedAlerter> NewAlertReporter();

}  // namespace qv::alerts
