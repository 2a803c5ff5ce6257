// Loading the containerd and CRI module with dlopen/dlsym, once per process.
#include "container/module.h"

#include <dlfcn.h>

#include <filesystem>

namespace qv::container {

// Works out where the runtime module lies, opens it, and hands out its constructor table once the
// interface number agrees. LoadRuntimeModule keeps the first outcome in a static, so a failed load
// is not retried in the same process.
std::string RuntimeModulePath(const Environment& env) {
  if (std::string p = env.Get(kRuntimeModuleEnv); !p.empty()) return p;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kRuntimeModuleFile;  // dlopen's own search then
  return (exe.parent_path() / kRuntimeModuleFile).string();
}

Result<const RuntimeModule*> LoadRuntimeModuleAt(const std::string& path) {
  // Never closed: the handlers it makes live as long as the process.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW binds the module's undefined functions during the load, so a missing library shows up
  // here and not in a later call.
  if (h == nullptr) {
    // dlerror clears its message once read, hence the single call.
    const char* why = ::dlerror();
    return {nullptr,
            Error::Format("could not load the container runtime module {}: {}", path, why ? why : "unknown reason")};
  }
  auto entry = reinterpret_cast<RuntimeModuleEntry>(::dlsym(h, kRuntimeModuleEntry));
  if (entry == nullptr) {
    return {nullptr, Error::Format("the container runtime module {} lacks {}", path, kRuntimeModuleEntry)};
  }
  const RuntimeModule* m = entry();
  // The number is compared before a constructor pointer is used; a null table is reported as
  // interface 0.
  if (m == nullptr || m->interface != kRuntimeModuleInterface) {
    return {nullptr, Error::Format("the container runtime module {} is of another build (interface {}, want {})", path,
                                   m ? m->interface : 0, kRuntimeModuleInterface)};
  }
  return {m, {}};
}

Result<const RuntimeModule*> LoadRuntimeModule(const Environment& env) {
  static const Result<const RuntimeModule*> loaded = LoadRuntimeModuleAt(RuntimeModulePath(env));
  return loaded;
}

}  // namespace qv::container
