// The process-wide objects that the start-up sequence creates and the install
// steps borrow, and the fixed paths of the monitor's own container.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/hexec.h"
#include "container/handler.h"
#include "service/qv-oci.h"

namespace qv::servlet {
class OciRESTServlet;
}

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

struct Process {
  std::string hostname = "localhost";
  std::string myContainerID;
  std::string extlOptQvnDir = "/opt/qvn";
  std::string defaultEndpoint;  // listen address from the REST port
  std::string nodeHealthURL;
  bool mountsInvalid = false;
  bool bottleRocket = false;
  std::string runMode = "Install";

  std::shared_ptr<HostExec> hostExecutor;
  std::shared_ptr<service::QvController> qvServiceCtl;
  std::shared_ptr<container::Handler> containerHandler;
  std::shared_ptr<servlet::OciRESTServlet> restServer;
  nlohmann::json myNode;  // the Kubernetes node object; null when none
};

Process& GlobalProcess();

}  // namespace qv::monitor
