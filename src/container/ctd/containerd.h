// The containerd handler's entry points beyond the Handler interface: a
// constructor on a chosen socket (the default is
// "/run/containerd/containerd.sock"), the pull, and the pure pieces that build
// and read containers' OCI runtime specs.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/io.h"
#include "container/handler_base.h"
#include "container/registry.h"

namespace qv::container {

class CtdClient;

inline constexpr const char* kContainerdSocket = "/run/containerd/containerd.sock";

// The containerd handler on the given socket with the options' settings
// (product version as pull label, host executor, progress writer);
// newContainerdInstaller uses kContainerdSocket.
Result<std::unique_ptr<Base>> NewContainerdInstallerAt(const std::string& socket,
                                                       const std::vector<HandlerOption>& options = {});

namespace ctd {

inline constexpr const char* kRuntimeV1 = "io.containerd.runtime.v1.linux";
inline constexpr const char* kRuntimeDefault = "io.containerd.runc.v2";
inline constexpr const char* kSnapshotter = "overlayfs";
inline constexpr const char* kSpecType = "types.containerd.io/opencontainers/runtime-spec/1/Spec";
inline constexpr const char* kCriMetadata = "io.cri-containerd.container.metadata";
inline constexpr const char* kPullLabel = "qv-version";

// Fetches the reference into the content store (under "layer-<digest>"
// ingests, reported on progress every 1.5 seconds), records the image with
// the labels and unpacks it into the overlayfs snapshotter, all under one
// lease. The fetch error and the unpack error keep their texts apart:
// "error fetching image: ..." and "error unpacking image: ...".
Error PullImage(const CtdClient& cli, registry::Resolver& resolver, const std::string& ref,
                const std::map<std::string, std::string>& labels, Writer& progress);

// Unpacks an image whose content is in the store into the overlayfs
// snapshotter (layers unpacked already are kept), under a lease of its own:
// an image fetched without unpacking, or unpacked into another snapshotter.
// Failure: "error unpacking image: ...".
Error UnpackImage(const CtdClient& cli, const std::string& targetDigest, const std::string& targetMediaType);

// An image's configuration as the unpacked store knows it.
struct ImageConfig {
  std::vector<std::string> env, entrypoint, cmd;
  std::string workingDir, user;
  std::string chainID;  // the top snapshot's name
};
Result<ImageConfig> ReadImageConfig(const CtdClient& cli, const std::string& targetDigest,
                                    const std::string& targetMediaType);

// The bind strings of a spec's bind mounts (options "ro" and "shared" kept).
std::vector<std::string> formatMounts(const nlohmann::json& spec);
// The spec mounts of bind strings ("rbind" plus "rprivate" or the given options).
nlohmann::json bindsToContainerdMount(const std::vector<std::string>& binds);
void copyResourceLimits(const nlohmann::json& spec, SimpleContainerConfig& cfg);
Error extractCriMetadata(const std::string& bytes, SimpleContainerConfig& cfg);
// The cgroups path of the container ID with the ID as "%s" (or "-%s" appended).
std::string CgroupFormatOf(const std::string& cgroupsPath, const std::string& id);

// The spec of a one-shot container: defaults, the image's configuration, the
// config's arguments, environment and binds, privileged, and its cgroups path.
nlohmann::json BuildSpec(const ImageConfig& img, const SimpleContainerConfig& cfg, const std::string& id);

// "types.containerd.io/..." spec options: the capabilities the monitor holds.
std::vector<std::string> CurrentCapabilities();

}  // namespace ctd
}  // namespace qv::container
