// Ending the process, and the install steps' host-side checks.
#include "monitor/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/log.h"
#include "utils/rsync.h"

namespace qv::monitor {
namespace {

// How long an exit waits for queued Kubernetes events to go out.
constexpr std::chrono::seconds kExitEventsWait{2};

std::mutex& DrainMu() {
  static auto* mu = new std::mutex;  // never freed: an exit may come while statics go away
  return *mu;
}

std::shared_ptr<k8s::Ops>& DrainOps() {
  static auto* ops = new std::shared_ptr<k8s::Ops>;
  return *ops;
}

}  // namespace

void DrainEventsOnExit(std::shared_ptr<k8s::Ops> ops) {
  std::lock_guard lock(DrainMu());
  DrainOps() = std::move(ops);
}

void ExitProcess(int status) {
  std::shared_ptr<k8s::Ops> ops;
  {
    std::lock_guard lock(DrainMu());
    ops = DrainOps();
  }
  // The last events queued for the cluster often tell why the process ends.
  if (size_t left = ops ? ops->FlushEvents(kExitEventsWait) : 0) {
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
