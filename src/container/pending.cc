// Seams for the parts of the handler package that arrive later: the
// containerd and CRI constructors, and the secret-backed credential search.
// Each fails cleanly so that selection ends with ErrNoContainerHandler and a
// pull goes on anonymously; their own files replace this one.
#include "common/log.h"
#include "container/base.h"

namespace qv::container {

Result<std::unique_ptr<Handler>> newContainerdInstaller(const std::string& version) {
  return {nullptr, Error::New("containerd handler not available in this build")};
}

Result<std::unique_ptr<Handler>> newCriInstaller() {
  return {nullptr, Error::New("k8s-CRI handler not available in this build")};
}

RegistryAuth scanConfigForDockerAuth(const std::string& image, const std::string& configText,
                                     const std::string& secretName, const std::string& dflPodNamespace) {
  if (configText.empty() && secretName.empty()) return {};
  return {"", "", Error::New("registry configurations and secrets not available in this build")};
}

}  // namespace qv::container
