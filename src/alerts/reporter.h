// The Kubernetes alert reporter: events on this node's StorageNode (or on
// the storage service's pod) and the NodeState/NodeInit conditions.
#pragma once

#include <memory>

#include "alerts/alerts.h"
#include "common/env.h"

namespace qv::alerts {

// The reporter the start-up sequence installs with SetSchedAlerter under
// Kubernetes; the storage service's namespace is the environment's
// QV_NAMESPACE, "kube-system" when unset or empty.
std::shared_ptr<SchedAlerter> NewAlertReporter(const Environment& env);

}  // namespace qv::alerts
