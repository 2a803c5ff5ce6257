// The service's bind list, computed from the monitor's own mounts: the
// kubelet directory added, private and runtime mounts dropped, some rewritten,
// pod-managed ones replaced by stable copies.
#pragma once

#include <string>
#include <vector>

#include "common/errors.h"
#include "container/handler.h"
#include "monitor/process.h"
#include "monitor/settings.h"

namespace qv::monitor {

// Copies volatile mounts and rewrites their entries; the monitor uses the
// utils' rsync-based copier, tests may watch the call.
using VolatileCopier =
    std::function<Error(std::vector<std::string>& mounts, const std::function<bool(const std::string&)>& isVolatile,
                        const std::string& localDir, const std::string& hostDir, bool clean)>;
VolatileCopier DefaultVolatileCopier();

// `local` says where the copies go in the monitor's container, `extlOptQvnDir`
// where the host sees them.
Result<std::vector<std::string>> getMountsList(container::SimpleContainerConfig* config, bool restart, Settings& s,
                                               const Paths& local, const std::string& extlOptQvnDir,
                                               const VolatileCopier& copier = DefaultVolatileCopier());
bool isMountVolatile(const std::string& bind, const Settings& s);
std::string findKubeletDirectory(const container::SimpleContainerConfig* config);
Result<std::string> findExtlOptQvnDir(const container::SimpleContainerConfig* config);

}  // namespace qv::monitor
