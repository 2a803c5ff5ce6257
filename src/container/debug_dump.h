// The handlers' debug dumps of runtime records, masked: configurations hold
// environments with secrets.
#pragma once

#include <string>

#include "common/log.h"

namespace qv::container {

// Go-like debug dump of a JSON value ({Key:value ...}, [a b]), masked by the
// anonymizer: configuration dumps hold environments with secrets.
std::string MaskedDump(const std::string& jsonText);

// The raw object dump of the debug and trace levels for a record already in
// JSON text: "|/_  (cont below)", then ">> header body" masked, straight to the
// log's output.
void DumpJS(log::Level level, const std::string& header, const std::string& jsonText);

}  // namespace qv::container
