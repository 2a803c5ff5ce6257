// qv-oci-mon: the node monitor's entry, and the container runtime helper's
// when started as one (container/runtime_helper.h).
#include <cstring>

#include "container/runtime_helper.h"
#include "monitor/startup.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], qv::container::kRuntimeHelperArg) == 0) {
    return qv::container::RuntimeHelperMain();
  }
  return qv::monitor::Main(argc, argv);
}
