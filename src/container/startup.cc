// Building the process's container handler at start-up.
#include "container/startup.h"

#include "utils/kubernetes.h"

namespace qv::container {

// Finds the own container ID, then builds the process's handler from a fixed list of options.
// Without the ID it returns early with a null handler, since the selection checks need it to
// recognise the runtime that runs this container. A later selection failure still leaves
// myContainerID filled in, so callers must look at err. DescribeHandlerFailure turns such an error
// into the texts to report.
ContainerHandlerResult getContainerHandler(const std::string& type, const k8s::Object& node, HostExec* executor,
                                           const std::string& qvVersion, EnvironmentPtr env,
                                           std::shared_ptr<k8s::Ops> k8s, const std::string& qvImageName,
                                           std::optional<RuntimeHelper> helper, metrics::RegistryPtr metrics) {
  ContainerHandlerResult r;
  auto id = GetMyContainerID();
  if (id.err) {
    r.err = Error::Wrap("Could not determine my container ID", id.err);
    return r;
  }
  r.myContainerID = id.value;
  std::shared_ptr<HostExec> quiet;
  // SetQuiet is applied to a clone, leaving the caller's executor as it was. A null executor is
  // allowed and passes a null HostExec on to the handler.
  if (executor) {
    quiet = executor->Clone();
    quiet->SetQuiet();
  }
  // Checks run in this order, so WithType rejects a runtime of the wrong type before
  // WithRunsContainerIDs asks it for the container.
  std::vector<HandlerOption> options = {WithCriSocket(utils::GetCriSocket(node, executor)),
                                        WithType(type),
                                        WithRunsContainerIDs({id.value}),
                                        WithQvVersion(qvVersion),
                                        WithQvImageName(qvImageName),
                                        WithHostExec(quiet),
                                        WithEnvironment(std::move(env)),
                                        WithKubernetes(std::move(k8s)),
                                        WithMetrics(std::move(metrics))};
  if (helper) options.push_back(WithRuntimeHelper(std::move(*helper)));
  auto h = NewContainerHandler(options);
  r.handler = std::move(h.value);
  r.err = h.err;
  return r;
}

HandlerFailureText DescribeHandlerFailure(const Error& err, bool bottleRocket) {
  static const std::string kBottleRocketMount =
      "please ensure BottleRocket '-v /run/dockershim.sock:/run/containerd/containerd.sock' mount is present";
  // Both conditions are needed: a different error, such as failing to find the own container ID,
  // gets the general text even on BottleRocket.
  if (bottleRocket && err.Is(ErrNoContainerHandler())) {
    return {fmt::format("Could not talk to Container Runtime: {} - {}", err, kBottleRocketMount),
            "Could not instantiate container client - " + kBottleRocketMount};
  }
  return {fmt::format("Could not talk to Docker/Containerd/CRI: {} - please ensure '/var/run/docker.sock', "
                      "'/run/containerd/containerd.sock' or '/var/run/crio/crio.sock' are mounted.",
                      err),
          "Could not instantiate container client"};
}

}  // namespace qv::container
