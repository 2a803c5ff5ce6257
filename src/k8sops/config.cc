// Kubeconfig and in-cluster configuration.
#include "k8sops/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "common/base64.h"
#include "common/gofmt.h"
#include "common/io.h"
#include "common/log.h"

namespace qv::k8s {
namespace {

// Builds the settings the REST client connects with, from a kubeconfig file or from the files of
// the pod's service account. For a kubeconfig, the text is parsed, the current context is looked
// up by name, and the cluster and user it names supply server, trust anchors and credentials.
// Certificates and keys are loaded here, while a token file is passed on as a path. Nothing is
// kept between calls, and the first problem ends the load with an error.
std::string Str(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  // A missing key or a value that is not a scalar reads as empty, so callers test for one case.
  // The existence test comes first because yaml-cpp throws when a missing node is asked its type.
  if (!v || !v.IsScalar()) return "";
  return v.as<std::string>();
}

// The entry named `name` of a kubeconfig list ("clusters", "users", "contexts").
YAML::Node Named(const YAML::Node& root, const char* list, const std::string& name, const char* inner) {
  // The null node returned for no match fails the caller's IsMap test. With duplicate names, the
  // first entry whose `inner` value is a map wins.
  const YAML::Node l = root[list];
  if (!l || !l.IsSequence()) return YAML::Node();
  for (const auto& e : l) {
    if (e.IsMap() && Str(e, "name") == name) {
      YAML::Node v = e[inner];
      if (v && v.IsMap()) return v;
    }
  }
  return YAML::Node();
}

// Paths in a kubeconfig are relative to the file's own directory.
std::string Resolve(const std::string& base, const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  return JoinPath({base, p});
}

// A "-data" member (base64) or the file its path form names.
Result<std::string> DataOrFile(const YAML::Node& n, const char* dataKey, const char* fileKey, const std::string& base) {
  // Inline data wins over the file. With neither present the result is empty without an error, and
  // the caller decides whether that is acceptable.
  std::string data = Str(n, dataKey);
  if (!data.empty()) {
    auto d = Base64Decode(data);
    if (d.err) return {{}, Error::Wrap(fmt::format("invalid {}", dataKey), d.err)};
    return {d.value, {}};
  }
  std::string file = Str(n, fileKey);
  if (file.empty()) return {};
  auto r = ReadWhole(Resolve(base, file));
  if (r.err) return {{}, Error::Wrap(fmt::format("could not read {}", fileKey), r.err)};
  return r;
}

Result<RestConfig> FromYAML(const YAML::Node& root, const std::string& base) {
  if (!root.IsMap()) return {{}, Error::New("not a kubeconfig document")};
  std::string current = Str(root, "current-context");
  if (current.empty()) return {{}, Error::New("no current-context")};
  YAML::Node ctx = Named(root, "contexts", current, "context");
  if (!ctx.IsMap()) return {{}, Error::Format("context {} not found", Quote(current))};
  std::string clusterName = Str(ctx, "cluster");
  YAML::Node cluster = Named(root, "clusters", clusterName, "cluster");
  if (!cluster.IsMap()) return {{}, Error::Format("cluster {} not found", Quote(clusterName))};

  RestConfig cfg;
  cfg.server = Str(cluster, "server");
  while (!cfg.server.empty() && cfg.server.back() == '/') cfg.server.pop_back();
  if (cfg.server.empty()) return {{}, Error::Format("cluster {} has no server", Quote(clusterName))};
  // The API is only spoken over verified TLS.
  if (!HasPrefix(cfg.server, "https://")) {
    return {{}, Error::Format("server {} is not an https address", Quote(cfg.server))};
  }
  // The flag has no effect beyond this warning.
  if (Str(cluster, "insecure-skip-tls-verify") == "true") {
    log::Warnf("Ignoring insecure-skip-tls-verify of cluster {}: the server certificate is always verified",
               clusterName);
  }
  auto ca = DataOrFile(cluster, "certificate-authority-data", "certificate-authority", base);
  if (ca.err) return {{}, ca.err};
  cfg.caPEM = ca.value;

  std::string userName = Str(ctx, "user");
  if (!userName.empty()) {
    YAML::Node user = Named(root, "users", userName, "user");
    if (!user.IsMap()) return {{}, Error::Format("user {} not found", Quote(userName))};
    auto cert = DataOrFile(user, "client-certificate-data", "client-certificate", base);
    if (cert.err) return {{}, cert.err};
    auto key = DataOrFile(user, "client-key-data", "client-key", base);
    if (key.err) return {{}, key.err};
    // True when exactly one of the two is present; a user with neither, say one with a token,
    // passes.
    if (cert.value.empty() != key.value.empty()) {
      return {{}, Error::Format("user {} needs both a client certificate and its key", Quote(userName))};
    }
    cfg.certPEM = cert.value;
    cfg.keyPEM = key.value;
    cfg.token = Str(user, "token");
    std::string tokenFile = Str(user, "tokenFile");
    // When both token forms are given, the client uses the file and ignores the inline token.
    if (!tokenFile.empty()) cfg.tokenFile = Resolve(base, tokenFile);
  }
  cfg.nameSpace = Str(ctx, "namespace");
  if (cfg.nameSpace.empty()) cfg.nameSpace = "default";
  return {cfg, {}};
}

}  // namespace

Result<RestConfig> LoadKubeconfig(const std::string& path) {
  auto text = ReadWhole(path);
  if (text.err) return {{}, Error::Wrap("could not load kubeconfig", text.err)};
  // "/etc/qv/config" gives "/etc/qv"; a bare "config" gives ".".
  std::string base = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  try {
    // yaml-cpp reports failures by throwing, both while parsing and on node access, so both calls
    // sit inside the try.
    auto r = FromYAML(YAML::Load(text.value), base);
    if (r.err) return {{}, Error::Wrap(fmt::format("invalid kubeconfig {}", path), r.err)};
    return r;
  } catch (const std::exception& e) {
    return {{}, Error::Wrap(fmt::format("invalid kubeconfig {}", path), Error::New(e.what()))};
  }
}

Result<RestConfig> InClusterConfig(const Environment& env, const std::string& saDir) {
  const std::string host = env.Get("KUBERNETES_SERVICE_HOST");
  const std::string port = env.Get("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return {{},
            Error::New("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT "
                       "must be defined")};
  }
  RestConfig cfg;
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";  // IPv6 service address
  cfg.server = "https://" + h + ":" + port;
  cfg.tokenFile = JoinPath({saDir, "token"});
  // Read here just to fail early; the content is dropped, since the client reads the file again
  // for each request.
  auto token = ReadWhole(cfg.tokenFile);
  if (token.err) return {{}, token.err};
  auto ca = ReadWhole(JoinPath({saDir, "ca.crt"}));
  if (ca.err) return {{}, ca.err};
  cfg.caPEM = ca.value;
  auto ns = ReadWhole(JoinPath({saDir, "namespace"}));
  cfg.nameSpace = ns.err ? "default" : std::string(TrimSpace(ns.value));
  return {cfg, {}};
}

Result<RestConfig> LoadConfig(const EnvironmentPtr& env) {
  const EnvironmentPtr e = env ? env : NewEnvironment();
  const std::string kc = e->Get("KUBECONFIG");
  // A KUBECONFIG that fails to load is an error, with no fallback to the service account.
  auto cfg = kc.empty() ? InClusterConfig(*e) : LoadKubeconfig(kc);
  cfg.value.env = e;
  return cfg;
}

}  // namespace qv::k8s
