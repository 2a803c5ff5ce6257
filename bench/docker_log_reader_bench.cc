// The Docker log relay against a raw copy of the same bytes: both read the
// same multiplexed stream from memory and write to a memory sink, so the
// difference is the relay's own work per frame. Goal: at least 0.8 of the
// raw copy's throughput. The same pair writing to /dev/null adds the cost of
// a write(2) per Write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "container/docker_log.h"

namespace {

using qv::container::StringReader;

// A multiplexed stream of ~64 MiB: frames of the given payload size,
// alternating standard output and standard error.
std::string MakeStream(size_t payload) {
  const size_t total = 64u << 20;
  std::string frame(8 + payload, 'x');
  std::string s;
  s.reserve(total + frame.size());
  for (int i = 0; s.size() < total; ++i) {
    frame[0] = static_cast<char>(i % 2 ? 2 : 1);
    frame[1] = frame[2] = frame[3] = 0;
    frame[4] = static_cast<char>(payload >> 24);
    frame[5] = static_cast<char>(payload >> 16);
    frame[6] = static_cast<char>(payload >> 8);
    frame[7] = static_cast<char>(payload);
    s += frame;
  }
  return s;
}

// Copies into a reused buffer, as an output that keeps the text would.
class MemorySink : public qv::Writer {
 public:
  MemorySink() : buf_(1 << 20, '\0') {}
  qv::WriteResult Write(std::string_view d) override {
    if (off_ + d.size() > buf_.size()) off_ = 0;
    if (d.size() <= buf_.size()) std::memcpy(buf_.data() + off_, d.data(), d.size());
    off_ += d.size();
    return {d.size(), {}};
  }

 private:
  std::string buf_;
  size_t off_ = 0;
};

// The daemon's stream arrives in pieces of up to 16 KiB (libcurl's write size).
constexpr size_t kArrival = 16 * 1024;

void BM_DockerLogReader(benchmark::State& state) {
  const std::string stream = MakeStream(static_cast<size_t>(state.range(0)));
  MemorySink sink;
  for (auto _ : state) {
    StringReader r(stream, kArrival);
    if (qv::container::dockerLogReader(r, sink)) state.SkipWithError("relay failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void BM_RawCopy(benchmark::State& state) {
  const std::string stream = MakeStream(static_cast<size_t>(state.range(0)));
  MemorySink sink;
  std::string buf(32 * 1024, '\0');
  for (auto _ : state) {
    StringReader r(stream, kArrival);
    for (;;) {
      auto rr = r.Read(buf.data(), buf.size());
      if (rr.n > 0) sink.Write(std::string_view(buf.data(), rr.n));
      if (rr.err) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

// The monitor relays an installer's output to its own standard output, one
// write(2) per Write: the same two runs into /dev/null show what a write
// costs there.
struct DevNull {
  DevNull() : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() { ::close(fd); }
  int fd;
};

void BM_DockerLogReaderToFd(benchmark::State& state) {
  const std::string stream = MakeStream(static_cast<size_t>(state.range(0)));
  DevNull null;
  qv::FdWriter sink(null.fd);
  for (auto _ : state) {
    StringReader r(stream, kArrival);
    if (qv::container::dockerLogReader(r, sink)) state.SkipWithError("relay failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void BM_RawCopyToFd(benchmark::State& state) {
  const std::string stream = MakeStream(static_cast<size_t>(state.range(0)));
  DevNull null;
  qv::FdWriter sink(null.fd);
  std::string buf(32 * 1024, '\0');
  for (auto _ : state) {
    StringReader r(stream, kArrival);
    for (;;) {
      auto rr = r.Read(buf.data(), buf.size());
      if (rr.n > 0) sink.Write(std::string_view(buf.data(), rr.n));
      if (rr.err) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

// Installer output lines, medium and full frames.
BENCHMARK(BM_DockerLogReader)->Arg(120)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCopy)->Arg(120)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockerLogReaderToFd)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCopyToFd)->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
