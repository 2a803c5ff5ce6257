// Scheduler integration.
#include "monitor/scheduler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/anonymize.h"
#include "common/env.h"
#include "common/gofmt.h"
#include "common/hexec.h"
#include "common/io.h"
#include "common/log.h"
#include "utils/kubernetes.h"
#include "utils/secrets.h"

namespace qv::monitor {
namespace {

// Fills the process record, the environment and the install defaults from the platform the monitor
// runs under. initScheduler picks one path by name: secret files become variables of the
// environment value, or the node object is looked up and kept in Process.
// updateDefaultsFromKubernetes works from the monitor's own pod instead and fills in the registry
// secret, the pull policy and the image. Both write to the environment they are handed, and what
// is already set there decides whether the pod's pull secrets are looked at.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The environment as Go's %#v prints a []string, every entry masked; the
// variables imported from secret files are masked whatever their names.
std::string MaskedEnviron(const Environment& env) {
  std::vector<std::string> out;
  // Masking comes before quoting, so the mask sees the entry itself and not its escaped form.
  for (const auto& e : env.List()) out.push_back(Quote(MaskEnvEntry(e)));
  return "[]string{" + Join(out, ", ") + "}";
}

// Each secret file becomes a variable of the environment value, which the
// commands and containers started later are given.
Error ImportRancherSecrets(const std::string& dir, Environment& env) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A missing directory counts as having no secrets. Any other failure to open it is returned
    // and fails the scheduler's set-up.
    if (ec == std::errc::no_such_file_or_directory) {
      log::Infof("Directory {} does not exist", dir);
      return {};
    }
    return Error::Wrap("Could not read directory " + dir, ErrnoError("open " + dir, ec.value()));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::Wrap("Could not read directory " + dir, ErrnoError("readdirent " + dir, ec.value()));
    entries.push_back(*it);
  }
  if (entries.empty()) {
    log::Infof("No secrets inside {} directory", dir);
    return {};
  }
  // Directory order is unspecified; sorting by file name makes the import and its log lines come
  // in the same order on each run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::string path = JoinPath({dir, name});
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped like a directory, even when it
    // points at a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      log::Warnf("Skipping {} - not a regular file", name);
      continue;
    }
    auto content = ReadWhole(path);
    // One unreadable file costs only its own variable; the loop goes on with the rest.
    if (content.err) {
      log::Warnf("Could not read {}: {}", path, ErrnoError("read " + path, content.err.Errno()));
      continue;
    }
    // Nothing is trimmed here, so a newline at the end of the file's content stays part of the
    // value.
    std::string value = std::move(content.value);
    // The name is masked from here on, in every log line, even if setting
    // it fails half-way.
    AddSecretEnvName(name);
    Error setErr;
    // An environment entry is "NAME=value" ending at a NUL. A file named "A=B" holding "c" would
    // read back as A with the value "B=c", and a NUL would cut the value short, so both are
    // refused with EINVAL.
    if (name.find('=') != std::string::npos || value.find('\0') != std::string::npos) {
      setErr = ErrnoError("setenv", EINVAL);
    } else {
      env.Set(name, value);
    }
    if (setErr) {
      log::WithError(setErr).Warnf("Could not set up {} as env. variable", name);
    } else {
      // Only the name and the byte count are logged, not the value.
      log::Infof("Set ENV {} ({} bytes) from {}", name, value.size(), path);
    }
    if (log::IsLevelEnabled(log::Level::Debug)) log::Debugf("RUNTIME ENV: {}", MaskedEnviron(env));
  }
  return {};
}

