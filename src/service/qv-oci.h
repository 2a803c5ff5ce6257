// The storage service's controller: the host service controller picked for
// this host, plus what only the storage service needs (its upstart job,
// removal, qvctl status, the runc check that no storage container is left,
// and one entry point for request words).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/controller.h"

namespace qv::service {

// How long "qvctl status" may run before it is killed: a wedged qvctl must
// not hold the reaper's read lock (and so every later host command) for ever.
inline constexpr std::chrono::seconds kQvctlStatusTimeout{30};

class QvController : public Controller {
 public:
  // Runs the request word ("start", "stop", "restart", "reload", "enable",
  // "disable", "remove", "status"; case-sensitive); any other word fails
  // with ErrUnsupportedMethod.
  virtual Error HandleRequest(const std::string& request) = 0;
  // Unmounts and removes the installed OCI tree, removes the service's
  // definition file and reloads the init system.
  virtual Error Remove() = 0;
  // Sets the host path of the product directory (the one the monitor sees
  // at "/opt/qvn"); on an upstart host the job text is registered again
  // for it.
  virtual void SetExternalOptQvnDir(const std::string& dir) = 0;
  // No error when runc lists no "quvenor" container on the host.
  virtual Error ValidateQvServiceDown() = 0;
  // Status (inherited) asks "qvctl status" on the host: the output when
  // the first line holds "QV is operational", else an error.
};

// Builds the host service controller with NewController and wraps it. `dir`
// is the host product directory ("/opt/qvn" until the install sequence finds
// the real one; empty for short-lived controllers). The runner is kept as
// given, also when null (qvctl and runc then cannot run). The storage
// service's upstart job goes to the options' jobs, or to jobs of its own
// when the options have none.
Result<std::unique_ptr<QvController>> NewQvOciServiceCtl(const std::string& service, const Type& forcedType,
                                                         const std::string& dir, std::shared_ptr<HostRunner> runner,
                                                         const ControllerOptions& options = {});

}  // namespace qv::service
