// Bringing the product image onto the host: pull, unpack into the staging
// directory through a one-shot container, run the product's installer, and
// decide whether the service must be reinstalled or restarted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "container/handler.h"
#include "monitor/context.h"
#include "monitor/installstatus.h"

namespace qv::monitor {

// The install's outcome: the state for the switch-over, and its failure.
struct [[nodiscard]] InstallOutcome {
  InstallStatus status;
  InstallError err;
};

// Pull, unpack, staging install and restart decision with `ctx`'s container
// handler; a failed pull or unpack ends the process (see InstallError). The
// switch-over follows in finalizeQvOciInstall.
InstallOutcome installQvFromOciImage(InstallContext& ctx, const std::string& image,
                                     container::SimpleContainerConfig* config);

// The stages, in their order.

// Pull: the image as the pull policy says. Its digest joins the service's
// environment and, against the installed one, decides a reinstall. A failed
// pull ends the process (status 1).
InstallError PullQvImage(InstallContext& ctx, const std::string& image, const std::string& installedDigest,
                         InstallStatus& st, container::SimpleContainerConfig* config);

// Unpack: the one-shot installer container, made from the monitor's own
// configuration; its entry point writes the build into the staging directory
// (`hostStaging` on the host).
container::SimpleContainerConfig InstallerContainerConfig(const container::SimpleContainerConfig& own,
                                                          const std::string& image,
                                                          const std::vector<std::string>& installOpts,
                                                          const std::string& hostStaging);
// Unpack: an emptied staging directory, then the installer container's run. A
// failed run prints the usage and ends the process with its status.
InstallError UnpackQvImage(InstallContext& ctx, const std::string& image,
                           const container::SimpleContainerConfig& config);

// The service's unit file before the staging install; read only when the
// installed build stays, `mtime` unset when it is missing.
struct UnitFileState {
  std::string unitFile;
  std::optional<int64_t> mtime;  // nanoseconds
};
UnitFileState UnitFileBeforeInstall(const InstallContext& ctx, const InstallStatus& st);

// Staging install: `qv-runc install` on the host, of the staged build on a
// reinstall, else of the installed one, with the service's mounts and
// environment (kept in st.savedArgs for the switch-over). Returns the
// installer's output; a failure raises its message and marks a restart.
Result<std::string> RunStagingInstall(InstallContext& ctx, InstallStatus& st, container::SimpleContainerConfig* config);

// Restart decision: a reinstall, a changed or first unit file (a first one
// also reloads and enables the service unless the node asks "disable"), the
// installer's runC-configuration markers ("SPEC UPDATED" and the like), a missing /etc/qvn/config.json.
Error DecideRestart(InstallContext& ctx, InstallStatus& st, const UnitFileState& before,
                    const std::string& installerOutput);
bool isRestartRequired(const std::string& output);
std::string getCurrentImageDigest(const Paths& local);

}  // namespace qv::monitor
