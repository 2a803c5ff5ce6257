// The journal tail tool: for now only its usage.
#include "log-tail/logtail.h"

#include <cstdio>

namespace qv::logtail {

int Main(int argc, char** argv) {
  std::fprintf(stderr, "Usage of %s:\n", argc > 0 ? argv[0] : "qv-log-tail");
  return 2;
}

}  // namespace qv::logtail
