// The systemd controllers over D-Bus: "dbus" on the system bus (or the
// address in DBUS_SYSTEM_BUS_ADDRESS), "dbusp" on systemd's private socket
// "/run/systemd/private".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/controller.h"

namespace qv::service {

// Connects (giving up after 5 seconds with ErrTimeout), checks the manager's
// "SystemState" and returns a controller for the unit `service` (".service"
// added when missing). typ is kTypeDbus or kTypeDbusP; a non-positive
// timeout means 5 minutes for start, stop and restart jobs. Each failure is
// logged at debug by the constructor itself; NewController then tries the
// next kind.
Result<std::unique_ptr<Controller>> NewDbusController(const Type& typ, const std::string& service,
                                                      std::chrono::nanoseconds timeout);

}  // namespace qv::service
