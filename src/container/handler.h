// The container handler: one interface over the node's container runtimes
// (Docker, containerd, CRI) for reading the monitor's own container, pulling
// the product image, running one-shot installer containers and cleaning up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/errors.h"
#include "common/io.h"
#include "common/metrics.h"
#include "container/registries.h"

namespace qv::k8s {
class Ops;
}

namespace qv {
// The host command executor; only the containerd handler uses one.
class HostExec;
}  // namespace qv

namespace qv::container {

// A value that is its text. Each kind is a type of its own, so that a
// runtime name never stands where a pull policy is asked for.
template <typename Kind>
class TextValue {
 public:
  TextValue() = default;
  TextValue(std::string v) : v_(std::move(v)) {}  // NOLINT: the value is its text
  TextValue(const char* v) : v_(v) {}             // NOLINT
  const std::string& String() const { return v_; }
  bool empty() const { return v_.empty(); }
  friend bool operator==(const Kind& a, const Kind& b) { return a.v_ == b.v_; }

 protected:
  std::string v_;
};

// A runtime name: "docker", "containerd" or "cri".
class Type : public TextValue<Type> {
 public:
  using TextValue::TextValue;
  bool IsValid() const;
};

inline const Type TypeDocker{"docker"};
inline const Type TypeContainerd{"containerd"};
inline const Type TypeCri{"cri"};

// An image pull policy: "Always", "IfNotPresent" or "Never" (other texts are
// carried as given and treated like "Always" by the pull decision).
class PullPolicy : public TextValue<PullPolicy> {
 public:
  using TextValue::TextValue;
  bool IsValid() const;
  bool OneOf(std::initializer_list<PullPolicy> policies) const;
};

inline const PullPolicy PullAlways{"Always"};
inline const PullPolicy PullIfNotPresent{"IfNotPresent"};
inline const PullPolicy PullNever{"Never"};

struct ResourceLimits {
  float Cpus = 0;
  int64_t CPUShares = 0;
  int64_t Memory = 0;
  int64_t MemorySwap = 0;
};

// A container described independently of the runtime.
struct SimpleContainerConfig {
  std::string Name;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Args;
  std::vector<std::string> Binds;  // source:destination[:opt,opt]
  std::vector<std::string> Env;    // NAME=value
  std::string Image;
  std::map<std::string, std::string> Labels;
  ResourceLimits Limits;
  bool IsHostNetworkMode = false;
  std::string CgroupFormat;  // one "%s" for the container ID (containerd only)
};

// One row of an image listing (JSON keys "Id", "Repo", "Tag", "Digest", "Size").
struct ImageInfo {
  std::string ID;
  std::string Repo;
  std::string Tag;
  std::string Digest;
  int64_t Size = 0;
};
std::string ImageInfoJSON(const std::vector<ImageInfo>& images);

class Base;

// Where the DaemonSet mounts the host's run directory: one mount serves
// whichever runtime the node has, and the runtime's later directories show
// through it.
inline constexpr const char* kHostRunDir = "/host/run";

// A runtime that does not answer a call in this time is taken as hung: its
// calls answer in milliseconds when it is well.
inline constexpr std::chrono::milliseconds kRuntimeCallTimeout = std::chrono::minutes(2);

// How a containerd or CRI runtime is put in a helper process
// (container/runtime_helper.h) instead of the monitor's own.
struct RuntimeHelper {
  // The program run as the helper, normally the monitor's own
  // ("/proc/self/exe").
  std::string program;
  // The host namespaces the helper's host commands enter (the containerd
  // handler's clean-up after the old runtime); empty: no host executor.
  std::string hostNsDir;
  // How long a helper is kept after the last call.
  std::chrono::milliseconds idle{3000};
};

// What the options ask of a handler, gathered before any runtime is built:
// each With... function sets its part, in the order given. The constructors
// read the settings; selection then checks every handler it built against
// the options, in their order, and rejects it at the first that fails.
struct HandlerOptions {
  // The product version: containerd's pull label.
  std::string qvVersion;
  // The product image's name in the default image reference.
  std::string qvImageName = kDefaultQvImageName;
  // The host executor for containerd's clean-up after the old runtime.
  std::shared_ptr<HostExec> hostExec;
  // The CRI runtime's socket; unset leaves the CRI handler unconnected.
  std::optional<std::string> criSocket;
  // The CRI API version to speak ("v1", "v1alpha2"); empty: the one the
  // runtime answers to.
  std::string criApiVersion;
  // Where the host's /run is mounted in this container; the runtimes'
  // sockets are looked for below it first. Empty: only at their own paths.
  std::string hostRunDir = kHostRunDir;
  // Where pull progress lines go; unset: standard output.
  Writer* pullProgress = nullptr;
  // The monitor's environment: registry credentials, the requested image,
  // the Docker API version and the CRI container's environment come from it.
  EnvironmentPtr env = NewEnvironment();
  // The cluster client that reads a registry secret named in the
  // environment; none: such a secret cannot be read.
  std::shared_ptr<k8s::Ops> k8s;
  // Where pulls are timed and counted.
  metrics::RegistryPtr metrics = metrics::NewRegistry();
  // The bound of one containerd or CRI call; calls that move or unpack
  // image data, or wait for a container's end, have their own.
  std::chrono::milliseconds runtimeCallTimeout = kRuntimeCallTimeout;
  // Set: the containerd and CRI runtimes live in helper processes, and the
  // run-time module is never loaded here.
  std::optional<RuntimeHelper> runtimeHelper;
  // The options' checks on a built handler, in the order given.
  std::vector<std::function<Error(Base&)>> checks;
};
using HandlerOption = std::function<void(HandlerOptions&)>;

// The operations the monitor uses, in slot order. What differs per runtime
// sits behind the package's own interface (container/handler_base.h).
class Handler {
 public:
  virtual ~Handler() = default;

