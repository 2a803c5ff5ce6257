// Start-up's install decision with its hook scripts; under Kubernetes the
// node watch follows it, and its label changes carry on from there.
#pragma once

#include <memory>

#include "monitor/context.h"

namespace qv::monitor {

// Start-up's install decision; under Kubernetes it then starts the node watch,
// which keeps `ctx`.
InstallError doInstallViaScheduler(const std::shared_ptr<InstallContext>& ctx);

}  // namespace qv::monitor
