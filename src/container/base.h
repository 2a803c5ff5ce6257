// The state and operations that every container handler shares: options,
// the pull decision, image naming, clean-up and config sorting. Concrete
// handlers derive from `base` and supply the runtime operations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "container/handler.h"

namespace qv::container {

// Credentials for a registry, as found by the credential search.
struct RegistryAuth {
  std::string user;
  std::string password;
  Error err;
};

class base : public Handler {
 public:
  Error Cleanup(const std::string& image, const std::string& containerName, const PullPolicy& policy) override;
  std::string ComposeQvEnterpriseImageURN(const std::string& ownImage, const std::string& version,
                                          const std::string& envName) override;
  void ExpandImageURL(std::string& imageRef) override {}
  Result<std::string> PullAccordingToPolicy(const std::string& image, const std::string& currentDigest,
                                            const PullPolicy& policy, bool skipDigestCheck) override;
  void SetCleanupRemovesImage(bool flag) override { doCleanupImage_ = flag; }
  void SortConfigElements(SimpleContainerConfig* config) override;
  Error checkOptions(const std::vector<HandlerOption>& options) override;
  void setDefaultPodNamespace(const std::string& ns) override { dflPodNamespace_ = ns; }

  // The registry credentials for an image (environment, then secrets).
  virtual RegistryAuth scanEnvForDockerAuth(const std::string& image);

  bool remoteQueryWorking() const { return remoteQueryWorking_; }
  bool doCleanupImage() const { return doCleanupImage_; }
  const std::string& dflPodNamespace() const { return dflPodNamespace_; }

 protected:
  // The concrete handler that owns this state; set by the constructor of the
  // concrete handler (the shared operations dispatch through it).
  Handler* ch_ = nullptr;
  bool remoteQueryWorking_ = false;
  bool doCleanupImage_ = false;
  std::string dflPodNamespace_;
};

// The image reference expression and its groups: 1 registry/repository,
// 2 image name, 3 digest after "@sha256:", 4 digest of a bare "sha256:".
struct ImageRefMatch {
  bool matched = false;
  std::string registryRepo, name, digest, bareDigest;
};
ImageRefMatch MatchImageRef(const std::string& image);

// The registry-auth value for the Docker Engine API: URL-safe base64 of the
// credentials record; empty for anonymous access.
Result<std::string> userPasswd2Auth(const std::string& user, const std::string& password);

// The shared sorter behind SortConfigElements: binds keyed by destination,
// environment entries by name.
void sortConfigElements(SimpleContainerConfig* config);

// Go-like debug dump of a JSON value ({Key:value ...}, [a b]), masked by the
// anonymizer: configuration dumps hold environments with secrets.
std::string MaskedDump(const std::string& jsonText);

// The raw object dump of the debug and trace levels for a record already in
// JSON text: "|/_  (cont below)", then ">> header body" masked, straight to the
// log's output.
void dumpJS(log::Level level, const std::string& header, const std::string& jsonText);

// Whether a path exists and is a socket: the stat error unchanged, or
// "<path> not a socket-file".
Error checkIsSocket(const std::string& path);

// The constructors that selection tries. Docker's lives in docker.cc; the
// containerd and CRI ones are supplied by their own handlers.
Result<std::unique_ptr<Handler>> newDockerInstaller();
Result<std::unique_ptr<Handler>> newContainerdInstaller(const std::string& version);
Result<std::unique_ptr<Handler>> newCriInstaller();

}  // namespace qv::container
