// Copies the storage service's termination message into the pod's
// termination log while the service refuses connections.
#pragma once

#include <string>

namespace qv::servlet {
class OciRESTServlet;
}

namespace qv::monitor {

// The service's termination log as seen through the host's root, and the
// pod's termination log.
inline constexpr const char* kQvTerminationLogIn = "/host_proc/1/root/var/lib/qvn/log/termination.log";
inline constexpr const char* kQvTerminationLogOut = "/tmp/qv-termination-log";

// One copy run: when the input is newer than the output (and not empty), the
// output's whole content becomes "QV stopped working D ago.  Last status: S".
// Failures are logged at debug and change nothing else.
void termLogSync(const std::string& input, const std::string& output);

// Under Kubernetes ("kubernetes" scheduler) and with a REST server, registers
// termLogSync for the two files as the server's connection-refused callback;
// otherwise does nothing.
void initTerminationLogSync(const std::string& input, const std::string& output, const std::string& schedulerName,
                            servlet::OciRESTServlet* restServer);

}  // namespace qv::monitor