Error FindKubernetesNode(Process& p, k8s::Ops& ops) {
  auto node = utils::FindMyNode(ops);
  // The lookup's value is stored before the check, so p.myNode is overwritten even when this ends
  // in an error. A null node without an error counts as a failure too.
  p.myNode = node.value;
  if (node.err || node.value.is_null()) {
    return Error::Wrap("Could not find my node in Kubernetes cluster",
                       node.err ? node.err : Error::New("no node found"));
  }
  std::string osImage;
  const auto& n = node.value;
  // Each level is tested before it is read, because operator[] on a const JSON object must not be
  // given a missing key, and value() throws on anything but an object. A node without this data
  // leaves osImage empty and the flag untouched.
  if (n.contains("status") && n["status"].contains("nodeInfo") && n["status"]["nodeInfo"].is_object()) {
    osImage = n["status"]["nodeInfo"].value("osImage", "");
  }
  // The comparison ignores case: "Bottlerocket OS 1.0" is lowered to "bottlerocket os 1.0" and
  // matches the prefix.
  if (HasPrefix(Lower(osImage), "bottlerocket os")) {
    log::Info("Detected BottleRocket OS environment");
    p.bottleRocket = true;
  }
  return {};
}

}  // namespace

Error initScheduler(const std::string& name, Process& p, Environment& env, k8s::Ops& ops,
                    const std::string& secretsDir) {
  // Names are compared exactly, so "Kubernetes" with a capital falls through to the warning below,
  // which is no error: start-up then goes on without a node object.
  if (name == "rancher") return ImportRancherSecrets(secretsDir, env);
  if (name == "kubernetes") return FindKubernetesNode(p, ops);
  log::Warnf("Unsupported scheduler {} (continuing)", name);
  return {};
}

void updateDefaultsFromKubernetes(container::SimpleContainerConfig* config, PullPolicyText& policy,
                                  container::Handler* handler, Environment& env, k8s::Ops& ops) {
  if (!config) {
    log::Error("INTERNAL ERROR - updateDefaultsFromKubernetes() got NIL input");
    return;
  }
  auto pod = utils::FindMyPod(ops, config->Labels);
  // Without the pod there is nothing to take defaults from, so the environment, the policy and the
  // image all stay as they are.
  if (pod.err) {
    log::WithError(pod.err).Warn("Unable to find my pod");
    return;
  }

  // A variable that is set but empty counts as not provided. Once a secret has been stored below,
  // later calls with the same environment stop here and keep it.
  if (!env.Get("REGISTRY_SECRET").empty() || !env.Get("REGISTRY_CONFIG").empty()) {
    log::Debug("User-provided REGISTRY_{SECRET,CONFIG} already exists, will not override");
  } else {
    // A container without the namespace label passes an empty namespace on to the filter.
    auto ns = config->Labels.find(utils::kPodNamespaceLabel);
    auto secrets = utils::FilterValidSecrets(ops, utils::ExtractPodsPullSecrets(pod.value),
                                             ns == config->Labels.end() ? "" : ns->second);
    if (secrets.size() == 1) {
      log::Infof("Detected imagePullSecrets {}", secrets[0]);
    } else if (secrets.size() > 1) {
      log::Warnf("Detected multiple imagePullSecrets [{}] -- will take the first one", Join(secrets, " "));
    }
    if (!secrets.empty()) env.Set("REGISTRY_SECRET", secrets[0]);
  }

  // Only an empty policy is filled in. The value found is written through the reference, so a
  // later call with the same setting finds it set and keeps it.
  if (policy.empty()) {
    std::string podPolicy = utils::ExtractPodsPullPolicy(pod.value);
    if (!podPolicy.empty()) {
      policy = podPolicy;
      log::Infof("Detected imagePullPolicy {}", policy);
    }
  }

  std::string image = utils::ExtractPodsOciMonitorImage(pod.value);
  if (image.empty()) return;
  // The expansion comes before the comparison with config->Image, so the expanded reference is
  // what is compared and stored. With a null handler the pod's spelling is used as it is.
  if (handler) handler->ExpandImageURL(image);
  log::Infof("Detected K8s POD container image {}", image);
  if (image != config->Image) {
    log::Warnf("Found container image discrepancy: CR runs {}, POD runs {}", config->Image, image);
    // When the two differ, the pod's image wins and the caller's configuration is changed in
    // place.
    config->Image = image;
  }
}

}  // namespace qv::monitor
