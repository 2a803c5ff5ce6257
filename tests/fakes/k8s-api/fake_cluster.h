// Test set-up around the fake API server: one test authority per test
// binary, a server per test, and Kubernetes operations of the test's own
// pointed at it through the KUBECONFIG of their environment (`env`, which a
// test may add to before the first use: they connect on first use).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_k8s_api.h"
#include "k8sops/ops.h"
#include "testing/testing.h"

namespace qv::fake {

inline const TestPKI& SharedPKI() {
  static testing::TempDir* dir = new testing::TempDir();  // lives until the binary ends
  static TestPKI pki = [] {
    auto r = MakeTestPKI(dir->path());
    if (!r.error.empty()) ADD_FAILURE() << r.error;
    return r.pki;
  }();
  return pki;
}

class FakeCluster {
 public:
  explicit FakeCluster(std::string token = "test-token", std::vector<k8s::OpsOption> options = {}) {
    options.insert(options.begin(), k8s::WithEnvironment(env));
    ops = k8s::NewOps(options);
    qvOperator = k8s::NewOperatorOps(options);
    K8sAPIServer::Options o;
    o.certFile = SharedPKI().serverCert;
    o.keyFile = SharedPKI().serverKey;
    o.token = std::move(token);
    std::string err;
    server = K8sAPIServer::Start(o, &err);
    if (!server) {
      ADD_FAILURE() << "fake API server: " << err;
      return;
    }
    dir.Write("kubeconfig", server->Kubeconfig(SharedPKI()));
    kubeconfig = dir.Join("kubeconfig");
    env->Set("KUBECONFIG", kubeconfig);
  }

  K8sAPIServer* operator->() { return server.get(); }

  std::unique_ptr<K8sAPIServer> server;
  testing::TempDir dir;
  std::string kubeconfig;
  EnvironmentPtr env = NewEnvironment();
  // Declared last: they (and their watches) end before the server does.
  std::shared_ptr<k8s::Ops> ops;
  std::shared_ptr<k8s::OperatorOps> qvOperator;
};

inline Object NodeObject(const std::string& name, const std::string& internalIP,
                         const nlohmann::json& labels = nlohmann::json::object(), const std::string& osImage = "") {
  return {
      {"apiVersion", "v1"},
      {"kind", "Node"},
      {"metadata", {{"name", name}, {"labels", labels}}},
      {"status",
       {{"addresses", {{{"type", "InternalIP"}, {"address", internalIP}}, {{"type", "Hostname"}, {"address", name}}}},
        {"nodeInfo", {{"osImage", osImage}}}}}};
}

inline Object PodObject(const std::string& ns, const std::string& name, const std::string& uid, const std::string& node,
                        const nlohmann::json& labels = nlohmann::json::object(),
                        const nlohmann::json& spec = nlohmann::json::object()) {
  Object s = spec;
  s["nodeName"] = node;
  if (!s.contains("containers")) s["containers"] = {{{"name", "main"}, {"image", "busybox"}}};
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"uid", uid}, {"labels", labels}}},
          {"spec", s}};
}

}  // namespace qv::fake
