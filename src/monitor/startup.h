// The monitor's start-up sequence: the frame every other package plugs into.
#pragma once

namespace qv::monitor {

// Runs the start-up sequence; returns the exit status when start-up ends the
// process, otherwise never returns (the process lives on in its tasks).
int Main(int argc, char** argv);

}  // namespace qv::monitor
