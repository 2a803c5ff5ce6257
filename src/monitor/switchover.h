// Switching a staged build into place with rollback, and the finalize step
// that reloads, enables and restarts the service.
#pragma once

#include <string>
#include <vector>

#include "common/errors.h"
#include "monitor/context.h"
#include "monitor/installstatus.h"

namespace qv::monitor {

Error finalizeQvOciInstall(InstallContext& ctx, const InstallStatus& status);
Error switchOciInstall(InstallContext& ctx, const std::vector<std::string>& arguments);
Error moveFileOrDir(const std::string& src, const std::string& dest);

// Undoes a switch-over that a killed run left unfinished. While its journal
// exists, by the journal alone: the new build's pieces go back to staging and
// the old build, with its runC configuration and unit file, comes back from
// the directory the journal names. A node without a journal (left by a
// monitor that kept none) is recovered only when its rootfs is missing. After
// a completed recovery the restored build is started when the service is
// meant to run (the journal says so, or the unit is enabled and no label asks
// to stop or disable it). No error when there is nothing to restore.
// switchOciInstall runs it first; a start-up runs it before it looks at the
// installed files.
Error RecoverInterruptedSwitchOver(InstallContext& ctx);

// The rollback directory's version part: the installed version when it is a
// plain version word, else "1.0.0" (the name feeds a recursive removal).
std::string SafeVersionWord(const std::string& version);

}  // namespace qv::monitor
