// The containerd handler's pure pieces: spec reading and building, progress
// lines, references and registry challenges.
#include "container/ctd/containerd.h"

#include <gtest/gtest.h>

#include "common/gofmt.h"
#include "container/ctd/containerd_api.h"
#include "container/ctd/containerd_progress.h"
#include "container/registry.h"
#include "hung_grpc.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

using nlohmann::json;

// A mount counts as a bind by its type or, when the type is missing, by its options: the /c entry
// has no type but carries rbind and is kept, while /proc is dropped. Of the options only ro and
// sharing survive, with rshared written as shared; rprivate and nosuid leave no trace.
TEST(ContainerdSpec, FormatMountsKeepsBindsWithReadOnlyAndShared) {
  json spec = json::parse(R"({"mounts":[
    {"destination":"/proc","type":"proc","source":"proc"},
    {"destination":"/b","type":"bind","source":"/a","options":["rbind","rprivate"]},
    {"destination":"/d","source":"/c","options":["rbind","ro","rshared"]},
    {"destination":"/f","type":"bind","source":"/e","options":["shared","nosuid"]}]})");
  EXPECT_EQ(ctd::formatMounts(spec), (std::vector<std::string>{"/a:/b", "/c:/d:ro,shared", "/e:/f:shared"}));
}

// The opposite direction to formatMounts: "source:destination[:options]" strings become mount
// objects for the runtime spec.
TEST(ContainerdSpec, BindsToContainerdMount) {
  testing::LogCapture logs;
  json m = ctd::bindsToContainerdMount({"/a:/b", "/a:/b:ro,rshared", "nocolon", "/x:/y:ro:z"});
  // Four binds go in and three mounts come out. The malformed one is logged and skipped without
  // failing the rest, so later entries move up an index.
  ASSERT_EQ(m.size(), 3u);
  // rprivate is filled in only for a bind that has no options of its own; the two binds below that
  // state options do not get it.
  EXPECT_EQ(m[0]["options"], json({"rbind", "rprivate"}));
  EXPECT_EQ(m[0]["source"], "/a");
  EXPECT_EQ(m[0]["destination"], "/b");
  EXPECT_EQ(m[0]["type"], "bind");
  EXPECT_EQ(m[1]["options"], json({"rbind", "ro", "rshared"}));
  // The fourth field, "z", is ignored, and the options in the third field still apply.
  EXPECT_EQ(m[2]["options"], json({"rbind", "ro"}));
  EXPECT_TRUE(logs.Contains("Invalid mount nocolon - skipped!"));
}

TEST(ContainerdSpec, CgroupFormatAndOverride) {
  const std::string id(64, 'a');
  // A path ending in the container's ID has that ID replaced by %s, so another container can be
  // put beside it. Where the ID is absent, "-%s" is appended instead, which still yields a
  // distinct path per container.
  EXPECT_EQ(ctd::CgroupFormatOf("/kubepods/besteffort/podX/" + id, id), "/kubepods/besteffort/podX/%s");
  EXPECT_EQ(ctd::CgroupFormatOf("system.slice:cri-containerd:x", id), "system.slice:cri-containerd:x-%s");

  SimpleContainerConfig cfg;
  cfg.CgroupFormat = "/kubepods/besteffort/podX/%s";
  cfg.Args = {"/run.sh"};
  cfg.Env = {"PATH=/x", "A=1"};
  testing::LogCapture logs;
  // The braces hold the defaults that cfg is laid over: cfg's Args replace /bin/sh, while /w stays
  // because cfg sets no directory. The %s of CgroupFormat is filled with the container name given
  // last.
  json spec = ctd::BuildSpec({{"PATH=/bin", "B=2"}, {}, {"/bin/sh"}, "/w", "", ""}, cfg, "qv-oci-installer");
  EXPECT_EQ(spec["linux"]["cgroupsPath"], "/kubepods/besteffort/podX/qv-oci-installer");
  EXPECT_TRUE(logs.Contains(
      "Overriding cgroupsPath from /k8s.io/qv-oci-installer to /kubepods/besteffort/podX/qv-oci-installer"));
  EXPECT_EQ(spec["process"]["args"], json({"/run.sh"}));
  // An override takes the place of the variable with the same name, so PATH=/x stays first; B=2 is
  // kept and the new A=1 goes to the end.
  EXPECT_EQ(spec["process"]["env"], json({"PATH=/x", "B=2", "A=1"}));
  EXPECT_EQ(spec["process"]["cwd"], "/w");
  // The list is present but empty, so the spec asks for no path to be hidden in the container.
  EXPECT_EQ(spec["linux"]["maskedPaths"], json::array());
}

