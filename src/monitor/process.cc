// The start-up record and the local paths.
#include "monitor/process.h"

namespace qv::monitor {
namespace {
Paths g_paths;
}

const Paths& LocalPaths() { return g_paths; }
void SetLocalPathsForTest(Paths p) { g_paths = std::move(p); }

Process& GlobalProcess() {
  static Process p;
  return p;
}

}  // namespace qv::monitor
