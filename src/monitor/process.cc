// The local paths of the host's product directories.
#include "monitor/process.h"

#include <utility>

#include "common/gofmt.h"

namespace qv::monitor {

// A prefix matches only when the path equals it or a "/" follows, so "/etc/qvn-old" stays as
// given. With etcQvn at "/tmp/e", "/etc/qvn/a" becomes "/tmp/e/a".
std::string Paths::LocalPathOf(const std::string& hostPath) const {
  for (const auto& [fixed, local] : {std::pair<std::string, std::string>{"/opt/qvn", optQvn},
                                     {"/etc/qvn", etcQvn},
                                     {"/etc/systemd/system", systemdDir}}) {
    if (hostPath == fixed || HasPrefix(hostPath, fixed + "/")) return local + hostPath.substr(fixed.size());
  }
  return hostPath;
}

}  // namespace qv::monitor
