// The zombie reaper: collects every exited child of the monitor whenever the
// kernel reports a child state change (SIGCHLD). Code that starts a child and
// waits for it itself holds the read side of the reaper's lock for the whole
// life of that child (RunProtected, RLock/RUnlock); a reap cycle holds the
// write side, so it never steals a protected child's exit status.
//
// The lock prefers writers: while a cycle waits, new protected runs wait too.
// Protected runs must therefore end, and must not nest (a nested read lock
// behind a waiting cycle would wait for ever). A run with a deadline waits for
// the read side only until its context is stopped.
#pragma once

#include <functional>
#include <stop_token>

#include "common/errors.h"
#include "common/waitstatus.h"

namespace qv {

class ReaperAPI {
 public:
  virtual ~ReaperAPI() = default;
  virtual bool IsActive() const = 0;
  virtual void RLock() = 0;
  virtual void RUnlock() = 0;
  // Runs `run` holding the read side; an empty function returns no error at
  // once and takes no lock.
  virtual Error RunProtected(const std::function<Error()>& run) = 0;
  // As RunProtected, but a stop request on `ctx` ends the wait for the read
  // side: `run` is then not called and the result is ErrCanceled() (waitstatus.h).
  // Stopping `run` itself is up to `run`.
  virtual Error RunProtectedWithContext(std::stop_token ctx, const std::function<Error()>& run) = 0;
  // Stops the reap loop if it runs and returns once it has stopped.
  virtual void Shutdown() = 0;
  // Starts the reap loop in its own task and returns at once; a running
  // loop is stopped first, so one loop runs at most.
  virtual void Start() = 0;
};

// The process-wide reaper, not running until Start.
ReaperAPI& DefaultReaper();

// Whether the calling task holds the read side of DefaultReaper's lock (it is
// inside a protected run): no reap cycle can run until it lets go.
bool InProtectedRun();

// Takes and releases the write side of DefaultReaper's lock, as a reap cycle
// does, so that a test can hold protected runs back.
void LockDefaultReaperForTest();
void UnlockDefaultReaperForTest();
// Whether a reap cycle of DefaultReaper waits for the write side.
bool DefaultReaperCycleWaitingForTest();

}  // namespace qv
