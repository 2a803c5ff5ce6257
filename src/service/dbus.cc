// The D-Bus controllers' entry for the selection; the controllers themselves
// live in sdbus.cc.
#include "service/dbus.h"

#include "service/sdbus.h"

namespace qv::service {

Result<std::unique_ptr<Controller>> NewDbusController(const Type& typ, const std::string& service,
                                                      std::chrono::nanoseconds timeout) {
  return newDbusCtl(typ, service, timeout);
}

}  // namespace qv::service
