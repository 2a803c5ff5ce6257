// Map helpers.
#include "utils/maputils.h"

namespace qv::utils {

// Copies through the iterator range; the pointer overload forwards to this one after its null
// test.
StrMap CopyStrMap(const StrMap& m) { return StrMap(m.begin(), m.end()); }

StrMap CopyStrMap(const StrMap* m) { return m == nullptr ? StrMap() : CopyStrMap(*m); }

}  // namespace qv::utils
