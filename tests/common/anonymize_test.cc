// Masking of secret values in logged text.
#include "common/anonymize.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Anon, SharedTableHas41PrefixesInOrder) {
  const auto& p = SecretPrefixes();
  ASSERT_EQ(p.size(), 41u);
  EXPECT_EQ(p.front(), "-acltoken");
  EXPECT_EQ(p[4], "-userpwd");
  EXPECT_EQ(p[35], "REGISTRY_CONFIG");
  EXPECT_EQ(p.back(), "VSPHERE_USER");
}

TEST(Anon, MasksValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AZURE_CLIENT_SECRET=abc", "AZURE_CLIENT_SECRET=***"},
      {"-acltoken=abc -x", "-acltoken=*** -x"},
      {"-acltoken abc -x", "-acltoken *** -x"},
      {"REGISTRY_PASS=\"s3cr\"", "REGISTRY_PASS=\"****\""},
      {"-userpwd=a:b,c", "-userpwd=*:*,*"},
      {"-acltokens=abc", "-acltokens=abc"},
      {"x AZURE_CLIENT_SECRET", "x AZURE_CLIENT_SECRET"},
      {"VAULT_TOKEN=a VAULT_TOKEN=bb", "VAULT_TOKEN=* VAULT_TOKEN=**"},
      {"{\"REGISTRY_PASS\": \"pw\"}", "{\"REGISTRY_PASS\": \"**\"}"},
      {"REGISTRY_PASS=p\xc3\xa9 next", "REGISTRY_PASS=*** next"},
      {"REGISTRY_PASS=a\xa0plain", "REGISTRY_PASS=*\xa0plain"},
      {"AWS_CMK= \t  key", "AWS_CMK= \t  ***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SharedAnon().Replace(c.in), c.out) << c.in;
}

TEST(Anon, EnvEntries) {
  AddSecretEnvName("QV_ANON_TEST_IMPORTED");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http_proxy=http://u:pw@p:3128", "http_proxy=http://xxxxx:xxxxx@p:3128"},
      {"HTTPS_PROXY=http://u:pw@p:3128", "HTTPS_PROXY=http://xxxxx:xxxxx@p:3128"},
      {"QV_HTTP_PROXY=u:pa/ss@p:3128", "QV_HTTP_PROXY=xxxxx:xxxxx@p:3128"},
      {"NO_PROXY=localhost,10.0.0.0/8", "NO_PROXY=localhost,10.0.0.0/8"},
      {"QV_ANON_TEST_IMPORTED=a b\nc", "QV_ANON_TEST_IMPORTED=*****"},
      {"REGISTRY_PASS=a b", "REGISTRY_PASS=***"},
      {"OPTS=-userpwd x y", "OPTS=-userpwd * y"},
      {"PATH=/bin", "PATH=/bin"},
      {"NOVALUE", "NOVALUE"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskEnvEntry(c.in), c.out) << c.in;
  EXPECT_FALSE(IsSecretEnvName("QV_ANON_TEST_IMPORTE"));
}

TEST(Anon, CommandLines) {
  AddSecretEnvName("QV_ANON_TEST_CMD_IMPORTED");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"qv-runc", "install", "-e", "HTTPS_PROXY=http://u:pw@p:3128"},
       "qv-runc install -e HTTPS_PROXY=http://xxxxx:xxxxx@p:3128"},
      {{"-e", "QV_HTTP_PROXY=u:pw@p"}, "-e QV_HTTP_PROXY=xxxxx:xxxxx@p"},
      {{"-e", "QV_ANON_TEST_CMD_IMPORTED=two words"}, "-e QV_ANON_TEST_CMD_IMPORTED=*********"},
      {{"-e", "REGISTRY_PASS=a b"}, "-e REGISTRY_PASS=***"},
      {{"-acltoken", "abc", "-x"}, "-acltoken *** -x"},
      {{"--mount=/host_proc/1/ns/mnt", "--", "ls"}, "--mount=/host_proc/1/ns/mnt -- ls"},
      {{"-e", "PATH=/bin", "a=b=c"}, "-e PATH=/bin a=b=c"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCommandLine(c.args), c.out) << c.out;
}

TEST(Anon, ReplaceBytesWorksInPlaceAndCopiesPrefixes) {
  std::vector<std::string> prefixes = {"K"};
  Anon a = NewAnonymizer(prefixes);
  prefixes[0] = "Z";
  std::string buf = "K=v Z=v";
  EXPECT_EQ(&a.ReplaceBytes(buf), &buf);
  EXPECT_EQ(buf, "K=* Z=v");
}

}  // namespace
}  // namespace qv
