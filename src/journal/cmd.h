// The monitor's service log tailers: they copy the storage service's log
// into the monitor's own output, preferably with the journal tail tool in the
// monitor's container, else with journalctl or tail run on the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/hexec.h"
#include "service/controller.h"

namespace qv::journal {

// Where the journal tail tool sits in the monitor's image.
inline constexpr const char* kLogTailPath = "/qv-log-tail";

class LogTailer {
 public:
  virtual ~LogTailer() = default;
  // Starts the command in a task of its own and returns at once; a command
  // started before is cancelled (killed) first.
  virtual Error Start() = 0;
  // Cancels the running command, if any.
  virtual void Stop() = 0;
  // The command: program first, then its arguments.
  virtual const std::vector<std::string>& GetCmd() const = 0;
};

// How long the probe of the journal tool may take: it ends by itself after
// about a second when the tool works.
inline constexpr std::chrono::seconds kProbeWait{5};

struct TailerOptions {
  std::string toolPath = kLogTailPath;              // the journal tail tool
  std::string hostNsDir = kHostNsDir;               // the host namespaces that host commands enter
  std::chrono::nanoseconds probeWait = kProbeWait;  // the probe is killed after this
  // The tools' whole environment (NAME=value): the monitor's own, so that
  // they print times in its zone; none when empty.
  std::vector<std::string> env;
};
using TailerOption = std::function<void(TailerOptions&)>;
inline TailerOption WithToolPath(std::string path) {
  return [p = std::move(path)](TailerOptions& o) { o.toolPath = p; };
}
inline TailerOption WithHostNsDir(std::string dir) {
  return [d = std::move(dir)](TailerOptions& o) { o.hostNsDir = d; };
}
inline TailerOption WithEnvironment(std::vector<std::string> env) {
  return [e = std::move(env)](TailerOptions& o) { o.env = e; };
}
inline TailerOption WithProbeWait(std::chrono::nanoseconds wait) {
  return [wait](TailerOptions& o) { o.probeWait = wait; };
}

// The journal tail tool following the service's units, after the newest
// `lines` entries of process `pid` (when pid is not empty). `ctx` ends every
// run when stopped; a default token never does.
Result<std::unique_ptr<LogTailer>> NewLocalLogTailer(std::stop_token ctx, const std::string& pid, uint64_t lines,
                                                     const std::string& service,
                                                     const std::vector<TailerOption>& opts = {});
// journalctl following the service's units on the host.
Result<std::unique_ptr<LogTailer>> NewHostSystemdLogTailer(std::stop_token ctx, HostExec* hexec,
                                                           const std::string& service,
                                                           const std::vector<TailerOption>& opts = {});
// tail following the service's upstart log (or the system log) on the host.
Result<std::unique_ptr<LogTailer>> NewHostUpstartLogTailer(std::stop_token ctx, HostExec* hexec,
                                                           const std::string& service,
                                                           const std::vector<TailerOption>& opts = {});

// Probes the journal tail tool (killed after the probe wait, which counts as
// a failed probe) and starts the tailer that works here for the service of
// `controller`. The tailer follows until it is destroyed; null when none
// could be made (logged).
[[nodiscard]] std::unique_ptr<LogTailer> StartLogTailer(service::Controller& controller, uint64_t lines,
                                                        HostExec* hexec, const std::vector<TailerOption>& opts = {});

}  // namespace qv::journal
