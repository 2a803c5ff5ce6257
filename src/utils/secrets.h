// Registry credentials from Docker configurations and Kubernetes secrets:
// the parser of both configuration forms, the secret reader, the filter for
// a pod's pull secrets, and the search for an image's registry. Passwords
// and auth values are never logged.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "k8sops/ops.h"

namespace qv::utils {

// Registry key (as written in the configuration) to user name and password.
using DockerCredentials = std::map<std::string, std::array<std::string, 2>>;

// The current form ({"auths": {...}}) or the legacy one (registry keys at the
// top level). Entries that cannot be decoded are skipped with a warning.
Result<DockerCredentials> ParseDockerSecrets(std::string_view text);

// The Docker configuration text of a secret of the two Docker kinds.
Result<std::string> GetSecret(k8s::Ops& ops, const std::string& name, const std::string& nameSpace);

// The names among `names` that can be read in the namespace, in order.
std::vector<std::string> FilterValidSecrets(k8s::Ops& ops, const std::vector<std::string>& names,
                                            std::string nameSpace);

// A secret was to be read but no Kubernetes operations were given.
const Error& ErrNoKubernetesOps();  // "no Kubernetes client to read the secret"

struct [[nodiscard]] DockerAuth {
  std::string user;
  std::string password;
  Error err;
};

// The registry word of an image: the text before the first "/" (the whole
// image without one); for an empty image "." and the default registry domain.
std::string RegistryWord(const std::string& image, const std::string& defaultRegistryDomain);

// The credential search after the user/password variables: the configuration
// text, or without one the secret named "namespace/name" or "name" (then in
// `dflPodNamespace`, else "default") read through `ops` (may be null when no
// secret is named), matched against the image's registry.
// Empty credentials and no error when nothing matches or nothing is given.
DockerAuth ScanConfigForDockerAuth(k8s::Ops* ops, const std::string& image, const std::string& configText,
                                   const std::string& secretName, const std::string& dflPodNamespace,
                                   const std::string& defaultRegistryDomain = "docker.io");

}  // namespace qv::utils
