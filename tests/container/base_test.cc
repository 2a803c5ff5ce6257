// The handler vocabulary, config sorting, image reference parsing and the
// registry-auth value.
#include <gtest/gtest.h>

#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "container/auth.h"
#include "container/debug_dump.h"
#include "container/handler_base.h"
#include "container/image_ref.h"
#include "container/registries.h"
#include "container/selection.h"
#include "container/sockets.h"
#include "printers.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

// Checks the pieces that container handlers share, mostly through tables of inputs and exact
// results. Handler options are followed from the configuration they fill to the checks a handler
// later runs on them, and from a run directory to the socket path a constructor picks. Other tests
// cover the sorting of binds and environment entries, image references, registry credentials and
// default images. Where secrets can reach the log, a LogCapture is searched for both the masked
// text and the plain values. No test needs a running container runtime.
TEST(Vocabulary, TypesAndPoliciesAreValidOnlyAsSpelled) {
  for (const char* t : {"docker", "containerd", "cri"}) EXPECT_TRUE(Type(t).IsValid()) << t;
  for (const char* t : {"", "Docker", "rkt", "crio"}) EXPECT_FALSE(Type(t).IsValid()) << t;
  for (const char* p : {"Always", "IfNotPresent", "Never"}) EXPECT_TRUE(PullPolicy(p).IsValid()) << p;
  for (const char* p : {"", "always", "IfNotPresent "}) EXPECT_FALSE(PullPolicy(p).IsValid()) << p;
  // OneOf compares the exact spelling too, so the lower-case never below is not a member even
  // though PullNever is listed.
  EXPECT_TRUE(PullPolicy("Never").OneOf({PullAlways, PullNever}));
  EXPECT_FALSE(PullPolicy("never").OneOf({PullAlways, PullNever}));
  EXPECT_EQ(PullIfNotPresent.String(), "IfNotPresent");
}

TEST(Vocabulary, ErrorsAreFixedValues) {
  EXPECT_TRUE(ErrNoContainerHandler() == ErrNoContainerHandler());
  // A newly made error with the same words is a different error. Callers must compare with the
  // shared value, since repeated calls return one that equals itself.
  EXPECT_FALSE(ErrNoContainerHandler() == Error::New("could not initialize container handler"));
  EXPECT_EQ(ErrNoContainerHandler().message(), "could not initialize container handler");
  EXPECT_EQ(ErrCleanupAborted().message(), "cleanup aborted");
  EXPECT_EQ(ErrContainerNotFound().message(), "Container not found");
  EXPECT_EQ(ErrNoContainerID().message(), "Must provide container ID");
  EXPECT_EQ(ErrContainerdNotServing().message(), "containerd not serving");
  EXPECT_EQ(ErrNotImplemented().message(), "Not implemented");
}

TEST(HandlerOptions, SettingsGoToTheConfigurationAndChecksRunInOrderUntilOneFails) {
  // An option can do two jobs: fill a setting now and leave a check for the handler to run later.
  // Four options therefore give four checks, besides the socket and version stored in the
  // configuration.
  auto opts = ApplyHandlerOptions(
      {WithCriSocket("/run/x.sock"), WithQvVersion("2.6.1"), WithType("docker"), WithRunsContainerIDs({"abc"})});
  EXPECT_EQ(opts.criSocket, "/run/x.sock");
  EXPECT_EQ(opts.qvVersion, "2.6.1");
  EXPECT_EQ(opts.checks.size(), 4u);

  // A CRI handler given no socket is built unconnected.
  auto h = NewCriInstaller(HandlerOptions{});
  ASSERT_FALSE(h.err);
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  // The socket and version checks pass, then the type check fails because docker was requested
  // from a CRI handler. Its message is the result, and the container ID check after it must not
  // run.
  EXPECT_EQ(h.value->checkOptions(opts).message(), "Wrong container-handler type (requested docker got cri)");
  auto lines = logs.Text();
  auto socketAt = lines.find("> opt WithCriSocket(/run/x.sock) on *container.criInstaller");
  auto versionAt = lines.find("> opt WithQvVersion(2.6.1) on *container.criInstaller");
  auto typeAt = lines.find("> opt WithType(docker) on *container.criInstaller");
  ASSERT_NE(socketAt, std::string::npos) << lines;
  ASSERT_NE(versionAt, std::string::npos) << lines;
  ASSERT_NE(typeAt, std::string::npos) << lines;
  // The positions in the captured text show the order of the checks, which has to follow the order
  // in which the options were given.
  EXPECT_LT(socketAt, versionAt);
  EXPECT_LT(versionAt, typeAt);
  // No line for the fourth option proves that checking stopped at the failure.
  EXPECT_EQ(lines.find("WithRunsContainerIDs"), std::string::npos) << lines;

  // The own container is read through the runtime, which is not there.
  EXPECT_EQ(h.value->checkOptions(ApplyHandlerOptions({WithType("cri"), WithRunsContainerIDs({"abc"})})).message(),
            "CRI runtime not connected");
}

