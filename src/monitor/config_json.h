// The JSON form of the runtime-neutral container description, for the
// configuration dumps of the install steps (field names as keys).
#pragma once

#include <nlohmann/json.hpp>

#include "container/handler.h"

namespace qv::container {

void to_json(nlohmann::json& j, const SimpleContainerConfig& c);

}  // namespace qv::container
