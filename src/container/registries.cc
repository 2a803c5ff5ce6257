// The registry settings of an environment.
#include "container/registries.h"

namespace qv::container {

// Starts from the built-in hosts and replaces each one only when its variable is non-empty;
// DefaultQvImage then appends "/quvenor" to the resulting default host.
Registries RegistriesFrom(const Environment& env) {
  Registries r;
  if (std::string v = env.Get("QV_DEFAULT_REGISTRY"); !v.empty()) r.defaultHost = v;
  if (std::string v = env.Get("QV_PARTNER_REGISTRY"); !v.empty()) r.partnerHost = v;
  return r;
}

std::vector<std::string> DefaultQvImage(const Registries& registries, const std::string& imageName) {
  return {registries.defaultHost + "/quvenor", imageName};
}

}  // namespace qv::container
