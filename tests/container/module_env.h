// The container tests link the containerd and CRI module's objects with every
// symbol exported (qv-oci-mon-ctd-tests.so): selection loads that same file,
// found through the environment, since one process cannot hold a second copy
// of the generated messages. Included by one source of each test program
// that selects a handler.
#pragma once

#include <cstdlib>
#include <string>

#include "container/module.h"

namespace qv::container::testenv {

inline const std::string kModulePath = std::string(QV_BINARY_DIR) + "/qv-oci-mon-ctd-tests.so";
inline const bool kModulePathSet = ::setenv(kRuntimeModuleEnv, kModulePath.c_str(), 0) == 0;

}  // namespace qv::container::testenv
