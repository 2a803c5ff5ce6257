// Streams errors into test failure messages.
#pragma once

#include <ostream>

#include "common/errors.h"

namespace qv {
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.message() : "<nil>"); }
}  // namespace qv
