// systemd's manager reached over D-Bus with sd-bus: the "dbus" controller on
// the system bus (or the monitor's DBUS_SYSTEM_BUS_ADDRESS) and the "dbusp"
// controller on systemd's private socket "/run/systemd/private".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/controller.h"

namespace qv::service {

// The system bus when the options name none.
inline const char kDefaultSystemBusAddress[] = "unix:path=/var/run/dbus/system_bus_socket";
// systemd's own socket: a direct connection to the manager, no message bus.
inline const char kSystemdPrivateAddress[] = "unix:path=/run/systemd/private";
// How long the constructor waits for the connection before giving up.
inline constexpr std::chrono::seconds kDbusConnectWait{5};
// The longest (and default) wait for a start, stop or restart job.
inline constexpr std::chrono::minutes kDbusMaxJobWait{5};

// The address a kind connects to: systemd's private socket for "dbusp",
// otherwise `busAddress` or, when empty, the default system bus.
std::string DbusAddressFor(const Type& typ, const std::string& busAddress);

// Connects (ErrTimeout after 5 seconds; the attempt is abandoned and its
// connection closed when it ends), checks the manager's "SystemState" and
// returns the controller of the unit `service` (".service" added when
// missing). A timeout below 1ns means 5 minutes, above 5 minutes is cut to
// 5 minutes with a warning. Failures are logged at debug here; NewController
// then tries the next kind.
Result<std::unique_ptr<Controller>> newDbusCtl(const Type& typ, const std::string& service,
                                               std::chrono::nanoseconds timeout, const ControllerOptions& options = {});

}  // namespace qv::service
