// The start-up sequence.
#include "monitor/startup.h"

namespace qv::monitor {

int Main(int argc, char** argv) { return 1; }

}  // namespace qv::monitor
