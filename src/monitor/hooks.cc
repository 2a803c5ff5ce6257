// Ending the process, and the install steps' host-side checks.
#include "monitor/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "k8sops/ops.h"
#include "utils/rsync.h"

namespace qv::monitor {
namespace {

// How long an exit waits for queued Kubernetes events to go out.
constexpr std::chrono::seconds kExitEventsWait{2};

}  // namespace

void ExitProcess(int status) {
  // The last events queued for the cluster often tell why the process ends.
  if (size_t left = k8s::FlushEventsForExit(kExitEventsWait)) {
    log::Warnf("{} Kubernetes event(s) not sent before the exit", left);
  }
  log::FlushForExit();
  ::_exit(status);
}

bool UnitFileExistsLocally(const Paths& local, const std::string& unitFile) {
  struct stat st {};
  return !unitFile.empty() && ::stat(local.LocalPathOf(unitFile).c_str(), &st) == 0;
}

void SelinuxFix(const std::string& localDir, const std::string& hostDir, HostExec* executor) {
  if (executor) utils::SELinuxFix4CoreOS(localDir, hostDir, *executor);
}

}  // namespace qv::monitor
