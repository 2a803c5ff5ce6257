// What an install attempt found on the node and hands to the switch-over:
// the install status, the version of a build, the installer's message.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "monitor/process.h"

namespace qv::monitor {

// The outcome of an install attempt, handed to the switch-over. The flags
// only ever go from false to true.
struct InstallStatus {
  bool needRestart = false;
  bool needInstall = false;
  std::vector<std::string> savedArgs;
  bool initial = false;  // nothing of a build was found: a first install

  // The product's files under the local paths.
  void checkMissingFiles(const Paths& local);
  void checkImageDigests(const std::string& installed, const std::string& requested);
  // Source-like form with field names (Go's %#v).
  std::string GoString() const;
};

// A valid digest is "sha256:" and 64 hexadecimal digits, or longer.
inline constexpr size_t kMinDigestLength = 71;

// The version in the build under `dir` (its .qv_version), "1.0.0" when the
// file names none.
std::string getQvVersion(const std::string& dir);

// The installer's message from its kept output: the msg="..." of the last
// line, with escaped line breaks trimmed at both ends.
std::string InstallerMessage(const std::string& output);

}  // namespace qv::monitor
