// The state and operations that every container handler shares (options,
// the pull decision, image naming, clean-up, config sorting) and the small
// interface behind which each runtime supplies what differs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "container/handler.h"

namespace qv::container {

// Credentials for a registry, as found by the credential search.
struct [[nodiscard]] RegistryAuth {
  std::string user;
  std::string password;
  Error err;
};

// What differs per runtime. The runtime handlers (dockerInstaller,
// containerdInstaller, criInstaller) implement it; the shared base holds one
// and reaches the runtime only through it.
class RuntimeOps {
 public:
  virtual ~RuntimeOps() = default;

  virtual Type GetType() const = 0;
  // The runtime handler's record name, for the options' debug lines (Go's %T).
  virtual std::string TypeName() const = 0;
  // Only containerd rewrites references into its canonical form.
  virtual void ExpandImageURL(std::string& imageRef) {}
  virtual Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string& containerID) = 0;
  virtual Result<std::vector<ImageInfo>> ListImages() = 0;
  virtual Result<std::string> PullImage(const std::string& image, const std::string& user,
                                        const std::string& password) = 0;
  virtual Error RunOnce(Writer& out, const SimpleContainerConfig* config) = 0;
  virtual Error deleteExistingContainer(const std::string& name, bool force) = 0;
  virtual Error deleteExistingImage(const std::string& image) = 0;
  virtual Result<std::string> extractDockerRegistryAndRepository(const std::string& image) = 0;
  virtual Result<std::string> getImageDigest(const std::string& image) = 0;
  virtual Result<std::string> getRemoteImageDigest(const std::string& image, const std::string& user,
                                                   const std::string& password) = 0;

  // The monitor's environment, set by the base with its own.
  void SetEnvironment(EnvironmentPtr env) { env_ = std::move(env); }
  // Where a runtime that reports a pull's bytes counts them, set by the base.
  void SetMetrics(metrics::RegistryPtr metrics) { metrics_ = std::move(metrics); }

 protected:
  EnvironmentPtr env_ = NewEnvironment();
  metrics::RegistryPtr metrics_ = metrics::NewRegistry();
};

// The shared base: the Handler of every runtime. Its lower-case operations
// are the package's own (options, tests).
class Base final : public Handler {
 public:
  explicit Base(std::unique_ptr<RuntimeOps> runtime) : rt_(std::move(runtime)) {}

  Error Cleanup(const std::string& image, const std::string& containerName, const PullPolicy& policy) override;
  std::string ComposeQvEnterpriseImageURN(const std::string& ownImage, const std::string& version,
                                          const std::string& envName) override;
  void ExpandImageURL(std::string& imageRef) override { rt_->ExpandImageURL(imageRef); }
  Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string& containerID) override {
    return rt_->ExtractConfig(containerID);
  }
  Type GetType() const override { return rt_->GetType(); }
  Result<std::vector<ImageInfo>> ListImages() override { return rt_->ListImages(); }
  Result<std::string> PullAccordingToPolicy(const std::string& image, const std::string& currentDigest,
                                            const PullPolicy& policy, bool skipDigestCheck) override;
  // The runtime's pull, timed and counted in the metrics.
  Result<std::string> PullImage(const std::string& image, const std::string& user,
                                const std::string& password) override;
  Error RunOnce(Writer& out, const SimpleContainerConfig* config) override { return rt_->RunOnce(out, config); }
  void SetCleanupRemovesImage(bool flag) override { doCleanupImage_ = flag; }
  void SortConfigElements(SimpleContainerConfig* config) override;

  // Runs the options' checks in order; the first error rejects the handler.
  Error checkOptions(const HandlerOptions& options);
  Error deleteExistingContainer(const std::string& name, bool force) {
    return rt_->deleteExistingContainer(name, force);
  }
  Error deleteExistingImage(const std::string& image) { return rt_->deleteExistingImage(image); }
  Result<std::string> extractDockerRegistryAndRepository(const std::string& image) {
    return rt_->extractDockerRegistryAndRepository(image);
  }
  Result<std::string> getImageDigest(const std::string& image) { return rt_->getImageDigest(image); }
  // The registry's digest; the first success shows that remote queries work.
  Result<std::string> getRemoteImageDigest(const std::string& image, const std::string& user,
                                           const std::string& password);
  // The registry credentials for an image (environment, then secrets).
  RegistryAuth scanEnvForDockerAuth(const std::string& image);
  void setDefaultPodNamespace(const std::string& ns) { dflPodNamespace_ = ns; }
  // The product image's name in the default image reference.
  void SetQvImageName(const std::string& name) { qvImageName_ = name; }
  void SetEnvironment(EnvironmentPtr env) {
    rt_->SetEnvironment(env);
    env_ = std::move(env);
  }
  const Environment& environment() const { return *env_; }
  void SetMetrics(metrics::RegistryPtr metrics) {
    rt_->SetMetrics(metrics);
    metrics_ = std::move(metrics);
  }
  void SetKubernetes(std::shared_ptr<k8s::Ops> ops) { k8s_ = std::move(ops); }
  std::string TypeName() const { return rt_->TypeName(); }
  // The runtime's own operations (the runtime helper serves them).
  RuntimeOps& runtime() { return *rt_; }

  bool remoteQueryWorking() const { return remoteQueryWorking_; }
  bool doCleanupImage() const { return doCleanupImage_; }
  const std::string& dflPodNamespace() const { return dflPodNamespace_; }

 private:
  std::unique_ptr<RuntimeOps> rt_;
  bool remoteQueryWorking_ = false;
  bool doCleanupImage_ = false;
  std::string dflPodNamespace_;
  std::string qvImageName_ = kDefaultQvImageName;
  EnvironmentPtr env_ = NewEnvironment();
  metrics::RegistryPtr metrics_ = metrics::NewRegistry();
  std::shared_ptr<k8s::Ops> k8s_;
};

// The shared sorter behind SortConfigElements: binds keyed by destination,
// environment entries by name.
void SortConfigElementsIn(SimpleContainerConfig* config);

}  // namespace qv::container
