// Bringing the product image onto the host: pull, unpack into the staging
// directory through a one-shot container, run the product's installer, and
// decide whether the service must be reinstalled or restarted.
#pragma once

#include <string>
#include <vector>

#include "common/errors.h"
#include "container/handler.h"
#include "monitor/context.h"

namespace qv::monitor {

// The outcome of an install attempt, handed to the switch-over. The flags
// only ever go from false to true.
struct installStatus {
  bool needRestart = false;
  bool needInstall = false;
  std::vector<std::string> savedArgs;

  void checkMissingFiles();
  void checkImageDigests(const std::string& installed, const std::string& requested);
  // Source-like form with field names (Go's %#v).
  std::string GoString() const;
};

// A valid digest is "sha256:" and 64 hexadecimal digits, or longer.
inline constexpr size_t kMinDigestLength = 71;

// The install's outcome: the state for the switch-over, and its failure.
struct InstallOutcome {
  installStatus status;
  InstallError err;
};

// Pull, unpack, staging install and restart decision with `ctx`'s container
// handler; a failed pull or unpack ends the process (see InstallError).
InstallOutcome installQvFromOciImage(InstallContext& ctx, const std::string& image,
                                     container::SimpleContainerConfig* config);
bool isRestartRequired(const std::string& output);
std::string getQvVersion(const std::string& dir);
std::string getCurrentImageDigest();

// The installer's message from its kept output: the msg="..." of the last
// line, with escaped line breaks trimmed at both ends.
std::string installerMessage(const std::string& output);

// Where a host path of the fixed product directories appears inside the
// monitor's container (the same path, unless tests moved the local paths).
std::string LocalPathOf(const std::string& path);

}  // namespace qv::monitor
