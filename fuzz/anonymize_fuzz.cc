// Masking never changes the length and only turns bytes into stars.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/anonymize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string once = qv::SharedAnon().Replace(in);
  if (once.size() != in.size()) __builtin_trap();
  for (size_t i = 0; i < in.size(); ++i) {
    if (once[i] != in[i] && once[i] != '*') __builtin_trap();
  }
  return 0;
}
