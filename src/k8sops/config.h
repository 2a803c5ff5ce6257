// Where the Kubernetes API is and how to prove who we are: from the kubeconfig
// file named by KUBECONFIG, or from the pod's service account.
#pragma once

#include <chrono>
#include <string>

#include "common/env.h"
#include "common/errors.h"

namespace qv::k8s {

struct RestConfig {
  std::string server;   // https://host:port, no trailing slash
  std::string caPEM;    // trust anchors for the server certificate (empty: system store)
  std::string certPEM;  // client certificate, with keyPEM
  std::string keyPEM;
  std::string token;      // bearer token given inline
  std::string tokenFile;  // bearer token read on every request (rotated service-account tokens)
  std::string nameSpace;  // the pod's namespace (in-cluster) or the context's namespace
  // How long a watch may wait for the server's response headers; the stream
  // itself may then stay quiet for as long as the object does not change.
  std::chrono::milliseconds watchAnswerTimeout{30000};
  // Whose proxy variables (https_proxy, no_proxy, ...) the client follows;
  // none: it goes direct.
  EnvironmentPtr env;
};

// The kubeconfig file at `path`, its current context.
Result<RestConfig> LoadKubeconfig(const std::string& path);
// The service account mounted into the pod, with the service's address from
// the environment (KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT);
// `saDir` is where the account's files are.
Result<RestConfig> InClusterConfig(const Environment& env,
                                   const std::string& saDir = "/var/run/secrets/kubernetes.io/serviceaccount");
// The environment's KUBECONFIG when it is set and not empty, else the
// in-cluster account; the client follows the environment's proxy variables.
Result<RestConfig> LoadConfig(const EnvironmentPtr& env);

}  // namespace qv::k8s
