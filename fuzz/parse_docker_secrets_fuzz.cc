// Docker configurations from secrets and the environment are outside input:
// any text must give a map or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "utils/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    qv::log::SetWriter([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  auto r = qv::utils::ParseDockerSecrets(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.err && !r.value.empty()) __builtin_trap();
  for (const auto& [key, up] : r.value) {
    if (up[0].empty() && up[1].empty()) __builtin_trap();
  }
  return 0;
}
