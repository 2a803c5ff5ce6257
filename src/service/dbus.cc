// Stand-in until the D-Bus controllers exist: every attempt fails the way an
// unreachable bus fails, so the selection goes on to the next kind.
#include "service/dbus.h"

#include <cerrno>
#include <cstdlib>

#include "common/log.h"

namespace qv::service {

Result<std::unique_ptr<Controller>> NewDbusController(const Type& typ, const std::string& service,
                                                      std::chrono::nanoseconds timeout) {
  std::string path = "/var/run/dbus/system_bus_socket";
  if (typ == kTypeDbusP) path = "/run/systemd/private";
  Error err = ErrnoError("dial unix " + path + ": connect", ENOENT);
  log::WithError(err).Debug("DBus connection failed");
  return {nullptr, err};
}

}  // namespace qv::service
