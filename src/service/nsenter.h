// Controllers that run the init system's own commands on the host through a
// HostRunner, in "/bin/sh -c": "nssysd" (systemctl) and "nsups" (upstart's
// service and initctl), the upstart job registry and the storage service's
// upstart job text.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/controller.h"
#include "service/sdbus.h"

namespace qv::service {

// Probes with "systemctl show-environment"; fails with
// "nsenter:Systemd check failed: <run error>". A null runner enters
// "/host_proc/1/ns". Start, stop and restart are killed after `jobWait`
// (ErrTimeout; zero or less means kDbusMaxJobWait) when the runner can be
// cancelled (the host executor).
Result<std::unique_ptr<Controller>> NewNsenterSystemdServiceCtl(const std::string& service,
                                                                std::shared_ptr<HostRunner> runner,
                                                                std::chrono::nanoseconds jobWait = kDbusMaxJobWait,
                                                                const ControllerOptions& options = {});

// Probes with "initctl version"; fails with "nsenter:Upstart check failed: ...".
Result<std::unique_ptr<Controller>> NewNsenterUpstartServiceCtl(const std::string& service,
                                                                std::shared_ptr<HostRunner> runner,
                                                                const ControllerOptions& options = {});

// Registers the upstart job file (path under "/etc/init/", ending ".conf")
// and its text for a service name, replacing an earlier registration. The
// upstart controller's Enable writes that file and Disable removes it.
Error AddUpstartRegistry(const std::string& name, const std::string& path, const std::string& text);
// Whether a job is registered under the name.
bool HasUpstartRegistry(const std::string& name);

// The storage service's upstart job, for the host product directory `dir`.
std::string UpstartJobText(const std::string& dir);

}  // namespace qv::service
