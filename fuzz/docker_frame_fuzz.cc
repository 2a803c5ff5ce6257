// The daemon's multiplexed log stream relayed by the Docker handler: any byte
// stream, read in any piece sizes, must give the relay's own results, never a
// crash or an allocation the stream never fills.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "container/docker_log.h"

namespace {

// Checks that every write is one frame: a prefix and its payload.
class FrameSink : public qv::Writer {
 public:
  qv::WriteResult Write(std::string_view d) override {
    if (d.size() < 2 || (d[0] != '>' && d[0] != 'E') || d[1] != ' ') __builtin_trap();
    bytes += d.size();
    return {d.size(), {}};
  }
  size_t bytes = 0;
};

bool known(const std::string& m) {
  return m.empty() || m == "Short write (hdr)" || m.rfind("Could not read docker log data: ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    qv::log::SetWriter([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  // The first byte picks how many bytes each read returns (0: all asked for).
  const size_t chunk = data[0] % 19;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  qv::container::StringReader r(stream, chunk);
  FrameSink out;
  qv::Error err = qv::container::dockerLogReader(r, out);
  if (!known(err.message())) __builtin_trap();
  // A clean end consumed whole frames only: 8 header bytes became 2 prefix bytes.
  if (!err && out.bytes > stream.size()) __builtin_trap();
  return 0;
}
