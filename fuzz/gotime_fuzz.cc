// Time layouts from the command line and values read from host tools: any
// layout and any value are parsed and formatted without harm, and a parsed
// time written back in RFC 3339 form reads back as the same instant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/gotime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string_view layout = in.substr(0, cut);
  std::string_view value = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  (void)qv::FormatTime(qv::UTCTime(1136239445, 123456789), layout);
  auto r = qv::ParseTime(layout, value);
  if (!r.err && r.value.offset % 60 == 0 && r.value.unix_sec > -62135596800 && r.value.unix_sec < 253402300799) {
    auto back = qv::ParseTime(qv::kLayoutRFC3339Nano, qv::FormatTime(r.value, qv::kLayoutRFC3339Nano));
    if (back.err || !back.value.Equal(r.value)) __builtin_trap();
  }
  return 0;
}
