// Docker configurations, pull secrets and the registry credential search.
#include "utils/secrets.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/gofmt.h"
#include "fake_cluster.h"
#include "testing/testing.h"

namespace qv::utils {
namespace {

using fake::FakeCluster;

// A single document mixes usable and unusable entries, because one bad entry must not fail the
// whole parse: the error stays unset and two of the six registries survive. The entry with just an
// email is dropped as well, since it gives neither a username and password nor an auth value.
TEST(ParseDockerSecrets, FormsAndEntries) {
  // The capture has to exist before the parse, as the checks below read what was logged during
  // that call.
  testing::LogCapture logs;
  std::string current = R"({"auths": {
      "https://index.docker.io/v1/": {"username": "u1", "password": "p1"},
      "quay.io": {"auth": ")" +
                        Base64Encode("u2:p:2") + R"("},
      "short.io": {"auth": ")" +
                        Base64Encode("ab") + R"("},
      "nocolon.io": {"auth": ")" +
                        Base64Encode("userpass") + R"("},
      "bad.io": {"auth": "%%%%"},
      "empty.io": {"email": "a@b"}}})";
  auto r = ParseDockerSecrets(current);
  ASSERT_FALSE(r.err) << r.err.message();
  // The auth text is split at its first colon, so "u2:p:2" gives user "u2" and password "p:2".
  // Splitting at the last colon would break passwords that contain one.
  DockerCredentials want = {{"https://index.docker.io/v1/", {"u1", "p1"}}, {"quay.io", {"u2", "p:2"}}};
  EXPECT_EQ(r.value, want);
  // "ab" is valid base64 input once encoded, yet a two-byte result is reported with the same
  // decode message as the malformed "%%%%". "userpass" gets past decoding and fails later, for
  // want of a colon, hence the different wording.
  EXPECT_TRUE(logs.Contains("Could not decode Docker auth for short.io (<redacted>)"));
  EXPECT_TRUE(logs.Contains("Could not decode Docker auth for bad.io (<redacted>)"));
  EXPECT_TRUE(logs.Contains("Could not parse Docker auth for nocolon.io (<redacted>)"));
  // Log text must hold neither the encoded nor the decoded credential, so both forms are checked.
  EXPECT_FALSE(logs.Contains(Base64Encode("userpass")));
  EXPECT_FALSE(logs.Contains("userpass"));

  // The legacy form parses the same.
  std::string legacy = R"({"quay.io": {"auth": ")" + Base64Encode("u2:p:2") + R"(", "email": "x@y"}})";
  auto l = ParseDockerSecrets(legacy);
  ASSERT_FALSE(l.err);
  EXPECT_EQ(l.value, (DockerCredentials{{"quay.io", {"u2", "p:2"}}}));
}

TEST(ParseDockerSecrets, BadInput) {
  // Several of these are valid JSON of the wrong shape, such as an array, a string, a numeric
  // username or a list under "auths". They share one error prefix with malformed text, and an
  // empty object counts as an error too.
  for (std::string bad : {"", "not json", "[]", "{}", R"({"r": {"username": 5}})", "\"str\"", R"({"auths": [1]})"}) {
    auto r = ParseDockerSecrets(bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_TRUE(HasPrefix(r.err.message(), "Could not unmarshal input: ")) << r.err.message();
    EXPECT_TRUE(r.value.empty());
  }
  // An empty current form reads as a legacy entry named "auths" with nothing usable.
  auto empty = ParseDockerSecrets(R"({"auths": {}})");
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
}

// Builds a Secret manifest for the fake cluster. Values in data must already be base64, as
// Kubernetes stores them, so callers encode them first.
nlohmann::json Secret(const std::string& ns, const std::string& name, const std::string& type,
                      const nlohmann::json& data) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"type", type},
          {"data", data}};
}

TEST(GetSecret, DockerKindsOnly) {
  FakeCluster c;
  c->Create(Secret("ns", "cfg", "kubernetes.io/dockercfg", {{".dockercfg", Base64Encode("{\"r\":{}}")}}));
  c->Create(Secret("ns", "json", "kubernetes.io/dockerconfigjson", {{".dockerconfigjson", Base64Encode("{}")}}));
  // This secret has a supported type but lacks the key that goes with it. The read then succeeds
  // with an empty string, so a caller cannot take a missing error as proof of content.
  c->Create(Secret("ns", "nokey", "kubernetes.io/dockerconfigjson", nlohmann::json::object()));
  c->Create(Secret("ns", "opaque", "Opaque", {{"x", "eA=="}}));
  EXPECT_EQ(GetSecret(*c.ops, "cfg", "ns").value, "{\"r\":{}}");
  EXPECT_EQ(GetSecret(*c.ops, "json", "ns").value, "{}");
  auto nokey = GetSecret(*c.ops, "nokey", "ns");
  EXPECT_FALSE(nokey.err);
  EXPECT_EQ(nokey.value, "");
  // The type is checked even though the secret exists and holds data. A lookup that finds nothing
  // gives the cluster's not-found text instead.
  EXPECT_EQ(GetSecret(*c.ops, "opaque", "ns").err.message(), "unsupported secret type: \"Opaque\"");
  EXPECT_EQ(GetSecret(*c.ops, "missing", "ns").err.message(), "secrets \"missing\" not found");
}

