// The daemon's pull messages, read by the Docker handler while it pulls: any
// byte stream, in any piece sizes, gives the same error, byte count and
// progress lines as the stream read at once, never a crash.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "container/progress.h"

namespace {

// Collects the lines; each write ends one.
class LineSink : public qv::Writer {
 public:
  qv::WriteResult Write(std::string_view d) override {
    if (d.empty() || d.back() != '\n') __builtin_trap();
    text.append(d);
    return {d.size(), {}};
  }
  std::string text;
};

struct Outcome {
  std::string lines;
  std::string err;
  uint64_t fetched = 0;
};

// A clock that moves 1 ms each time it is read, so that lines come out at
// points fixed by the messages alone.
Outcome scan(std::string_view stream, size_t chunk) {
  LineSink sink;
  auto t = std::chrono::steady_clock::time_point();
  qv::container::PullProgressLines lines(sink, std::chrono::milliseconds(5), [&t] {
    t += std::chrono::milliseconds(1);
    return t;
  });
  qv::container::PullProgressScanner scanner(&lines);
  while (!stream.empty()) {
    size_t n = chunk == 0 ? stream.size() : std::min(chunk, stream.size());
    scanner.feed(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  qv::Error err = scanner.finish();
  if (err && err.message().empty()) __builtin_trap();
  return {std::move(sink.text), err.message(), scanner.FetchedBytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size (0: all at once).
  const size_t chunk = data[0] % 23;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = scan(stream, 0);
  if (chunk == 0) return 0;
  Outcome pieces = scan(stream, chunk);
  if (pieces.lines != whole.lines || pieces.err != whole.err || pieces.fetched != whole.fetched) __builtin_trap();
  return 0;
}
