// Finding and checking the runtimes' sockets from inside the monitor's
// container.
#pragma once

#include <string>

#include "common/errors.h"

namespace qv::container {

// Whether a path exists and is a socket: the stat error unchanged, or
// "<path> not a socket-file".
Error CheckIsSocket(const std::string& path);

// Where this container sees the host's `hostPath` (a runtime socket, with or
// without "unix://"): a path below the host's /run or /var/run is taken from
// below `hostRunDir` when it exists there, else the path itself, where a
// plain `docker run` mounts it.
std::string LocateHostRunPath(const std::string& hostPath, const std::string& hostRunDir);

}  // namespace qv::container
