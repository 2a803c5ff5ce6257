// Controllers that run the init system's own commands on the host through a
// HostRunner, in "/bin/sh -c": "nssysd" (systemctl) and "nsups" (upstart's
// service and initctl), the upstart job registry and the storage service's
// upstart job text.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The upstart jobs the monitor writes itself, by service name: the upstart
// controller's Enable writes the job's file and Disable removes it. Safe to
// share between tasks.
class UpstartJobs {
 public:
  struct Job {
    std::string path;
    std::string text;
  };
  // Registers the job file (path under "/etc/init/", ending ".conf") and its
  // text for a service name, replacing an earlier registration.
  Error Add(const std::string& name, const std::string& path, const std::string& text);
  bool Has(const std::string& name) const { return Lookup(name).has_value(); }
  std::optional<Job> Lookup(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Job> jobs_;
};

// The storage service's upstart job, for the host product directory `dir`.
std::string UpstartJobText(const std::string& dir);

}  // namespace qv::service
