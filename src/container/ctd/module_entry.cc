// The containerd and CRI module's entry point: the one symbol the monitor
// looks up after loading it.
#include "container/module.h"
#include "container/selection.h"

extern "C" __attribute__((visibility("default"))) const qv::container::RuntimeModule* qv_runtime_module() {
  static const qv::container::RuntimeModule m{qv::container::kRuntimeModuleInterface,
                                              qv::container::newContainerdInstaller, qv::container::NewCriInstaller};
  return &m;
}