  virtual Error Cleanup(const std::string& image, const std::string& containerName, const PullPolicy& policy) = 0;
  virtual std::string ComposeQvEnterpriseImageURN(const std::string& ownImage, const std::string& version,
                                                  const std::string& envName) = 0;
  virtual void ExpandImageURL(std::string& imageRef) = 0;
  virtual Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string& containerID) = 0;
  virtual Type GetType() const = 0;
  virtual Result<std::vector<ImageInfo>> ListImages() = 0;
  virtual Result<std::string> PullAccordingToPolicy(const std::string& image, const std::string& currentDigest,
                                                    const PullPolicy& policy, bool skipDigestCheck) = 0;
  virtual Result<std::string> PullImage(const std::string& image, const std::string& user,
                                        const std::string& password) = 0;
  virtual Error RunOnce(Writer& out, const SimpleContainerConfig* config) = 0;
  virtual void SetCleanupRemovesImage(bool flag) = 0;
  virtual void SortConfigElements(SimpleContainerConfig* config) = 0;
};

// Package error values, made once and compared by identity.
const Error& ErrContainerNotFound();
const Error& ErrNoContainerID();
const Error& ErrCleanupAborted();
const Error& ErrNoContainerHandler();
const Error& ErrContainerdNotServing();
const Error& ErrNotImplemented();

// Tries Docker, then containerd, then CRI; the first that can be built and
// that every option accepts is returned, else ErrNoContainerHandler.
Result<std::unique_ptr<Handler>> NewContainerHandler(const std::vector<HandlerOption>& options);

HandlerOption WithType(Type t);
HandlerOption WithQvVersion(std::string version);
HandlerOption WithQvImageName(std::string name);
HandlerOption WithRuntimeCallTimeout(std::chrono::milliseconds timeout);
HandlerOption WithRunsContainerIDs(std::vector<std::string> ids);
HandlerOption WithCriSocket(std::string socketPath);
// Speak this CRI API version without asking the runtime (tests).
HandlerOption WithCriApiVersion(std::string version);
HandlerOption WithHostExec(std::shared_ptr<HostExec> h);
// Where the host's /run is mounted (default kHostRunDir); empty looks for the
// sockets at their own paths only.
HandlerOption WithHostRunDir(std::string dir);
// Where containerd's pull progress lines go (tests and benchmarks; the
// monitor's are on its standard output).
HandlerOption WithPullProgress(Writer* w);
// The environment the handler reads, shared with the install path: a
// registry secret chosen later is seen by the next pull.
HandlerOption WithEnvironment(EnvironmentPtr env);
// The cluster client start-up built, for the registry secrets.
HandlerOption WithKubernetes(std::shared_ptr<k8s::Ops> ops);
// Start-up's metrics registry, where pulls are timed and counted.
HandlerOption WithMetrics(metrics::RegistryPtr metrics);
// The containerd and CRI runtimes in helper processes (the monitor's own
// handler); without it they are loaded into this process.
HandlerOption WithRuntimeHelper(RuntimeHelper helper);

// The 64-hex-digit ID of the container the monitor runs in, from
// "/proc/self/cgroup".
Result<std::string> GetMyContainerID();
// The same search over a given cgroup file (tests, other processes).
Result<std::string> GetContainerIDFromCgroupFile(const std::string& path);

// The value of one environment variable of an OCI runtime configuration file.
Result<std::string> ExtractEnvFromOciConfig(const std::string& path, const std::string& name);

// A bind with its recursive options made non-recursive ("/a:/b" gets ":bind").
std::string MountConvertToNonRecursive(const std::string& bind);

}  // namespace qv::container
