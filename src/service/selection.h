// Choosing the host's service controller: the first kind of init system
// control that works on this host.
#pragma once

#include <memory>
#include <string>

#include "common/errors.h"
#include "service/controller.h"

namespace qv::service {

// Picks the first kind whose probe works on this host, in the order dbus,
// dbusp, nssysd, nsups; a non-empty forcedType tries only that kind. The
// runner may be null: the command-line kinds then enter "/host_proc/1/ns".
Result<std::unique_ptr<Controller>> NewController(const std::string& service, const Type& forcedType,
                                                  std::shared_ptr<HostRunner> runner,
                                                  const ControllerOptions& options = {});

}  // namespace qv::service
