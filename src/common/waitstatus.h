// What the process runner and the zombie reaper share: the words for a
// process's end and the error of a wait given up at a stop request.
#pragma once

#include <string>

#include "common/errors.h"

namespace qv {

// The text of a process's end as the exec layer reports it: "exit status 3",
// "signal: killed". Empty for a clean exit (a wait status of 0).
std::string WaitStatusText(int status);
// The name of a signal in the platform's wording, first letter in lower case
// ("killed", "terminated").
std::string SignalName(int sig);

// "context canceled": a run whose context was stopped before it started.
const Error& ErrCanceled();

}  // namespace qv
