// What start-up learns about its node before the install context exists,
// and the fixed paths of the monitor's own container.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qv::monitor {

// Where the host's directories appear inside the monitor's container. Tests
// point them at scratch directories; the monitor never changes them.
struct Paths {
  std::string optQvn = "/opt/qvn";
  std::string etcQvn = "/etc/qvn";
  std::string systemdDir = "/etc/systemd/system";
};
const Paths& LocalPaths();
void SetLocalPathsForTest(Paths p);

// Written by start-up and the scheduler's set-up before other tasks exist;
// the install path gets the node through its InstallContext.
struct Process {
  std::string hostname = "localhost";
  std::string defaultEndpoint;  // listen address from the REST port
  std::string nodeHealthURL;
  bool bottleRocket = false;
  nlohmann::json myNode;  // the Kubernetes node object; null when none
};

Process& GlobalProcess();

}  // namespace qv::monitor
