// What start-up learns about its node before the install context exists,
// and where the host's product directories appear in the monitor's container.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qv::monitor {

// Where the host's directories appear inside the monitor's container. The
// install context carries them; tests point them at scratch directories.
struct Paths {
  std::string optQvn = "/opt/qvn";
  std::string etcQvn = "/etc/qvn";
  std::string systemdDir = "/etc/systemd/system";

  // Where a host path under one of the fixed product directories appears
  // here (the same path unless the directories were moved); others as given.
  std::string LocalPathOf(const std::string& hostPath) const;
};

// Filled by start-up and the scheduler's set-up before other tasks exist;
// the install path gets the node through its InstallContext.
struct Process {
  std::string hostname = "localhost";
  std::string defaultEndpoint;  // listen address from the REST port
  std::string nodeHealthURL;
  bool bottleRocket = false;
  nlohmann::json myNode;  // the Kubernetes node object; null when none
};

}  // namespace qv::monitor
