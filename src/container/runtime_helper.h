// The containerd and CRI handlers in a short-lived helper process: the monitor
// runs itself with the run-time module loaded while an install or a request
// needs the runtime, and ends it once the runtime has been idle for a while.
// The long-lived process thus never maps gRPC, protobuf or Abseil, nor keeps
// their threads and heap. The shared handler logic (pull decision, metrics,
// credentials, clean-up) stays in the monitor; only the runtime's own
// operations (RuntimeOps) cross to the helper, one call at a time over a
// socket pair, with their errors, the installer's output and the pull
// progress carried back as they come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/handler_base.h"

namespace qv::container {

// The first argument that runs the monitor's program as the helper; the
// helper's end of the socket pair is its descriptor 3.
inline constexpr const char* kRuntimeHelperArg = "--qv-runtime-helper";
inline constexpr int kRuntimeHelperFd = 3;

// One live connection to a helper: the monitor's end of the socket and what
// ends the helper once that end is closed (waits for the process, or for a
// test's serving task).
struct HelperConnection {
  int fd = -1;
  pid_t pid = 0;
  std::function<void()> wait;
};
using HelperConnector = std::function<Result<HelperConnection>()>;

// Starts `program kRuntimeHelperArg` with the other end of a fresh socket
// pair as its descriptor 3; its standard output and error are the monitor's.
Result<HelperConnection> SpawnRuntimeHelper(const std::string& program);

// A handler of runtime `type` (TypeContainerd or TypeCri) whose runtime lives
// in helpers made by `connect`: the first is made and asked to build the
// runtime now, so that a runtime that cannot be reached fails selection as
// before; later ones are made on the first call after an idle end. The
// options' settings go to the helper; its pull progress comes back to the
// options' pullProgress (standard output when unset).
Result<std::unique_ptr<Base>> newRuntimeInHelper(const Type& type, const HandlerOptions& options,
                                                 HelperConnector connect, std::chrono::milliseconds idle);
// The same with helpers started from options.runtimeHelper.
Result<std::unique_ptr<Base>> newRuntimeInHelper(const Type& type, const HandlerOptions& options);

// The helper's side: serves one monitor on `fd` until it closes its end.
// `make` builds the runtime the monitor asks for; the process's run-time
// module in the helper, a fake in tests. Returns the helper's exit status.
using RuntimeFactory = std::function<Result<std::unique_ptr<Base>>(const Type& type, const HandlerOptions& options)>;
int ServeRuntime(int fd, const RuntimeFactory& make);

// The helper program's entry (the monitor's main with kRuntimeHelperArg):
// serves on kRuntimeHelperFd with the run-time module's constructors.
int RuntimeHelperMain();

// The wire form of an error: its chain of texts, the errno, exit status, HTTP
// status or name it came from, and the package's fixed errors by identity.
std::string EncodeErrorForHelper(const Error& err);
Error DecodeErrorFromHelper(const std::string& text);

}  // namespace qv::container
