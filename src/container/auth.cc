// Registry credentials for pulls and digest queries: the environment's user
// and password, a Docker configuration, or a Kubernetes secret; and their
// encoding for the Docker Engine API.
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "container/base.h"
#include "utils/secrets.h"

namespace qv::container {

namespace {

std::string base64URL(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += rest == 2 ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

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
  return {base64URL(text), {}};
}

RegistryAuth Base::scanEnvForDockerAuth(const std::string& image) {
  std::string user = env_->Get("REGISTRY_USER"), pass = env_->Get("REGISTRY_PASS");
  if (!user.empty() && !pass.empty()) {
    log::Infof("Composing Docker-Auth from {}/{} variables - user '{}'", "REGISTRY_USER", "REGISTRY_PASS", user);
    return {user, pass, {}};
  }
  utils::DockerAuth found =
      utils::scanConfigForDockerAuth(k8s_.get(), image, env_->Get("REGISTRY_CONFIG"), env_->Get("REGISTRY_SECRET"),
                                     dflPodNamespace_, DefaultRegistryHost());
  if (found.err || !found.user.empty() || !found.password.empty()) return {found.user, found.password, found.err};
  log::Info("Using anonymous Docker credentials");
  return {};
}

}  // namespace qv::container
