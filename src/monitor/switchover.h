// Switching a staged build into place with rollback, and the finalize step
// that reloads, enables and restarts the service.
#pragma once

#include <string>
#include <vector>

#include "common/errors.h"
#include "monitor/context.h"
#include "monitor/ociinstall.h"

namespace qv::monitor {

Error finalizeQvOciInstall(InstallContext& ctx, const InstallStatus& status);
Error switchOciInstall(InstallContext& ctx, const std::vector<std::string>& arguments);
Error moveFileOrDir(const std::string& src, const std::string& dest);

// Puts back the build that a switch-over killed between its moves left in a
// rollback directory, when the installed rootfs or programs are missing; a
// new rootfs that stood in for it goes back to the staging directory. No
// error when there is nothing to restore. switchOciInstall runs it first; a
// start-up runs it before it looks at the installed files. `local` says where
// the product directory is.
Error recoverInterruptedSwitchOver(const Paths& local);

// The rollback directory's version part: the installed version when it is a
// plain version word, else "1.0.0" (the name feeds a recursive removal).
std::string SafeVersionWord(const std::string& version);

}  // namespace qv::monitor
