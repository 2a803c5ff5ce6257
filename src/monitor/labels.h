// The node-label watcher: "qv/enabled" switches the service off (optionally
// removing it) or on again, "qv/service" asks for one service action.
#pragma once

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "monitor/context.h"

namespace qv::monitor {

// The node watch's callback; also called once at start-up for a node that is
// disabled already. As the watch's entry it ends the process when an install
// it started fails with an exit status. What it remembers between two events
// is ctx.labelWatch.
Error watchNodeLabels(InstallContext& ctx, const nlohmann::json& object);
Error doUninstall(InstallContext& ctx);

}  // namespace qv::monitor
