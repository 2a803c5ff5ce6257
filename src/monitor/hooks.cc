// The install steps' view of the process around them.
#include "monitor/hooks.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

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
}

void ExitProcess(int status) {
  if (g_exit) g_exit(status);
  std::fflush(nullptr);
  std::exit(status);
}

void SetExitForTest(std::function<void(int)> exitFn) { g_exit = std::move(exitFn); }

bool ServiceRequestIs(const std::string& word) {
  return GlobalSettings().schedulerName == "kubernetes" && utils::GetServiceRequest(GlobalProcess().myNode) == word;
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
