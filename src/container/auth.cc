// Registry credentials for pulls and digest queries: the environment's user
// and password, a Docker configuration, or a Kubernetes secret; and their
// encoding for the Docker Engine API.
#include "container/auth.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/log.h"
#include "container/handler_base.h"
#include "container/registries.h"
#include "utils/secrets.h"

namespace qv::container {

Result<std::string> userPasswd2Auth(const std::string& user, const std::string& password) {
  if (user.empty() && password.empty()) {
    log::Debug("userPasswd2Auth() - return empty auth");
    return {"", {}};
  }
  // Docker's credentials record, members in its order, empty ones left out.
  nlohmann::ordered_json rec = nlohmann::ordered_json::object();
  if (!user.empty()) rec["username"] = user;
  if (!password.empty()) rec["password"] = password;
  std::string text;
  try {
    text = rec.dump();
  } catch (const nlohmann::json::exception& e) {
    return {"", Error::New(e.what())};
  }
  return {Base64Encode(text, /*urlSafe=*/true), {}};
}

RegistryAuth Base::scanEnvForDockerAuth(const std::string& image) {
  std::string user = env_->Get("REGISTRY_USER"), pass = env_->Get("REGISTRY_PASS");
  if (!user.empty() && !pass.empty()) {
    log::Infof("Composing Docker-Auth from {}/{} variables - user '{}'", "REGISTRY_USER", "REGISTRY_PASS", user);
    return {user, pass, {}};
  }
  utils::DockerAuth found =
      utils::ScanConfigForDockerAuth(k8s_.get(), image, env_->Get("REGISTRY_CONFIG"), env_->Get("REGISTRY_SECRET"),
                                     dflPodNamespace_, RegistriesFrom(*env_).defaultHost);
  if (found.err || !found.user.empty() || !found.password.empty()) return {found.user, found.password, found.err};
  log::Info("Using anonymous Docker credentials");
  return {};
}

}  // namespace qv::container
