// Where the host's runtime sockets are seen from this container, and
// whether a path is one.
#include "container/sockets.h"

#include <sys/stat.h>

#include "common/gofmt.h"
#include "utils/fileutil.h"

namespace qv::container {

// Maps a host socket path to where this container sees it, and checks that a path is a socket.
std::string LocateHostRunPath(const std::string& hostPath, const std::string& hostRunDir) {
  if (hostRunDir.empty()) return hostPath;
  const std::string_view scheme = "unix://";
  const bool url = HasPrefix(hostPath, scheme);
  const std::string path = url ? hostPath.substr(scheme.size()) : hostPath;
  for (std::string_view run : {"/run/", "/var/run/"}) {
    if (!HasPrefix(path, run)) continue;
    std::string below = JoinPath({hostRunDir, path.substr(run.size())});
    struct stat st {};
    // lstat does not follow links, so a symlink counts as present even if its target is missing
    // here.
    if (::lstat(below.c_str(), &st) != 0) break;
    return url ? std::string(scheme) + below : below;
  }
  return hostPath;
}

Error CheckIsSocket(const std::string& path) {
  auto is = utils::FileIsOfType(path, utils::FileType::Socket);
  if (is.err) return is.err;
  if (!is.value) return Error::Format("{} not a socket-file", path);
  return {};
}

}  // namespace qv::container
