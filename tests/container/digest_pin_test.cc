// The product image pinned by digest (QV_IMAGE=...@sha256:...): the
// reference reaches the runtime as given, each runtime's parser takes the
// digest as the object to fetch, and a pinned image already installed is
// not pulled again.
#include <gtest/gtest.h>

#include "container/docker.h"
#include "container/handler_base.h"
#include "container/image_ref.h"
#include "container/registry.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'c');
const std::string kPinned = "127.0.0.1:5000/qvtest/qv-enterprise@" + kDigest;

TEST(DigestPin, DockerPullEndpointGetsTheDigest) {
  struct Case {
    std::string ref, repo, object;
  } cases[] = {
      {kPinned, "127.0.0.1:5000/qvtest/qv-enterprise", kDigest},
      // A tag named with the digest: the digest is what is pulled.
      {"127.0.0.1:5000/qvtest/qv-enterprise:2.5.0@" + kDigest, "127.0.0.1:5000/qvtest/qv-enterprise", kDigest},
      {"quvenor/qv-enterprise@" + kDigest, "quvenor/qv-enterprise", kDigest},
      {"127.0.0.1:5000/qvtest/qv-enterprise:2.5.0", "127.0.0.1:5000/qvtest/qv-enterprise", "2.5.0"},
      {"127.0.0.1:5000/qvtest/qv-enterprise", "127.0.0.1:5000/qvtest/qv-enterprise", "latest"},
      {"busybox", "busybox", "latest"},
  };
  for (const auto& c : cases) {
    auto [repo, object] = SplitReference(c.ref);
    EXPECT_EQ(repo, c.repo) << c.ref;
    EXPECT_EQ(object, c.object) << c.ref;
  }
}

TEST(DigestPin, RegistryClientAsksForTheDigest) {
  auto r = registry::ParseReference(kPinned);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value.domain, "127.0.0.1:5000");
  EXPECT_EQ(r.value.path, "qvtest/qv-enterprise");
  EXPECT_EQ(r.value.tag, "");
  EXPECT_EQ(r.value.Object(), kDigest);
  // A digest of another length or algorithm is refused, not fetched as a tag.
  EXPECT_TRUE(registry::ParseReference("127.0.0.1:5000/qvtest/qv-enterprise@sha256:abc").err);
  EXPECT_TRUE(registry::ParseReference("127.0.0.1:5000/qvtest/qv-enterprise@sha512:" + std::string(128, 'c')).err);
}

// A runtime that records what it is asked; the registry and the local store
// both hold the pinned image.
class RecordingRuntime : public RuntimeOps {
 public:
  std::vector<std::string>* asked;
  std::string remoteDigest = kDigest;

  explicit RecordingRuntime(std::vector<std::string>* a) : asked(a) {}
  Type GetType() const override { return TypeDocker; }
  std::string TypeName() const override { return "*container.recordingRuntime"; }
  Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string&) override {
    return {nullptr, ErrNotImplemented()};
  }
  Result<std::vector<ImageInfo>> ListImages() override { return {{}, {}}; }
  Result<std::string> PullImage(const std::string& image, const std::string&, const std::string&) override {
    asked->push_back("pull " + image);
    return {kDigest, {}};
  }
  Error RunOnce(Writer&, const SimpleContainerConfig*) override { return {}; }
  Error deleteExistingContainer(const std::string&, bool) override { return {}; }
  Error deleteExistingImage(const std::string&) override { return {}; }
  Result<std::string> extractDockerRegistryAndRepository(const std::string& image) override {
    ImageRefMatch m = MatchImageRef(image);
    if (!m.matched) return {"", Error::Format("Got unparseable image URN {}", image)};
    return {m.registryRepo, {}};
  }
  Result<std::string> getImageDigest(const std::string& image) override {
    asked->push_back("local " + image);
    return {kDigest, {}};
  }
  Result<std::string> getRemoteImageDigest(const std::string& image, const std::string&, const std::string&) override {
    asked->push_back("remote " + image);
    return {remoteDigest, {}};
  }
};

TEST(DigestPin, PinnedImageGoesToTheRuntimeUnchanged) {
  std::vector<std::string> asked;
  Base h(std::make_unique<RecordingRuntime>(&asked));
  h.SetEnvironment(NewEnvironment({"QV_IMAGE=" + kPinned}));
  testing::LogCapture cap;
  const std::string image =
      h.ComposeQvEnterpriseImageURN("registry.example.com/quvenor/qv-oci-mon:2.5.0-g4f2a34c", "2.5.0", "QV_IMAGE");
  EXPECT_EQ(image, kPinned);

  // Installed at that digest: "Always" asks the registry and skips the pull.
  auto same = h.PullAccordingToPolicy(image, kDigest, PullAlways, false);
  ASSERT_FALSE(same.err) << same.err;
  EXPECT_EQ(same.value, kDigest);
  EXPECT_EQ(asked, (std::vector<std::string>{"remote " + kPinned}));
  EXPECT_TRUE(cap.Contains("Remote Quvenor image digest identical to current image's digest (pull skipped)"));

  // Installed at another build: the pinned reference is pulled as given.
  asked.clear();
  auto other = h.PullAccordingToPolicy(image, "sha256:" + std::string(64, 'd'), PullAlways, false);
  ASSERT_FALSE(other.err) << other.err;
  EXPECT_EQ(asked, (std::vector<std::string>{"remote " + kPinned, "pull " + kPinned}));

  // "IfNotPresent" finds the pinned image in the local store.
  asked.clear();
  auto local = h.PullAccordingToPolicy(image, "", PullIfNotPresent, false);
  ASSERT_FALSE(local.err) << local.err;
  EXPECT_EQ(asked, (std::vector<std::string>{"local " + kPinned}));
}

TEST(DigestPin, MonitorPinnedByDigestKeepsItsRegistryForTheProduct) {
  // The monitor's own image pinned by digest (a kustomize `digest:`): the
  // product comes from the same registry and repository, at the version.
  std::vector<std::string> asked;
  Base h(std::make_unique<RecordingRuntime>(&asked));
  testing::LogCapture cap;
  EXPECT_EQ(h.ComposeQvEnterpriseImageURN("registry.example.com/team/qv-oci-mon@" + kDigest, "2.5.0", "QV_IMAGE"),
            "registry.example.com/team/qv-enterprise:2.5.0");
}

}  // namespace
}  // namespace qv::container
