// The registry settings, read once from the environment.
#include "container/registries.h"

#include <cstdlib>

namespace qv::container {

namespace {

// Build-time defaults of the registry hosts; the environment may override them.
constexpr const char* kDefaultRegistryHost = "docker.io";
constexpr const char* kPartnerRegistryHost = "registry.connect.redhat.com";

std::string envOr(const char* name, const char* dfl) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(dfl);
}

}  // namespace

const std::string& DefaultRegistryHost() {
  static const std::string v = envOr("QV_DEFAULT_REGISTRY", kDefaultRegistryHost);
  return v;
}

const std::string& PartnerRegistryHost() {
  static const std::string v = envOr("QV_PARTNER_REGISTRY", kPartnerRegistryHost);
  return v;
}

const std::string& DefaultRegistryDomain() {
  static const std::string v = "." + DefaultRegistryHost();
  return v;
}

std::vector<std::string>& DefaultQvImage() {
  static std::vector<std::string> v = {DefaultRegistryHost() + "/quvenor", "qv-enterprise"};
  return v;
}

}  // namespace qv::container
