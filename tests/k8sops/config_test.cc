// Kubeconfig and in-cluster configuration, and TLS verification against the
// fake API server.
#include "k8sops/config.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "fake_cluster.h"
#include "k8sops/client.h"
#include "testing/testing.h"

namespace qv::k8s {
namespace {

using fake::SharedPKI;

// Builds a kubeconfig with one context, one cluster and one user, so a test supplies just the
// parts it varies. The arguments are pasted in unchanged: each line needs its own four-space
// indentation and a final newline, or the YAML that follows it breaks. The text in ctxExtra lands
// inside the context entry, before the clusters list.
std::string KC(const std::string& cluster, const std::string& user, const std::string& ctxExtra = "") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: c\ncontexts:\n- name: c\n  context:\n    cluster: k\n"
         "    user: u\n" +
         ctxExtra + "clusters:\n- name: k\n  cluster:\n" + cluster + "users:\n- name: u\n  user:\n" + user;
}

TEST(Kubeconfig, ReadsClusterUserAndNamespace) {
  testing::TempDir d;
  // The kubeconfig names this file and sub/cert.pem by relative paths. They must resolve against
  // the directory the kubeconfig is in, since the test never changes its working directory.
  d.Write("ca.pem", "CA-PEM");
  d.Write("sub/cert.pem", "CERT");
  d.Write("sub/key.pem", "KEY");
  d.Write("kc", KC("    server: https://10.0.0.1:6443/\n    certificate-authority: ca.pem\n",
                   "    client-certificate: sub/cert.pem\n    client-key-data: " + Base64Encode("KEYDATA") +
                       "\n    token: abc\n",
                   "    namespace: qv\n"));
  auto r = LoadKubeconfig(d.Join("kc"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.server, "https://10.0.0.1:6443");
  EXPECT_EQ(r.value.caPEM, "CA-PEM");
  EXPECT_EQ(r.value.certPEM, "CERT");
  // The key came inline as base64 and the certificate from a file: the two forms may be mixed
  // within one user.
  EXPECT_EQ(r.value.keyPEM, "KEYDATA");
  EXPECT_EQ(r.value.token, "abc");
  EXPECT_EQ(r.value.nameSpace, "qv");
}

TEST(Kubeconfig, BadDocumentsGiveClearErrors) {
  // The want text is a fragment of the expected message, so paths and parser details around it may
  // change without breaking the case.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{{{ not yaml", "invalid kubeconfig"},
      {"- a\n- b\n", "not a kubeconfig document"},
      {"apiVersion: v1\n", "no current-context"},
      {KC("    server: http://10.0.0.1:8080\n", "    token: t\n"), "is not an https address"},
      {KC("    certificate-authority-data: '!!!'\n    server: https://h\n", "    token: t\n"),
       "invalid certificate-authority-data"},
      {KC("    server: https://h\n    certificate-authority: /nonexistent/ca\n", "    token: t\n"),
       "could not read certificate-authority"},
      {KC("    server: https://h\n", "    client-certificate-data: " + Base64Encode("C") + "\n"),
       "needs both a client certificate and its key"},
      {"current-context: x\ncontexts: 5\n", "context \"x\" not found"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    d.Write("kc", c.text);
    auto r = LoadKubeconfig(d.Join("kc"));
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_NE(r.err.message().find(c.want), std::string::npos) << r.err.message();
  }
  EXPECT_TRUE(LoadKubeconfig("/nonexistent/kubeconfig").err);
}

TEST(InCluster, ServiceAccountFilesAndEnvironment) {
  testing::TempDir d;
  d.Write("token", "tok\n");
  d.Write("ca.crt", "CA");
  d.Write("namespace", "kube-system");
  // The port and all three service account files are there, but without the host variable the
  // configuration must still fail.
  EXPECT_TRUE(InClusterConfig(*NewEnvironment({"KUBERNETES_SERVICE_PORT=443"}), d.path()).err);
  auto r =
      InClusterConfig(*NewEnvironment({"KUBERNETES_SERVICE_HOST=fd00::1", "KUBERNETES_SERVICE_PORT=443"}), d.path());
  ASSERT_FALSE(r.err) << r.err.message();
  // An IPv6 host has to be bracketed, or its last group could not be told from the port: fd00::1
  // with 443 gives [fd00::1]:443.
  EXPECT_EQ(r.value.server, "https://[fd00::1]:443");
  EXPECT_EQ(r.value.caPEM, "CA");
  // The configuration keeps the path of the token and not just its contents.
  EXPECT_EQ(r.value.tokenFile, d.Join("token"));
  EXPECT_EQ(r.value.nameSpace, "kube-system");
}

TEST(TLS, ServerCertificateIsAlwaysVerified) {
  fake::FakeCluster cluster;
  auto cfg = LoadKubeconfig(cluster.kubeconfig);
  ASSERT_FALSE(cfg.err);

  auto good = NewRestClient(cfg.value).value;
  auto r = good->Do("GET", "/api/v1/nodes");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.body["kind"], "NodeList");

  // Another authority's certificate does not vouch for this server.
  testing::TempDir other;
  // A second, unrelated authority: its CA is well-formed, so the failure below comes from the
  // trust decision and not from a broken file.
  auto otherPKI = fake::MakeTestPKI(other.path());
  ASSERT_EQ(otherPKI.error, "");
  RestConfig wrong = cfg.value;
  wrong.caPEM = testing::ReadFile(otherPKI.pki.caCert);
  auto bad = NewRestClient(wrong).value->Do("GET", "/api/v1/nodes");
  EXPECT_TRUE(bad.err);
  // Zero means that no HTTP status was received: the connection failed before the API could
  // answer.
  EXPECT_EQ(bad.code, 0);

  // Neither does the system store.
  RestConfig none = cfg.value;
  none.caPEM.clear();
  EXPECT_TRUE(NewRestClient(none).value->Do("GET", "/api/v1/nodes").err);

  // A wrong token is the API's 401 Status.
  RestConfig tok = cfg.value;
  tok.token = "wrong";
  auto unauth = NewRestClient(tok).value->Do("GET", "/api/v1/nodes");
  // The right CA is still in this copy, so TLS succeeds and the refusal is a real HTTP answer,
  // unlike the two cases above.
  EXPECT_EQ(unauth.code, 401);
  EXPECT_EQ(unauth.err.message(), "Unauthorized");
}

// The same configuration is used twice against one server, with and without the certificate pair,
// so the pair alone decides between success and failure.
TEST(TLS, ClientCertificateFromKubeconfig) {
  fake::K8sAPIServer::Options o;
  o.certFile = SharedPKI().serverCert;
  o.keyFile = SharedPKI().serverKey;
  o.clientCAFile = SharedPKI().caCert;
  auto server = fake::K8sAPIServer::Start(o);
  ASSERT_TRUE(server);
  testing::TempDir d;
  d.Write("kc", server->Kubeconfig(SharedPKI(), true));
  auto cfg = LoadKubeconfig(d.Join("kc"));
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  EXPECT_FALSE(NewRestClient(cfg.value).value->Do("GET", "/api/v1/nodes").err);
  // Certificate and key are cleared together because they are a pair; the loader itself refuses
  // one without the other.
  cfg.value.certPEM.clear();
  cfg.value.keyPEM.clear();
  EXPECT_TRUE(NewRestClient(cfg.value).value->Do("GET", "/api/v1/nodes").err);
}

}  // namespace
}  // namespace qv::k8s
