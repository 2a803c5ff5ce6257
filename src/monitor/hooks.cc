// Ending the process, and the install steps' host-side checks.
#include "monitor/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "utils/rsync.h"

namespace qv::monitor {

void ExitProcess(int status) {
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
