// Handler selection: the options applied in order, and the runtimes'
// constructors that selection tries.
#pragma once

#include <memory>
#include <vector>

#include "container/handler.h"
#include "container/handler_base.h"

namespace qv::container {

// The options applied in order to a fresh configuration.
HandlerOptions ApplyHandlerOptions(const std::vector<HandlerOption>& options);

// NewContainerHandler's selection, with the package's own view of the
// handler it returns.
Result<std::unique_ptr<Base>> SelectHandler(const std::vector<HandlerOption>& options);

// The constructors that selection tries, each in its runtime's source; the
// containerd and CRI ones are in the run-time module (container/module.h).
Result<std::unique_ptr<Base>> newDockerInstaller(const HandlerOptions& options);
Result<std::unique_ptr<Base>> newContainerdInstaller(const HandlerOptions& options);
Result<std::unique_ptr<Base>> NewCriInstaller(const HandlerOptions& options);
// Selection's containerd and CRI constructors: the module's, once loaded
// (container/module.cc).
Result<std::unique_ptr<Base>> NewContainerdFromModule(const HandlerOptions& options);
Result<std::unique_ptr<Base>> NewCriFromModule(const HandlerOptions& options);

}  // namespace qv::container
