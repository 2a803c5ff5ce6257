// The install steps' view of the process around them.
#include "monitor/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "alerts/alerts.h"
#include "common/log.h"
#include "monitor/ociinstall.h"
#include "monitor/process.h"
#include "monitor/settings.h"
#include "servlet/servlet.h"
#include "utils/kubernetes.h"
#include "utils/rsync.h"

namespace qv::monitor {
namespace {
std::function<void(int)> g_exit;
std::mutex g_installNodeMu;
nlohmann::json g_installNode;
}  // namespace

void ExitProcess(int status) {
  if (g_exit) g_exit(status);
  log::FlushForExit();
  ::_exit(status);
}

void SetExitForTest(std::function<void(int)> exitFn) { g_exit = std::move(exitFn); }

void SetInstallNode(nlohmann::json node) {
  std::lock_guard lock(g_installNodeMu);
  g_installNode = std::move(node);
}

bool ServiceRequestIs(const std::string& word) {
  if (GlobalSettings().schedulerName != "kubernetes") return false;
  std::lock_guard lock(g_installNodeMu);
  return utils::GetServiceRequest(g_installNode) == word;
}

bool UnitFileExistsLocally(const std::string& unitFile) {
  struct stat st {};
  return !unitFile.empty() && ::stat(LocalPathOf(unitFile).c_str(), &st) == 0;
}

void RaiseMonitorAlert(int type, const std::string& message) {
  // Alerts of the install steps carry the host name, like those of start-up.
  if (Error err = alerts::RaiseAlert(type, message, GlobalProcess().hostname)) {
    log::WithError(err).Debugf("Could not raise alert {}", type);
  }
}

void RestSetStateInstalling() {
  if (auto& rest = GlobalProcess().restServer) rest->SetStateInstalling();
}

void RestSetStateInstallFinished() {
  if (auto& rest = GlobalProcess().restServer) rest->SetStateInstallFinished();
}

void RestResetExternalStatusCallback(std::function<Error()> cb) {
  if (auto& rest = GlobalProcess().restServer) rest->ResetExternalStatusCallback(std::move(cb));
}

void SelinuxFix(const std::string& localDir, const std::string& hostDir) {
  if (auto& ex = GlobalProcess().hostExecutor) utils::SELinuxFix4CoreOS(localDir, hostDir, *ex);
}

}  // namespace qv::monitor
