// The install decision: reads the monitor's own container, finds the product
// directory on the host, chooses the health probe, composes the image and the
// service's environment, installs, and finalizes when needed.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/hexec.h"
#include "monitor/context.h"

namespace qv::monitor {

// `node` is the node object the decision is made for (null without
// Kubernetes): start-up's own, or the one the node watch is handling.
InstallError doInstall(InstallContext& ctx, const nlohmann::json& node);
// A failing script ends the process (status 1) when `fatal`.
InstallError runPrePostExec(InstallContext& ctx, const std::string& name, bool fatal);

// The health callback that asks "qvctl status" on the host.
std::function<Error()> qvctlProbe(std::string command, std::shared_ptr<HostExec> executor);

// The service's environment: the monitor's own without PATH, registry
// credentials and foreign service-discovery variables, then the runtime entry.
// `removed` receives the names left out.
std::vector<std::string> FilterServiceEnv(const std::vector<std::string>& env, std::vector<std::string>* removed);
// "CONTAINER_RUNTIME=<type>" with the node's runtime for CRI ("cri/containerd").
std::string ContainerRuntimeEntry(const std::string& handlerType, const std::string& nodeRuntimeVersion);

}  // namespace qv::monitor
