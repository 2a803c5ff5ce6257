// The node-label watcher: "qv/enabled" switches the service off (optionally
// removing it) or on again, "qv/service" asks for one service action.
#pragma once

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace qv::monitor {

// The node watch's callback; also called once at start-up for a node that is
// disabled already.
Error watchNodeLabels(const nlohmann::json& object);
Error doUninstall();

// Start-up hands a disabled node over as a fresh disablement.
void ResetLabelWatcherForStartup();

}  // namespace qv::monitor
