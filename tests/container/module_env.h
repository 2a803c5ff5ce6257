// The test programs do not sit beside this build's containerd and CRI module
// as the monitor does: selection finds it through the environment instead.
// Included by one source of each test program that selects a handler.
#pragma once

#include <cstdlib>
#include <string>

#include "container/module.h"

namespace qv::container::testenv {

inline const std::string kModulePath = std::string(QV_BINARY_DIR) + "/" + kRuntimeModuleFile;
inline const bool kModulePathSet = ::setenv(kRuntimeModuleEnv, kModulePath.c_str(), 0) == 0;

}  // namespace qv::container::testenv
