// The Kubernetes alert reporter: events on this node's StorageNode (or on
// the storage service's pod) and the NodeState/NodeInit conditions.
#pragma once

#include <memory>

#include "alerts/alerts.h"
#include "common/env.h"
#include "k8sops/ops.h"

namespace qv::alerts {

// The reporter the start-up sequence gives the alert manager under
// Kubernetes (ManagerOptions::alerter); the storage service's namespace is the environment's
// QV_NAMESPACE, "kube-system" when unset or empty. It reports through the
// cluster client and the storage operator's client it is given.
std::shared_ptr<SchedAlerter> NewAlertReporter(const Environment& env, std::shared_ptr<k8s::Ops> ops,
                                               std::shared_ptr<k8s::OperatorOps> qvOperator);

}  // namespace qv::alerts
