// Seams between selection and the handlers: the containerd and CRI
// constructors, and the secret-backed credential search (which fails cleanly
// so that a pull goes on anonymously until its own file replaces it).
#include "common/log.h"
#include "container/base.h"
#include "container/containerd.h"
#include "container/cri.h"

namespace qv::container {

Result<std::unique_ptr<Handler>> newContainerdInstaller(const std::string& version) {
  return newContainerdInstallerAt(kContainerdSocket, version);
}

Result<std::unique_ptr<Handler>> newCriInstaller() { return newCriInstallerUnconnected(); }

RegistryAuth scanConfigForDockerAuth(const std::string& image, const std::string& configText,
                                     const std::string& secretName, const std::string& dflPodNamespace) {
  if (configText.empty() && secretName.empty()) return {};
  return {"", "", Error::New("registry configurations and secrets not available in this build")};
}

}  // namespace qv::container
