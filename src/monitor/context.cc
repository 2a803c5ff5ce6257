// The install path's context.
#include "monitor/context.h"

#include "alerts/alerts.h"
#include "common/log.h"
#include "servlet/servlet.h"
#include "utils/kubernetes.h"

namespace qv::monitor {

// Carries alerts, install state and node objects between the install steps, the node watch and the
// REST server. One mutex guards both node objects and the last install error: setters move the new
// value in, getters return a copy, so no caller holds a reference once the lock is released. The
// REST calls do nothing without a server. A failed alert is logged and not returned, so it cannot
// stop an install step.
AlertSink HostAlertSink(std::shared_ptr<alerts::Manager> alerts, std::string hostname) {
  // Alerts of the install steps carry the host name, like those of start-up.
  return [alerts = std::move(alerts), hostname = std::move(hostname)](int type, const std::string& message) {
    if (Error err = alerts->RaiseAlert(type, message, hostname)) {
      log::WithError(err).Debugf("Could not raise alert {}", type);
    }
  };
}

void InstallContext::RestSetStateInstalling() const {
  if (restServer) restServer->SetStateInstalling();
}

void InstallContext::RestSetStateInstallFinished() const {
  if (restServer) restServer->SetStateInstallFinished();
}

void InstallContext::RestResetExternalStatusCallback(std::function<Error()> cb) const {
  if (restServer) restServer->ResetExternalStatusCallback(std::move(cb));
}

void InstallContext::SetInstallNode(nlohmann::json node) {
  std::lock_guard lock(installNodeMu_);
  installNode_ = std::move(node);
}

bool InstallContext::ServiceRequestIs(const std::string& word) const {
  // Any other scheduler gets false before the node is looked at, so a null node without Kubernetes
  // is never searched.
  if (settings.schedulerName != "kubernetes") return false;
  std::lock_guard lock(installNodeMu_);
  return utils::GetServiceRequest(installNode_) == word;
}

void InstallContext::SetWatchedNode(nlohmann::json node) {
  std::lock_guard lock(installNodeMu_);
  watchedNode_ = std::move(node);
}

nlohmann::json InstallContext::WatchedNode() const {
  std::lock_guard lock(installNodeMu_);
  return watchedNode_;
}

void InstallContext::SetLastInstallError(Error err) {
  std::lock_guard lock(installNodeMu_);
  lastInstallError_ = std::move(err);
}

Error InstallContext::LastInstallError() const {
  std::lock_guard lock(installNodeMu_);
  return lastInstallError_;
}

}  // namespace qv::monitor
