// The monitor's start-up use of the handler package: finding the own
// container and building the one handler of the process, and the texts the
// start-up reports when no runtime can be reached.
#pragma once

#include <memory>
#include <string>

#include "common/errors.h"
#include "common/hexec.h"
#include "container/handler.h"
#include "k8sops/ops.h"

namespace qv::container {

struct [[nodiscard]] ContainerHandlerResult {
  std::string myContainerID;
  std::unique_ptr<Handler> handler;
  Error err;
};

// The own container's ID and the handler built with the start-up options:
// the node's CRI socket, the requested type, the own ID, the product version,
// a quiet clone of the executor, the monitor's environment, which the
// handler shares, and the cluster client for registry secrets. `node` is
// JSON null outside Kubernetes. `qvImageName` names the product image. With
// `helper`, a containerd or CRI runtime lives in helper processes. Pulls
// are counted in `metrics`.
ContainerHandlerResult getContainerHandler(const std::string& type, const k8s::Object& node, HostExec* executor,
                                           const std::string& qvVersion, EnvironmentPtr env,
                                           std::shared_ptr<k8s::Ops> k8s,
                                           const std::string& qvImageName = kDefaultQvImageName,
                                           std::optional<RuntimeHelper> helper = std::nullopt,
                                           metrics::RegistryPtr metrics = metrics::NewRegistry());

// The long text (alert and usage) and the short text (error log) for a
// handler that could not be built.
struct HandlerFailureText {
  std::string longText;
  std::string shortText;
};
HandlerFailureText DescribeHandlerFailure(const Error& err, bool bottleRocket);

}  // namespace qv::container
