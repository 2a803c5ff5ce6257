// Mount list computation for the storage service's container.
#include "monitor/mounts.h"

#include <set>

#include "common/gofmt.h"
#include "common/log.h"
#include "utils/rsync.h"
#include "utils/strutil.h"

namespace qv::monitor {
namespace {

// Turns the binds of the monitor's own container into the mount list for the service's container.
// getMountsList puts a shared kubelet mount first, leaves out private and ignored binds, rewrites
// those that a Converter matches and hands the result to the copier along with isMountVolatile as
// its test. The order counts: the pattern for the kubelet's secret volumes must be in the settings
// before that test runs. findExtlOptQvnDir reads the same binds to find the host side of /opt/qvn.
struct Converter {
  std::shared_ptr<RE2> pattern;
  std::function<std::string(const std::string&)> rewrite;
};

// The match is partial, so mount options after the destination do not matter, and a destination
// below /run/containerd matches as well.
const std::vector<Converter>& MountConverters() {
  static const std::vector<Converter> table = {
      {std::make_shared<RE2>("/[^:]+:/run/containerd"), container::MountConvertToNonRecursive},
  };
  return table;
}

// Compares whole bind strings: the same source and destination with other options is a different
// entry.
bool InList(const std::string& s, const std::vector<std::string>& list) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

}  // namespace

// Derives the directory from the pod's own binds, since the kubelet puts a pod's volumes under
// <dir>/pods/<uid>/. An empty result means not found, and the caller then adds no kubelet mount.
std::string findKubeletDirectory(const container::SimpleContainerConfig* config) {
  if (!config) {
    log::Warn("findKubeletDirectory: Container config not initialized, returning empty find");
    return "";
  }
  const std::string label = "io.kubernetes.pod.uid";
  auto it = config->Labels.find(label);
  if (it == config->Labels.end() || it->second.size() <= 5) {
    log::Infof("Label {} not found - abort search for kubelet dir", label);
    return "";
  }
  const std::string needle = JoinPath({"/pods/", it->second}) + "/";
  std::set<std::string> candidates;
  std::string result;
  for (const auto& bind : config->Binds) {
    if (bind.empty() || bind[0] != '/') continue;
    size_t at = bind.find(needle);
    // For /var/lib/kubelet/pods/<uid>/volumes/x the needle is found at 16, which leaves
    // /var/lib/kubelet. A position below 2 would leave no usable directory.
    if (at == std::string::npos || at < 2) continue;
    std::string before = bind.substr(0, at);
    // A colon before the match means that it lies in the destination part, which says nothing
    // about the host.
    if (before.find(':') != std::string::npos) continue;
    candidates.insert(before);
    result = before;
  }
  if (candidates.size() > 1) {
    log::Warnf("Found MULTIPLE kubelet paths ([{}]) -- will use {}",
               Join(std::vector<std::string>(candidates.begin(), candidates.end()), " "), result);
  }
  return result;
}

// The loop runs to the end: a later bind to /opt/qvn replaces an earlier one, and a bind without a
// colon fails the call even after a match. Without a match the host path is taken to be the same
// as the container's.
Result<std::string> findExtlOptQvnDir(const container::SimpleContainerConfig* config) {
  if (!config) return {"", Error::New("INTERNAL ERROR: Container config is empty")};
  std::string result = "/opt/qvn";
  for (const auto& bind : config->Binds) {
    auto fields = Split(bind, ":");
    if (fields.size() < 2) return {"", Error::Format("Found invalid mount: {}", bind)};
    if (fields[1] == "/opt/qvn") result = fields[0];
  }
  return {result, {}};
}

bool isMountVolatile(const std::string& bind, const Settings& s) {
  for (const auto& re : s.podMountsVolatile) {
    if (RE2::PartialMatch(bind, *re)) {
      log::Debugf("> Matched {} to '{}'  (ignored)", re->pattern(), bind);
      return true;
    }
  }
  return false;
}

// Also changes its arguments: KUBELET_DIR is appended to the config's environment, and a pattern
// may be added to the settings. `config` must not be null.
Result<std::vector<std::string>> getMountsList(container::SimpleContainerConfig* config, bool restart, Settings& s,
                                               const Paths& local, const std::string& extlOptQvnDir,
                                               const VolatileCopier& copier) {
  std::vector<std::string> result;
  if (s.schedulerName == "kubernetes") {
    if (std::string dir = findKubeletDirectory(config); !dir.empty()) {
      result.push_back(dir + ":" + dir + ":shared");
      log::Infof("Prepending computed kubelet directory mount {}", result.front());
      config->Env.push_back("KUBELET_DIR=" + dir);
      std::string pattern = JoinPath({dir, "/pods/"}) + "/[^/]+/volumes/kubernetes.io~secret/.*";
      log::Debugf("Computed k8s-secrets-vol volatile mount regex: {}", pattern);
      RE2::Options opts;
      // RE2's own error output is off because the warning below reports a bad pattern; the install
      // goes on without it.
      opts.set_log_errors(false);
      auto re = std::make_shared<RE2>(pattern, opts);
      if (!re->ok()) {
        log::With("error", re->error()).Warnf("Could not compile k8s-secrets-val as volatile mount: {}", re->error());
      } else {
        // The list lives for the whole process: add the pattern once, not
        // once more on every install run.
        bool present = false;
        for (const auto& p : s.podMountsVolatile) present = present || p->pattern() == pattern;
        if (!present) {
          log::Info("Adding computed k8s-secrets-vol as volatile mount regex");
          s.podMountsVolatile.push_back(re);
        }
      }
    }
  }

  // Only the container's binds are filtered here; the kubelet mount already in the list is not
  // tested against the ignore patterns.
  for (const auto& bind : config->Binds) {
    std::vector<std::string> privateMounts = OciPrivateMounts();
    if (InList(bind, privateMounts)) {
      log::Debugf("> Skipping mount {} [ociPrivateMounts]", bind);
    } else if (utils::StringMatchAny(bind, s.podMountsIgnore)) {
      log::Debugf("> Skipping mount {} [podMountsIgnore]", bind);
    } else {
      result.push_back(bind);
    }
  }

  for (auto& m : result) {
    // Each converter sees what the one before it made of the mount.
    for (const auto& conv : MountConverters()) {
      if (!RE2::PartialMatch(m, *conv.pattern)) continue;
      std::string rewritten = conv.rewrite(m);
      log::Infof("Modified mount {} -> {}", m, rewritten);
      m = rewritten;
    }
  }

  if (!s.disableRsyncMounts) {
    auto volatileTest = [&s](const std::string& b) { return isMountVolatile(b, s); };
    // The same directory is given twice, first as the monitor sees it and then as the host does.
    // An error returns an empty list, not a partly prepared one.
    Error err = copier(result, volatileTest, JoinPath({local.optQvn, "oci", "mounts"}),
                       JoinPath({extlOptQvnDir, "oci", "mounts"}), restart);
    if (err) return {{}, Error::Wrap("Error setting up volatile mounts", err)};
  }
  return {result, {}};
}

}  // namespace qv::monitor

namespace qv::monitor {
// getMountsList takes the copier as a parameter, so a caller can pass another one in place of
// rsync.
VolatileCopier DefaultVolatileCopier() { return utils::RsyncVolatileMounts; }
}  // namespace qv::monitor
