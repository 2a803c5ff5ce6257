// Seams between selection and the handlers: the containerd and CRI
// constructors.
#include "common/log.h"
#include "container/base.h"
#include "container/containerd.h"
#include "container/cri.h"

namespace qv::container {

Result<std::unique_ptr<Handler>> newContainerdInstaller(const std::string& version) {
  return newContainerdInstallerAt(kContainerdSocket, version);
}

Result<std::unique_ptr<Handler>> newCriInstaller() { return newCriInstallerUnconnected(); }

}  // namespace qv::container
