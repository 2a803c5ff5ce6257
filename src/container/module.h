// The containerd and CRI handlers live in a module of their own, loaded at
// run time only when selection tries one of them: they need gRPC, protobuf
// and Abseil, which a Docker node then never maps.
#pragma once

#include <memory>
#include <string>

#include "container/handler_base.h"

namespace qv::container {

// The module's file, looked for beside the running program.
inline constexpr const char* kRuntimeModuleFile = "qv-oci-mon-ctd.so";
// A path to the module file that replaces that place (tests, other layouts).
inline constexpr const char* kRuntimeModuleEnv = "QV_CTD_MODULE";
// The one symbol the program looks up in the module.
inline constexpr const char* kRuntimeModuleEntry = "qv_runtime_module";
// Raised whenever the table below or what its constructors take changes, so
// that a module of another build is refused instead of called (2: the options
// and the handlers carry the environment; 3: the options carry the host's
// run directory; 4: the options carry the runtime call bound; 5: the options
// carry the runtime helper; 6: the options carry the metrics registry and
// the CRI API version).
inline constexpr int kRuntimeModuleInterface = 6;

// What the module's entry point returns: the constructors selection calls.
struct RuntimeModule {
  int interface;
  Result<std::unique_ptr<Base>> (*newContainerd)(const HandlerOptions& options);
  Result<std::unique_ptr<Base>> (*newCri)(const HandlerOptions& options);
};
using RuntimeModuleEntry = const RuntimeModule* (*)();

// The module file: QV_CTD_MODULE of the environment when set, else beside
// /proc/self/exe.
std::string RuntimeModulePath(const Environment& env);

// Loads the module from the path; every failure says which file and why.
Result<const RuntimeModule*> LoadRuntimeModuleAt(const std::string& path);

// The module at RuntimeModulePath(env), loaded on first use; the same result
// for every later caller, whatever its environment.
Result<const RuntimeModule*> LoadRuntimeModule(const Environment& env);

}  // namespace qv::container
