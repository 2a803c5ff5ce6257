// Running commands in the host's namespaces: every command goes through
// "/usr/bin/nsenter" into the mount, network and IPC namespaces found in a
// namespace directory ("/host_proc/1/ns" in the monitor), is logged masked,
// and runs under the zombie reaper's protection so that its exit status is
// collected by the run itself.
#pragma once

#include <spawn.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/errors.h"
#include "common/io.h"
#include "common/waitstatus.h"

namespace qv {

// The namespace directory of the host's first process as the monitor sees it
// (the host's /proc is mounted at /host_proc).
inline constexpr char kHostNsDir[] = "/host_proc/1/ns";

// Runs one command on the host. Both output streams go to the writer; a null
// writer stands for the monitor's own standard output and standard error.
// No error exactly when the command ran and exited with status 0; a non-zero
// exit gives "exit status N" with N as its ExitStatus(), a signal "signal:
// killed" and the like.
class HostRunner {
 public:
  virtual ~HostRunner() = default;
  virtual Error Run(Writer* w, const std::string& command, const std::vector<std::string>& args = {}) = 0;
  // Whether a stop request can end this runner's commands early; one that
  // cannot runs them to their end, and a time limit does not apply to it.
  virtual bool Stoppable() const { return false; }
  // As Run; a stoppable runner kills the process at a stop request on `ctx`.
  virtual Error RunWithContext(std::stop_token ctx, Writer* w, const std::string& command,
                               const std::vector<std::string>& args = {}) {
    return Run(w, command, args);
  }
};

class HostExec : public HostRunner {
 public:
  // A new executor with the same prefix, quiet flag and environment;
  // later changes to either leave the other alone.
  virtual std::unique_ptr<HostExec> Clone() const = 0;
  // As Run, with standard output to `out` and standard error to `errs`.
  virtual Error RunSeparate(Writer* out, Writer* errs, const std::string& command,
                            const std::vector<std::string>& args = {}) = 0;
  // As Run; a stop request on `ctx` kills the running process and the run
  // returns the resulting error.
  Error RunWithContext(std::stop_token ctx, Writer* w, const std::string& command,
                       const std::vector<std::string>& args = {}) override = 0;
  bool Stoppable() const override { return true; }
  // The complete environment (NAME=value) of every later command; an empty
  // list gives them the executor's environment value again. Not locked: call
  // it before other tasks share the executor.
  virtual HostExec& SetEnv(std::vector<std::string> env) = 0;
  // Stops the info line "> run-host: ..." (the trace line stays). Meant for
  // fresh clones.
  virtual HostExec& SetQuiet() = 0;
};

// Runs with a time limit when the runner can be cancelled (the host
// executor); other runners run unbounded. The limit covers the wait for the
// reaper's read side too. True in `timedOut` when the limit was reached.
struct [[nodiscard]] TimedRun {
  Error err;
  bool timedOut = false;
};
TimedRun RunWithTimeout(HostRunner& runner, std::chrono::nanoseconds limit, Writer* w, const std::string& command,
                        const std::vector<std::string>& args = {});
// Calls `run` with a context that is stopped once `limit` has passed; returns
// when `run` does.
TimedRun RunUntilTimeout(std::chrono::nanoseconds limit, const std::function<Error(std::stop_token)>& run);

// An executor entering nsDir/mnt, nsDir/net and nsDir/ipc; logged. Its
// commands get the environment value as it is when each starts (none for a
// null one). Never fails; the error is there for the form.
Result<std::unique_ptr<HostExec>> NewHostExec(const std::string& nsDir, EnvironmentPtr env);

// Collects output in memory. Safe for two streams writing at once, so a run
// that sends both streams to one buffer keeps them in the order written.
class BufferWriter : public Writer {
 public:
  WriteResult Write(std::string_view data) override;
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The spawn attributes of every child the monitor starts: no signal blocked
// and every one at its default, whatever this process's threads block or
// handle.
class ChildSpawnAttr {
 public:
  ChildSpawnAttr();
  ~ChildSpawnAttr() { posix_spawnattr_destroy(&attr_); }
  ChildSpawnAttr(const ChildSpawnAttr&) = delete;
  ChildSpawnAttr& operator=(const ChildSpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts argv[0] with the arguments argv[1..] and waits for it, in the
// calling task. Output as for HostExec::RunSeparate (the same writer for both
// keeps their order); standard input is /dev/null; env is the process's whole
// environment (an empty one gives none: callers pass the monitor's own value
// where the command needs it); a stop request on ctx kills the process. The
// error is that of the start or the end, as for HostRunner::Run.
// Callers that need the exit status run it inside the reaper's protection
// (RunProtected). A run outside it (one that lasts, like the log tailers)
// takes the protection for its start only: the reaper may then collect the
// child and its status is lost ("no child processes"), but a stop never
// signals a pid that may have been collected and reused.
Error ExecAndWait(const std::vector<std::string>& argv, Writer* out, Writer* errs,
                  const std::vector<std::string>& env = {}, std::stop_token ctx = {});

// The environment for host commands when a proxy is set for them: the given
// environment (the monitor's own) followed by "http_proxy=" and
// "https_proxy=" with the proxy.
std::vector<std::string> ProxyEnv(const std::vector<std::string>& env, const std::string& proxy);

// When the environment's QV_HTTP_PROXY is set and not empty: logs "Detected
// QV_HTTP_PROXY=..., setting as HTTP/HTTPS proxy" with any user and password
// in it masked, and gives the executor that environment plus http_proxy and
// https_proxy. Only host commands see the proxy. Call before the executor
// is shared.
void SetHostProxyFromEnv(HostExec& exec, const Environment& env);

}  // namespace qv
