// Copies of volatile mounts into a stable host directory, and the repair of
// the product directory's SELinux label on hosts where it comes out wrong.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/hexec.h"

namespace qv::utils {

inline constexpr const char* kRsyncProgram = "/usr/bin/rsync";
inline constexpr const char* kLsProgram = "/bin/ls";
// The context of a product directory whose label came out wrong.
inline constexpr const char* kBadSELinuxContext = ":object_r:var_t:";

// Decides whether a mount entry ("host:container[:options]") is volatile.
using VolatileTest = std::function<bool(const std::string& entry)>;

// Copies every volatile entry's source (its container path, which must be a
// mount point) below localDir with rsync, and rewrites the entry in place to
// "hostDir/<source>:<source>". Unusable entries are skipped with a warning;
// only an entry without ":" ends the run with an error. With `clean`,
// localDir is emptied first. Holds the reaper's read lock throughout.
Error RsyncVolatileMounts(std::vector<std::string>& mounts, const VolatileTest& isVolatile, const std::string& localDir,
                          const std::string& hostDir, bool clean);

// The shell command that relabels the host directory (quoted for the shell).
std::string SELinuxFixCommand(const std::string& hostDir);

// Lists localDir's security context; when it is var_t, relabels hostDir on
// the host through `host` ("/bin/sh -c"). Never fails: problems are logged.
void SELinuxFix4CoreOS(const std::string& localDir, const std::string& hostDir, HostRunner& host);

}  // namespace qv::utils
