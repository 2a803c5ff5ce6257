// The signal task and the switch-over marks it waits for.
#include "monitor/exitsignals.h"

#include <signal.h>
#include <string.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/log.h"

namespace qv::monitor {
namespace {

sigset_t ExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string SignalAbbrev(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // switch-overs in progress
  bool exiting = false;
};

Gate& TheGate() {
  // Never destroyed: the signal task may use it while the process exits.
  static Gate* gate = new Gate();
  return *gate;
}

// Marks held by the calling task: a switch-over that runs the recovery or a
// nested step is one switch-over.
thread_local int tMarks = 0;

}  // namespace

void BlockExitSignals() {
  sigset_t set = ExitSignals();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    log::WithError(ErrnoError("pthread_sigmask", rc)).Error("Could not block SIGTERM and SIGINT");
  }
}

void StartExitSignalTask(std::function<void()> exit) {
  std::thread([exit = std::move(exit)] {
    const sigset_t set = ExitSignals();
    int sig = 0;
    for (;;) {
      int rc = ::sigwait(&set, &sig);
      if (rc == 0) break;
      if (rc != EINTR) {
        log::WithError(ErrnoError("sigwait", rc)).Error("Could not wait for SIGTERM and SIGINT");
        return;
      }
    }
    Gate& g = TheGate();
    {
      std::unique_lock lock(g.mu);
      g.exiting = true;
      if (g.active > 0) {
        // Cutting the moves short would leave the node to the next start's
        // recovery; finishing takes seconds.
        log::Infof("Received signal {}, exiting after the switch-over", SignalAbbrev(sig));
        g.cv.wait(lock, [&] { return g.active == 0; });
      } else {
        log::Infof("Received signal {}, exiting", SignalAbbrev(sig));
      }
    }
    exit();
  }).detach();
}

SwitchOverInProgress::SwitchOverInProgress() {
  if (tMarks++ > 0) return;
  Gate& g = TheGate();
  std::unique_lock lock(g.mu);
  // The process is ending: this switch-over must not begin.
  g.cv.wait(lock, [&] { return !g.exiting; });
  ++g.active;
}

SwitchOverInProgress::~SwitchOverInProgress() {
  if (--tMarks > 0) return;
  Gate& g = TheGate();
  std::lock_guard lock(g.mu);
  if (--g.active == 0) g.cv.notify_all();
}

}  // namespace qv::monitor