// The cpus string is read as a number of CPUs when it is one, here 1.5. Otherwise quota over
// period decides: 50000 / 100000 = 0.5. A CPU list such as "0-3" is no count and leaves 0, as do
// absent resources.
TEST(ContainerdSpec, ResourceLimits) {
  struct Case {
    const char* spec;
    float cpus;
    int64_t shares, mem, swap;
  } cases[] = {
      {R"({"linux":{"resources":{"cpu":{"cpus":"1.5","shares":512},"memory":{"limit":100,"swap":200}}}})", 1.5f, 512,
       100, 200},
      {R"({"linux":{"resources":{"cpu":{"quota":50000,"period":100000}}}})", 0.5f, 0, 0, 0},
      {R"({"linux":{"resources":{"cpu":{"cpus":"0-3"}}}})", 0, 0, 0, 0},
      {R"({"linux":{}})", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh config for each case, so that a limit copied by one case cannot pass for the result
    // of the next.
    SimpleContainerConfig cfg;
    ctd::copyResourceLimits(json::parse(c.spec), cfg);
    EXPECT_FLOAT_EQ(cfg.Limits.Cpus, c.cpus) << c.spec;
    EXPECT_EQ(cfg.Limits.CPUShares, c.shares) << c.spec;
    EXPECT_EQ(cfg.Limits.Memory, c.mem) << c.spec;
    EXPECT_EQ(cfg.Limits.MemorySwap, c.swap) << c.spec;
  }
}

TEST(ContainerdSpec, CriMetadataNetworkMode) {
  SimpleContainerConfig cfg;
  // Starts as true so that the first document proves the flag is cleared, not just left alone. In
  // CRI, network 0 is the pod's own namespace and 2 is the node's.
  cfg.IsHostNetworkMode = true;
  ASSERT_FALSE(ctd::extractCriMetadata(
      R"({"Version":"v1","Metadata":{"Config":{"linux":{"security_context":{"namespace_options":{"network":0}}}}}})",
      cfg));
  EXPECT_FALSE(cfg.IsHostNetworkMode);
  ASSERT_FALSE(ctd::extractCriMetadata(
      R"({"Version":"v1","Metadata":{"Config":{"linux":{"security_context":{"namespace_options":{"network":2}}}}}})",
      cfg));
  EXPECT_TRUE(cfg.IsHostNetworkMode);
  EXPECT_TRUE(ctd::extractCriMetadata("not json", cfg));
}

TEST(ContainerdProgress, LineInStartOrderAndUnknownTotal) {
  std::string a = "layer-sha256:ab12", b = "layer-sha256:cd34", c = "layer-sha256:ef56";
  // With nothing to show there is no line at all, not an empty pair of brackets.
  EXPECT_EQ(FormatProgress({}), "");
  // The fields are reference, bytes done, total and start. The entry started at 10 is printed
  // before the one started at 20 although it is passed second, and 5 of 20 bytes gives 25.0%.
  EXPECT_EQ(FormatProgress({{b, 0, 8, 20}, {a, 5, 20, 10}}), "[ab12:5/20=25.0%,cd34:0/8=0.0%]\n");
  // A total not known yet prints 0.0%, not a division by zero.
  EXPECT_EQ(FormatProgress({{c, 7, 0, 1}}), "[ef56:7/0=0.0%]\n");
}

TEST(ContainerdProgress, AListingThatNeverAnswersFailsInTime) {
  struct hungContent : ctdapi::content::Content::Service {
    grpc::Status ListStatuses(grpc::ServerContext* ctx, const ctdapi::content::ListStatusesRequest*,
                              ctdapi::content::ListStatusesResponse*) override {
      return hung::NeverAnswer(ctx);
    }
  } svc;
  testing::TempDir d;
  // svc is declared before the server and so destroyed after it; a gRPC service has to outlive the
  // server it is registered with.
  hung::GrpcServer server(d.Join("ctd.sock"), svc);
  ASSERT_TRUE(server.ok());
  auto cli = DialContainerd(d.Join("ctd.sock"));
  // The tracker gets a bare pointer, so cli must stay alive as long as pt is used. The 300 ms
  // bound replaces the default to keep the test short.
  ProgressTracker pt(cli.get(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  std::string line = pt.status();
  // The limit is far above the 300 ms bound, so a slow machine does not fail the test but a call
  // without a deadline does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // status() has no separate error result: a failed listing comes back as the progress line
  // itself.
  EXPECT_TRUE(HasPrefix(line, "ERROR: ")) << line;
}

// A daemon that answers its version but then takes a call and never answers:
// the call fails at the handler's call bound, not never.
TEST(ContainerdHandler, ADaemonThatNeverAnswersACallFailsItInTime) {
  struct serving : ctdapi::version::Version::Service {
    grpc::Status Version(grpc::ServerContext*, const google::protobuf::Empty*,
                         ctdapi::version::VersionResponse* resp) override {
      resp->set_version("1.6.20");
      return grpc::Status::OK;
    }
  } version;
  struct hungContainers : ctdapi::containers::Containers::Service {
    grpc::Status Get(grpc::ServerContext* ctx, const ctdapi::containers::GetContainerRequest*,
                     ctdapi::containers::GetContainerResponse*) override {
      return hung::NeverAnswer(ctx);
    }
  } containers;
  testing::TempDir d;
  hung::GrpcServer server(d.Join("ctd.sock"), {&version, &containers});
  ASSERT_TRUE(server.ok());
  // Creating the handler has to succeed here, which is why the version service answers; only the
  // later container lookup may run into the bound.
  auto h = NewContainerdInstallerAt(d.Join("ctd.sock"), {WithRuntimeCallTimeout(std::chrono::milliseconds(300))});
  ASSERT_FALSE(h.err) << h.err.message();
  auto start = std::chrono::steady_clock::now();
  auto cfg = h.value->ExtractConfig("qv-oci-mon");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(cfg.err);
  EXPECT_EQ(cfg.err.message(), "could not load container qv-oci-mon: Deadline Exceeded");
}

// The first component is a registry only if it looks like a host, as with a port or the name
// localhost; otherwise docker.io is assumed. A bare name also gains library/, and a missing tag
// becomes latest.
TEST(Registry, ParseReference) {
  struct Case {
    const char* in;
    const char *domain, *path, *tag, *digest;
  } cases[] = {
      {"busybox", "docker.io", "library/busybox", "latest", ""},
      {"quvenor/img:1", "docker.io", "quvenor/img", "1", ""},
      {"127.0.0.1:5000/test/tiny:1", "127.0.0.1:5000", "test/tiny", "1", ""},
      {"localhost/img", "localhost", "img", "latest", ""},
  };
  for (const auto& c : cases) {
    auto r = registry::ParseReference(c.in);
    ASSERT_FALSE(r.err) << c.in;
    EXPECT_EQ(r.value.domain, c.domain) << c.in;
    EXPECT_EQ(r.value.path, c.path) << c.in;
    EXPECT_EQ(r.value.tag, c.tag) << c.in;
    EXPECT_EQ(r.value.digest, c.digest) << c.in;
  }
  std::string dg = "sha256:" + std::string(64, 'f');
  auto r = registry::ParseReference("registry.example/a/b:2@" + dg);
  ASSERT_FALSE(r.err);
  // With both a tag and a digest, the digest names the object to fetch, while the tag is still
  // kept.
  EXPECT_EQ(r.value.Object(), dg);
  EXPECT_EQ(r.value.tag, "2");
  // Refused are an upper-case letter in the path and, below, a digest with fewer than the 64 hex
  // digits of SHA-256.
  EXPECT_TRUE(registry::ParseReference("x/Upper:1").err);
  EXPECT_TRUE(registry::ParseReference("a/b@sha256:12").err);
}

TEST(Registry, Challenges) {
  auto c = registry::ParseChallenges(
      R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull")");
  ASSERT_EQ(c.size(), 1u);
  // Schemes are compared in lower case, so the parser folds "Bearer" to "bearer". Parameter values
  // lose their quotes but keep the colons and slashes inside them.
  EXPECT_EQ(c[0].scheme, "bearer");
  EXPECT_EQ(c[0].params["realm"], "https://auth.example/token");
  EXPECT_EQ(c[0].params["service"], "registry.example");
  EXPECT_EQ(c[0].params["scope"], "repository:a/b:pull");
  c = registry::ParseChallenges(R"(Basic realm="qvlab")");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].scheme, "basic");
  EXPECT_EQ(c[0].params["realm"], "qvlab");
}

TEST(Registry, Digest) {
  EXPECT_EQ(registry::SHA256Digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qv::container
