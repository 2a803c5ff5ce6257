// The registry hosts and the product image's default name: build-time
// defaults that the environment may override.
#pragma once

#include <string>
#include <vector>

namespace qv::container {

// The default repository and image name of the product. The second element
// may be replaced by the command-line handling; nothing else changes it.
std::vector<std::string>& DefaultQvImage();

// The default public registry host and the partner registry host: build-time
// defaults that the environment may override ("QV_DEFAULT_REGISTRY",
// "QV_PARTNER_REGISTRY"); read once.
const std::string& DefaultRegistryHost();
const std::string& PartnerRegistryHost();
// The default public registry's domain, the registry word of an empty image.
const std::string& DefaultRegistryDomain();

}  // namespace qv::container
