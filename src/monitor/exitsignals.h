// Ending the process on SIGTERM and SIGINT: at once when idle, after the
// running switch-over (or its rollback) otherwise, so that a pod replacement
// never cuts a build move short.
#pragma once

#include <functional>

namespace qv::monitor {

// Blocks SIGTERM and SIGINT in the calling thread. Called before any other
// thread starts, so that every thread inherits the mask and only the signal
// task takes them; a blocked signal also reaches PID 1 of a container, which
// the kernel would otherwise spare. Children start with a clean mask (the
// host executor's spawn resets it).
void BlockExitSignals();

// Starts the task that waits for SIGTERM or SIGINT and then runs `exit`
// (which must end the process) as soon as no switch-over is in progress.
// Needs BlockExitSignals first. Once a signal has arrived, a new switch-over
// does not begin.
void StartExitSignalTask(std::function<void()> exit);

// Marks a switch-over in progress for as long as it lives. Nested marks in
// the same task count once. When an exit has been asked for already, the
// mark of a new switch-over waits until the process ends.
class SwitchOverInProgress {
 public:
  SwitchOverInProgress();
  ~SwitchOverInProgress();
  SwitchOverInProgress(const SwitchOverInProgress&) = delete;
  SwitchOverInProgress& operator=(const SwitchOverInProgress&) = delete;
};

}  // namespace qv::monitor
