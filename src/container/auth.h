// The encoding of registry credentials for the Docker Engine API.
#pragma once

#include <string>

#include "common/errors.h"

namespace qv::container {

// The registry-auth value for the Docker Engine API: URL-safe base64 of the
// credentials record; empty for anonymous access.
Result<std::string> userPasswd2Auth(const std::string& user, const std::string& password);

}  // namespace qv::container
