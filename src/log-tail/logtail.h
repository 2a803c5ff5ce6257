// The journal tail tool.
#pragma once

namespace qv::logtail {

int Main(int argc, char** argv);

}  // namespace qv::logtail