TEST(FilterValidSecrets, KeepsReadableInOrder) {
  FakeCluster c;
  // The data "e30=" is base64 for "{}". An empty namespace argument below finds these secrets,
  // which shows that it falls back to "default".
  c->Create(Secret("default", "a", "kubernetes.io/dockerconfigjson", {{".dockerconfigjson", "e30="}}));
  c->Create(Secret("default", "c", "kubernetes.io/dockercfg", {{".dockercfg", "e30="}}));
  // "b" was not created, so it is dropped without an error and the remaining names keep their
  // input order.
  EXPECT_EQ(FilterValidSecrets(*c.ops, {"a", "b", "c"}, ""), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(FilterValidSecrets(*c.ops, {}, "default").empty());
  EXPECT_TRUE(FilterValidSecrets(*c.ops, {"a"}, "other").empty());
}

TEST(ScanConfig, ConfigSecretAndRegistryWord) {
  testing::LogCapture logs;
  // Debug level widens what is captured, so the password check at the end covers debug lines as
  // well.
  log::SetLevel(log::Level::Debug);
  FakeCluster c;
  std::string cfg = R"({"auths": {"registry.quvenor.example": {"username": "qu", "password": "s3cr3t-pw"}}})";
  c->Create(
      Secret("kube-system", "regcred", "kubernetes.io/dockerconfigjson", {{".dockerconfigjson", Base64Encode(cfg)}}));
  c->Create(Secret("monns", "regcred", "kubernetes.io/dockerconfigjson",
                   {{".dockerconfigjson", Base64Encode(R"({"other.io": {"username": "o", "password": "x"}})")}}));

  // The configuration text wins; the secret is not read.
  size_t before = c->Requests().size();
  auto a = ScanConfigForDockerAuth(c.ops.get(), "quvenor/qv-enterprise:2.6.1", cfg, "kube-system/regcred", "");
  EXPECT_EQ(a.user, "qu");
  EXPECT_EQ(a.password, "s3cr3t-pw");
  EXPECT_EQ(c->Requests().size(), before);
  // The word taken from the image is "quvenor", the part before the slash. It matches because the
  // registry host contains it; equality is not required.
  EXPECT_TRUE(logs.Contains("Matched 'quvenor' with 'registry.quvenor.example' image registry - user 'qu'"));

  auto b = ScanConfigForDockerAuth(c.ops.get(), "quvenor/qv-enterprise:2.6.1", "", "kube-system/regcred", "");
  EXPECT_EQ(b.user, "qu");
  EXPECT_TRUE(logs.Contains("Retrieved kube-system/regcred secret"));
  // A bare name is read in the pod's namespace; its registry does not match.
  auto d = ScanConfigForDockerAuth(c.ops.get(), "quvenor/qv-enterprise:2.6.1", "", "regcred", "monns");
  // Finding no matching registry is not an error: the result has an empty user, and callers must
  // test for that separately.
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.user, "");
  EXPECT_TRUE(logs.Contains("> Not matched 'other.io' and 'quvenor'"));
  // ... or in "default", where there is none.
  auto e = ScanConfigForDockerAuth(c.ops.get(), "quvenor/qv-enterprise:2.6.1", "", "regcred", "");
  EXPECT_EQ(e.err.message(), "secrets \"regcred\" not found");
  EXPECT_TRUE(logs.Contains("Failed retrieving default/regcred"));
  // A registry host first is the registry word.
  auto f = ScanConfigForDockerAuth(c.ops.get(), "other.io/qv:1", "", "regcred", "monns");
  // This reads the same secret that failed to match above. Here the image yields "other.io", which
  // is the registry key itself.
  EXPECT_EQ(f.user, "o");
  auto g = ScanConfigForDockerAuth(c.ops.get(), "img", "not json", "", "");
  EXPECT_TRUE(HasPrefix(g.err.message(), "Error parsing Docker/dockerconfigjson secret: Could not unmarshal input"));
  // One capture spans all the calls above, so this check belongs after them.
  EXPECT_FALSE(logs.Contains("s3cr3t-pw"));
  // With no image the fallback registry is returned with a leading dot, while an image without a
  // slash is returned whole and the fallback is ignored.
  EXPECT_EQ(RegistryWord("", "docker.io"), ".docker.io");
  EXPECT_EQ(RegistryWord("busybox", "docker.io"), "busybox");
}

// Without a cluster client the configuration text still serves; a named
// secret fails with the fixed error, logged like any failed read.
TEST(ScanConfig, WithoutClusterClient) {
  testing::LogCapture logs;
  std::string cfg = R"({"auths": {"registry.quvenor.example": {"username": "qu", "password": "pw"}}})";
  // The secret name is passed here too, so success shows that the text is used before the null
  // client matters.
  auto a = ScanConfigForDockerAuth(nullptr, "registry.quvenor.example/qv:1", cfg, "kube-system/regcred", "");
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.user, "qu");
  auto b = ScanConfigForDockerAuth(nullptr, "registry.quvenor.example/qv:1", "", "kube-system/regcred", "");
  // The error is compared as a value, so it must come back still equal to the fixed one.
  EXPECT_EQ(b.err, ErrNoKubernetesOps());
  EXPECT_TRUE(logs.Contains("Failed retrieving kube-system/regcred"));
}

}  // namespace
}  // namespace qv::utils
