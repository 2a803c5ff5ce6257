// Ending the process, and the host-side checks and repairs of the install
// steps. Only Main, the signal task it starts and the node watch's entry end
// the process.
#pragma once

#include <memory>
#include <string>

#include "common/hexec.h"
#include "k8sops/ops.h"
#include "monitor/process.h"

namespace qv::monitor {

// Ends the process with the status once the log and the standard streams are
// flushed. It never runs static destructors: background tasks may still be
// using the objects they would free.
[[noreturn]] void ExitProcess(int status);

// The cluster client whose queued events ExitProcess waits for (within a
// bound): start-up's, given once it is built; none, the exit waits for no
// events. Kept here because an exit may come from any task, which holds no
// context.
void DrainEventsOnExit(std::shared_ptr<k8s::Ops> ops);

// Whether a unit file the controller names exists, as seen from the
// monitor's container through `local`.
bool UnitFileExistsLocally(const Paths& local, const std::string& unitFile);

// Repairs the product directory's SELinux label on hosts where it is wrong.
// Needs the host executor; without one it does nothing.
void SelinuxFix(const std::string& localDir, const std::string& hostDir, HostExec* executor);

}  // namespace qv::monitor
