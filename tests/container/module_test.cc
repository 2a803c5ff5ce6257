// Loading the containerd and CRI module: this build's module, where it is
// looked for, and the errors that name the file and the cause when it cannot
// be used.
#include "container/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "container/selection.h"
#include "module_env.h"

namespace qv::container {
namespace {

TEST(RuntimeModule, LoadsThisBuildsModule) {
  auto m = LoadRuntimeModule(*testenv::ModuleEnvironment());
  ASSERT_FALSE(m.err) << m.err.message();
  EXPECT_EQ(m.value->interface, kRuntimeModuleInterface);
  // Without a socket the CRI handler needs no runtime: the module's own
  // constructor answers.
  auto h = NewCriFromModule(HandlerOptions{});
  ASSERT_FALSE(h.err) << h.err.message();
  EXPECT_EQ(h.value->GetType().String(), TypeCri.String());
}

TEST(RuntimeModule, UnusableModuleNamesFileAndCause) {
  const std::string missing = "/nonexistent/" + std::string(kRuntimeModuleFile);
  struct Case {
    const char* name;
    std::string path, wantPrefix;
  } cases[] = {
      {"missing file", missing,
       "could not load the container runtime module " + missing + ": " + missing + ": cannot open shared object file"},
      {"no entry point", "libc.so.6", "the container runtime module libc.so.6 lacks qv_runtime_module"},
  };
  for (const auto& c : cases) {
    auto m = LoadRuntimeModuleAt(c.path);
    EXPECT_EQ(m.value, nullptr) << c.name;
    EXPECT_EQ(m.err.message().substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name << ": " << m.err.message();
  }
}

TEST(RuntimeModule, PathFromEnvironmentElseBesideTheProgram) {
  EXPECT_EQ(RuntimeModulePath(*NewEnvironment({std::string(kRuntimeModuleEnv) + "=/opt/x/m.so"})), "/opt/x/m.so");
  auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / kRuntimeModuleFile;
  EXPECT_EQ(RuntimeModulePath(*NewEnvironment()), beside.string());
  EXPECT_EQ(RuntimeModulePath(*NewEnvironment({std::string(kRuntimeModuleEnv) + "="})), beside.string());
}

}  // namespace
}  // namespace qv::container
