// The registry hosts and the product image's default name: build-time
// defaults that the monitor's environment may override.
#pragma once

#include <string>
#include <vector>

#include "common/env.h"

namespace qv::container {

inline constexpr const char kDefaultRegistryHost[] = "docker.io";
inline constexpr const char kPartnerRegistryHost[] = "registry.connect.redhat.com";
// The product image's name unless the command line names another.
inline constexpr const char kDefaultQvImageName[] = "qv-enterprise";

// The default public registry host and the partner registry host.
struct Registries {
  std::string defaultHost = kDefaultRegistryHost;
  std::string partnerHost = kPartnerRegistryHost;

  // The default public registry's domain, the registry word of an empty image.
  std::string DefaultDomain() const { return "." + defaultHost; }
};

// The hosts of the environment ("QV_DEFAULT_REGISTRY", "QV_PARTNER_REGISTRY");
// an unset or empty variable keeps the default.
Registries RegistriesFrom(const Environment& env);

// The default repository and image name of the product: the default
// registry's "quvenor" repository and `imageName`.
std::vector<std::string> DefaultQvImage(const Registries& registries,
                                        const std::string& imageName = kDefaultQvImageName);

}  // namespace qv::container
