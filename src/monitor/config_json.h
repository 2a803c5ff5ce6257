// The JSON form of the runtime-neutral container description, for the
// configuration dumps of the install steps (field names as keys), and the
// masked copy those dumps show.
#pragma once

#include <nlohmann/json.hpp>

#include "container/handler.h"

namespace qv::container {

void to_json(nlohmann::json& j, const SimpleContainerConfig& c);

}  // namespace qv::container

namespace qv::monitor {

// A copy of a container configuration fit for a debug dump: every
// environment entry masked as the host executor's ENV line masks it (proxy
// credentials and imported secrets included).
container::SimpleContainerConfig ConfigForLog(const container::SimpleContainerConfig& config);

}  // namespace qv::monitor
