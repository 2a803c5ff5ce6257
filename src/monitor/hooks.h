// What the install steps need from the process around them: ending the
// process, raising alerts, and the REST server's install state. Each is one
// call here so that the install code reads like its algorithm.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/errors.h"
#include "container/handler.h"

namespace qv::monitor {

// Ends the process with the status once the log and the standard streams are
// flushed. It never runs static destructors: background tasks may still be
// using the objects they would free.
[[noreturn]] void ExitProcess(int status);
// Tests replace the exit; the replacement must not return.
void SetExitForTest(std::function<void(int)> exitFn);

// Raises a monitor alert for this host; a failure is logged at debug.
void RaiseMonitorAlert(int type, const std::string& message);

// The REST server's install state and health callback, when a server exists.
void RestSetStateInstalling();
void RestSetStateInstallFinished();
void RestResetExternalStatusCallback(std::function<Error()> cb);

// The node object of the install decision that runs now; the install steps
// obey its labels, not those of a node read long before.
void SetInstallNode(nlohmann::json node);
// Under Kubernetes: whether that node's "qv/service" request is `word`.
bool ServiceRequestIs(const std::string& word);

// Whether a unit file the controller names exists, as seen from the
// monitor's container.
bool UnitFileExistsLocally(const std::string& unitFile);

// Repairs the product directory's SELinux label on hosts where it is wrong.
void SelinuxFix(const std::string& localDir, const std::string& hostDir);

}  // namespace qv::monitor
