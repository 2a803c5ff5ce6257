// The container tests link the containerd and CRI module's objects with every
// symbol exported (qv-oci-mon-ctd-tests.so): selection loads that same file,
// since one process cannot hold a second copy of the generated messages. The
// module is loaded once per process, so loading it here, with an environment
// that names that file, is what every later selection gets, whatever
// environment its options carry. Included by one source of each test program
// that selects a handler.
#pragma once

#include <string>

#include "container/module.h"

namespace qv::container::testenv {

inline const std::string kModulePath = std::string(QV_BINARY_DIR) + "/qv-oci-mon-ctd-tests.so";
// An environment naming the tests' module file.
inline EnvironmentPtr ModuleEnvironment() {
  return NewEnvironment({std::string(kRuntimeModuleEnv) + "=" + kModulePath});
}
inline const bool kModuleLoaded = !LoadRuntimeModule(*ModuleEnvironment()).err;

}  // namespace qv::container::testenv
