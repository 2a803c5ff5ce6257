// The Docker handler's entry points beyond the Handler interface: a
// constructor on a chosen socket (the default is "/var/run/docker.sock"), and
// the pure pieces of its work that callers and tests use on their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/handler_base.h"
#include "container/progress.h"

namespace qv::container {

inline constexpr const char* kDockerSocket = "/var/run/docker.sock";

// The Docker handler on the given socket; newDockerInstaller uses kDockerSocket.
// Pull progress lines go to pullProgress, or to standard output when none. An
// API version (DOCKER_API_VERSION) replaces the client's highest, 1.32. Each
// call but a pull, a container's run and its followed log ends after
// callTimeout.
Result<std::unique_ptr<Base>> NewDockerInstallerAt(const std::string& socketPath, Writer* pullProgress = nullptr,
                                                   const std::string& apiVersion = "",
                                                   std::chrono::milliseconds callTimeout = kRuntimeCallTimeout);

// The repository and the tag or digest of an image reference, as the pull
// endpoint takes them ("fromImage" and "tag"): a digest ("@sha256:...") wins
// over a tag named with it; neither means "latest".
std::pair<std::string, std::string> SplitReference(const std::string& ref);

// The bind strings of an inspected container (the daemon's inspect record).
std::vector<std::string> formatMounts(const nlohmann::json& inspected);

}  // namespace qv::container
