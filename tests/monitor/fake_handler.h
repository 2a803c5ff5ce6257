// A container handler for the install stages' unit tests: it answers as the
// test sets it up and records what a stage asked of the runtime, so that a
// stage's fault shows without a runtime.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "container/handler.h"

namespace qv::monitor {

class FakeHandler : public container::Handler {
 public:
  struct PullCall {
    std::string image;
    std::string currentDigest;
    container::PullPolicy policy;
    bool skipDigestCheck = false;
  };

  // The answers.
  Result<std::string> pullAnswer{"sha256:" + std::string(64, 'a'), {}};
  Error runOnceAnswer;
  // What the stages asked.
  std::vector<PullCall> pulls;
  std::vector<container::SimpleContainerConfig> runs;

  Result<std::string> PullAccordingToPolicy(const std::string& image, const std::string& currentDigest,
                                            const container::PullPolicy& policy, bool skipDigestCheck) override {
    pulls.push_back({image, currentDigest, policy, skipDigestCheck});
    return pullAnswer;
  }
  Error RunOnce(Writer&, const container::SimpleContainerConfig* config) override {
    runs.push_back(*config);
    return runOnceAnswer;
  }

  // Not used by the stages under test.
  Error Cleanup(const std::string&, const std::string&, const container::PullPolicy&) override { return {}; }
  std::string ComposeQvEnterpriseImageURN(const std::string& ownImage, const std::string&,
                                          const std::string&) override {
    return ownImage;
  }
  void ExpandImageURL(std::string&) override {}
  Result<std::unique_ptr<container::SimpleContainerConfig>> ExtractConfig(const std::string&) override {
    return {nullptr, container::ErrNotImplemented()};
  }
  container::Type GetType() const override { return "docker"; }
  Result<std::vector<container::ImageInfo>> ListImages() override { return {{}, container::ErrNotImplemented()}; }
  Result<std::string> PullImage(const std::string&, const std::string&, const std::string&) override {
    return {"", container::ErrNotImplemented()};
  }
  void SetCleanupRemovesImage(bool) override {}
  void SortConfigElements(container::SimpleContainerConfig*) override {}
};

}  // namespace qv::monitor