TEST(HostRunDirectory, SocketsBelowItFirstThenAtTheirOwnPaths) {
  testing::TempDir root;
  // Empty regular files are enough here, since LocateHostRunPath only chooses a path and the test
  // never connects to it.
  root.Write("docker.sock", "");
  root.Write("containerd/containerd.sock", "");
  root.Write("crio/crio.sock", "");
  const std::string r = root.path();
  struct Case {
    std::string hostPath, dir, want;
  } cases[] = {
      {"/var/run/docker.sock", r, r + "/docker.sock"},
      {"/run/docker.sock", r, r + "/docker.sock"},
      {"/run/containerd/containerd.sock", r, r + "/containerd/containerd.sock"},
      {"/var/run/crio/crio.sock", r, r + "/crio/crio.sock"},
      {"unix:///run/crio/crio.sock", r, "unix://" + r + "/crio/crio.sock"},
      // Not below the host's run directory: at its own path.
      {"/run/k3s/containerd/containerd.sock", r, "/run/k3s/containerd/containerd.sock"},
      {"unix:///run/k3s/containerd/containerd.sock", r, "unix:///run/k3s/containerd/containerd.sock"},
      // Not a path below /run or /var/run at all.
      {"/var/lib/docker.sock", r, "/var/lib/docker.sock"},
      {"/runtime/docker.sock", r, "/runtime/docker.sock"},
      {"/run", r, "/run"},
      // No host run directory mounted, or none to look in.
      {"/var/run/docker.sock", root.Join("missing"), "/var/run/docker.sock"},
      {"/var/run/docker.sock", "", "/var/run/docker.sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocateHostRunPath(c.hostPath, c.dir), c.want) << c.hostPath << " in " << c.dir;
  }
}

TEST(HostRunDirectory, EachRuntimeLooksBelowTheOptionsDirectory) {
  // Files, not sockets: each constructor stops at the path it chose.
  testing::TempDir root;
  root.Write("docker.sock", "");
  root.Write("containerd/containerd.sock", "");
  root.Write("crio/crio.sock", "");
  // The CRI socket is given as a host path and still has to be looked up below the run directory,
  // just as the Docker and containerd sockets are.
  auto opts = ApplyHandlerOptions({WithHostRunDir(root.path()), WithCriSocket("unix:///var/run/crio/crio.sock")});
  EXPECT_EQ(opts.hostRunDir, root.path());
  EXPECT_EQ(HandlerOptions{}.hostRunDir, "/host/run");
  // The error names the path that was tried, which makes the constructor's choice visible without
  // a live socket.
  EXPECT_EQ(newDockerInstaller(opts).err.message(), root.Join("docker.sock") + " not a socket-file");
  EXPECT_EQ(newContainerdInstaller(opts).err.message(), root.Join("containerd/containerd.sock") + " not a socket-file");
  EXPECT_EQ(NewCriInstaller(opts).err.message(), root.Join("crio/crio.sock") + " not a socket-file");
}

TEST(SortConfigElements, KeepsTheLaterOfTwoBindsOnOneDestinationAndSortsByDestination) {
  testing::LogCapture logs;
  SimpleContainerConfig c;
  // The destination is the second field, so the first two binds clash on /x. The later one wins
  // together with its ro mode, and /a then sorts before /x.
  c.Binds = {"/a:/x", "/b:/x:ro", "/c:/a"};
  // Entries clash by the name before the equals sign: B=3 replaces B=2. C has no value and is kept
  // as a name of its own.
  c.Env = {"B=2", "A=1", "B=3", "C"};
  SortConfigElementsIn(&c);
  EXPECT_EQ(c.Binds, (std::vector<std::string>{"/c:/a", "/b:/x:ro"}));
  EXPECT_EQ(c.Env, (std::vector<std::string>{"A=1", "B=3", "C"}));
  EXPECT_TRUE(logs.Contains("SortAndUniq detected duplicate entry -- replacing '/a:/x' with '/b:/x:ro'"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("replacing 'B=2' with 'B=3'")) << logs.Text();
}

TEST(SortConfigElements, DuplicateEnvironmentEntriesAreLoggedMasked) {
  testing::LogCapture logs;
  SimpleContainerConfig c;
  c.Env = {"REGISTRY_PASS=old-pw", "http_proxy=http://u:old-pxy@p:3128", "REGISTRY_PASS=new-pw",
           "http_proxy=http://u:new-pxy@p:3128"};
  SortConfigElementsIn(&c);
  EXPECT_EQ(c.Env, (std::vector<std::string>{"REGISTRY_PASS=new-pw", "http_proxy=http://u:new-pxy@p:3128"}));
  // The mask has one star per character, so both six-letter passwords look alike in the log. The
  // configuration itself must keep the real value, as checked above.
  EXPECT_TRUE(logs.Contains("replacing 'REGISTRY_PASS=******' with 'REGISTRY_PASS=******'")) << logs.Text();
  EXPECT_TRUE(
      logs.Contains("replacing 'http_proxy=http://xxxxx:xxxxx@p:3128' with 'http_proxy=http://xxxxx:xxxxx@p:3128'"))
      << logs.Text();
  // The masked lines alone would not rule out a second, unmasked message, so the whole capture is
  // searched for each plain value.
  for (const char* secret : {"old-pw", "new-pw", "old-pxy", "new-pxy"}) EXPECT_FALSE(logs.Contains(secret)) << secret;
}

TEST(SortConfigElements, ABindWithoutColonLeavesTheBindsButStillSortsTheEnvironment) {
  testing::LogCapture logs;
  SimpleContainerConfig c;
  // One malformed bind makes the whole list unsortable, and it must come back in its original
  // order with the bad entry still in it. The environment is handled separately and is still
  // sorted.
  c.Binds = {"/z:/z", "bogus", "/a:/a"};
  c.Env = {"Z=1", "A=2"};
  SortConfigElementsIn(&c);
  EXPECT_EQ(c.Binds, (std::vector<std::string>{"/z:/z", "bogus", "/a:/a"}));
  EXPECT_EQ(c.Env, (std::vector<std::string>{"A=2", "Z=1"}));
  EXPECT_TRUE(logs.Contains("level=error msg=\"Error sorting mounts  (skipped)\"")) << logs.Text();
  EXPECT_TRUE(logs.Contains("INTERNAL ERROR: Invalid mount detected: 'bogus'")) << logs.Text();
  SortConfigElementsIn(nullptr);  // nothing to sort
}

TEST(ImageRef, GroupsOfTheReferenceExpression) {
  const std::string hex(64, 'a');
  struct Case {
    std::string image;
    bool matched;
    std::string repo, name, digest, bare;
  } cases[] = {
      {"registry.example:5000/team/oci-monitor:2.6.0", true, "registry.example:5000/team", "oci-monitor", "", ""},
      {"quvenor/img@sha256:" + hex, true, "quvenor", "img", hex, ""},
      {"sha256:" + hex, true, "", "", "", hex},
      {"quvenor/img", false, "", "", "", ""},
      {"busybox:1", false, "", "", "", ""},
      {"a/b/c:latest", true, "a/b", "c", "", ""},
  };
  for (const auto& c : cases) {
    // A match needs a repository before the name and a tag or digest after it: quvenor/img lacks
    // the second and busybox:1 the first. The split is at the last slash, so a/b/c:latest gives
    // a/b and c. A reference that is only a digest fills bareDigest and leaves the other groups
    // empty, as does a failed match for all of them.
    auto m = MatchImageRef(c.image);
    EXPECT_EQ(m.matched, c.matched) << c.image;
    EXPECT_EQ(m.registryRepo, c.repo) << c.image;
    EXPECT_EQ(m.name, c.name) << c.image;
    EXPECT_EQ(m.digest, c.digest) << c.image;
    EXPECT_EQ(m.bareDigest, c.bare) << c.image;
  }
}

TEST(UserPasswd2Auth, EncodesTheCredentialsRecordURLSafe) {
  struct Case {
    const char* user;
    const char* pass;
    const char* want;
  } cases[] = {
      {"", "", ""},
      // {"username":"u"}
      {"u", "", "eyJ1c2VybmFtZSI6InUifQ=="},
      // standard base64 would have '/' and '+' where these have '_' and '-'
      {"qv", "???", "eyJ1c2VybmFtZSI6InF2IiwicGFzc3dvcmQiOiI_Pz8ifQ=="},
      {"qv", "~~~", "eyJ1c2VybmFtZSI6InF2IiwicGFzc3dvcmQiOiJ-fn4ifQ=="},
      {"", "pw", "eyJwYXNzd29yZCI6InB3In0="},
  };
  for (const auto& c : cases) {
    // Without user and password the result is an empty string, not an encoded empty record. An
    // empty field on its own is left out of the record, and the padding at the end is kept.
    auto a = userPasswd2Auth(c.user, c.pass);
    ASSERT_FALSE(a.err);
    EXPECT_EQ(a.value, c.want) << c.user << "/" << c.pass;
  }
}

// Each environment its own registries: two in one process do not mix.
TEST(DefaultImage, ComposedFromTheRegistrySettingOfItsEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::string imageName, defaultHost, partnerHost;
  } cases[] = {
      {{}, "qv-enterprise", "docker.io", "registry.connect.redhat.com"},
      {{"QV_DEFAULT_REGISTRY="}, "qv-enterprise", "docker.io", "registry.connect.redhat.com"},
      {{"QV_DEFAULT_REGISTRY=reg.example:5000", "QV_PARTNER_REGISTRY=partner.example"},
       "qv-custom",
       "reg.example:5000",
       "partner.example"},
  };
  for (const auto& c : cases) {
    // A variable that is set but empty counts as unset, so the second case yields the same hosts
    // as the first.
    Registries r = RegistriesFrom(*NewEnvironment(c.env));
    EXPECT_EQ(r.defaultHost, c.defaultHost);
    EXPECT_EQ(r.partnerHost, c.partnerHost);
    // The domain carries a leading dot, and a port in the registry setting stays part of it:
    // .reg.example:5000.
    EXPECT_EQ(r.DefaultDomain(), "." + c.defaultHost);
    EXPECT_EQ(DefaultQvImage(r, c.imageName), (std::vector<std::string>{c.defaultHost + "/quvenor", c.imageName}));
  }
  // Default-constructed registries and an omitted image name must agree with what an empty
  // environment gives.
  EXPECT_EQ(DefaultQvImage(Registries{}), (std::vector<std::string>{"docker.io/quvenor", "qv-enterprise"}));
}

// The "CONFIG:" and "> CONF:" dumps of a container: its environment holds
// proxy passwords and imported secrets that the anonymizer alone does not
// know, so each entry is masked as an environment entry is.
TEST(MaskedDump, EnvironmentEntriesAreMaskedAsEnvironmentEntries) {
  // The name has to be registered before the table runs. The case with two words relies on it to
  // have all nine characters masked, the space included.
  AddSecretEnvName("QV_DUMP_TEST_IMPORTED");
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"Env":["HTTPS_PROXY=http://user:secret@p:3128"]})", "{Env:[HTTPS_PROXY=http://xxxxx:xxxxx@p:3128]}"},
      {R"({"Env":["QV_HTTP_PROXY=u:pw@p:3128","PATH=/bin"]})", "{Env:[QV_HTTP_PROXY=xxxxx:xxxxx@p:3128 PATH=/bin]}"},
      {R"({"Env":["QV_DUMP_TEST_IMPORTED=two words"]})", "{Env:[QV_DUMP_TEST_IMPORTED=*********]}"},
      {R"({"Cmd":["-e","https_proxy=http://u:pw@p"]})", "{Cmd:[-e https_proxy=http://xxxxx:xxxxx@p]}"},
      {R"({"Env":[{"name":"HTTPS_PROXY","value":"http://u:pw@p"}]})",
       "{Env:[{name:HTTPS_PROXY value:http://xxxxx:xxxxx@p}]}"},
      // The anonymizer masks up to white space, the closing bracket too.
      {R"({"Env":["REGISTRY_PASS=s3cret"]})", "{Env:[REGISTRY_PASS=*******}"},
      {"not json REGISTRY_PASS=s3cret", "not json REGISTRY_PASS=******"},
  };
  // JSON is printed in Go's map and list form, without quotes or commas, and masked on the way.
  // Proxy entries lose only user and password, so the host stays readable. Text that does not
  // parse as JSON is kept as it is but still masked.
  for (const auto& c : cases) EXPECT_EQ(MaskedDump(c.json), c.want) << c.json;

  testing::LogCapture logs;
  // The dump is made at Trace level, so that level must be on or the capture would hold nothing to
  // check.
  log::SetLevel(log::Level::Trace);
  DumpJS(log::Level::Trace, "runtime config", R"({"process":{"env":["HTTPS_PROXY=http://user:secret@p:3128"]}})");
  log::SetLevel(log::Level::Info);
  EXPECT_FALSE(logs.Contains("secret")) << logs.Text();
  // Unlike MaskedDump, DumpJS keeps the JSON syntax. Finding the masked line also shows that the
  // dump was really written, which the missing secret alone would not prove.
  EXPECT_TRUE(logs.Contains(R"(>> runtime config {"process":{"env":["HTTPS_PROXY=http://xxxxx:xxxxx@p:3128"]}})"))
      << logs.Text();
}

}  // namespace
}  // namespace qv::container
