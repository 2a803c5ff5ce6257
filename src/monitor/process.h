// The process-wide objects that the start-up sequence creates and the install
// steps borrow.
#pragma once

#include <string>

namespace qv::monitor {

struct Process {
  std::string hostname = "localhost";
  std::string myContainerID;
  std::string extlOptQvnDir = "/opt/qvn";
  std::string defaultEndpoint;  // listen address from the REST port
  std::string nodeHealthURL;
  bool mountsInvalid = false;
  bool bottleRocket = false;
  std::string runMode = "Install";
};

Process& GlobalProcess();

}  // namespace qv::monitor
