// Node labels, own node and pod, and the CRI socket.
#include "utils/kubernetes.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "common/gofmt.h"
#include "common/log.h"
#include "utils/logutil.h"

namespace qv::utils {
namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool In(const std::string& v, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The label's value lower-cased, and whether it is there.
std::pair<std::string, bool> Label(const Object& node, const char* key) {
  // The map is held in a local so that the iterator stays valid until the value is copied out. The
  // key must match exactly; only the value is lower-cased, so "Uninstall" matches "uninstall".
  auto labels = k8s::LabelsOf(node);
  auto it = labels.find(key);
  if (it == labels.end()) return {"", false};
  return {Lower(it->second), true};
}

// "%#v" of an error in the dumps' header.
std::string ErrText(const Error& err) { return err ? Quote(err.message()) : "<nil>"; }

// Returns a reference into the pod, so the pod must outlive it. A missing or mistyped spec or list
// gives the shared empty array, which lets callers loop without checks of their own.
const Object& Containers(const Object& pod) {
  static const Object none = Object::array();
  if (!pod.is_object() || !pod.contains("spec") || !pod["spec"].is_object()) return none;
  const Object& spec = pod["spec"];
  if (!spec.contains("containers") || !spec["containers"].is_array()) return none;
  return spec["containers"];
}

// A non-object, a missing key and a non-string value all give "", so callers cannot tell them from
// an empty string.
std::string Str(const Object& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return "";
  return o[key].get<std::string>();
}

}  // namespace

const std::vector<std::string>& DisableValues() {
  static const std::vector<std::string> v = {"false", "uninstall", "remove", "rm"};
  return v;
}

const std::vector<std::string>& UninstallValues() {
  static const std::vector<std::string> v = {"uninstall", "remove", "rm"};
  return v;
}

const Error& ErrNodeNotProvided() {
  static const Error e = Error::New("Kubernetes Node not provided");
  return e;
}

const Error& ErrInvalidInput() {
  static const Error e = Error::New("valid input not provided");
  return e;
}

const Error& ErrResourceNotFound() {
  static const Error e = Error::New("requested resource not found");
  return e;
}

// Either label can disable, but by different lists: qv/enabled counts with "false" or an uninstall
// value, qv/service only with an uninstall value. A null node or absent labels mean enabled.
bool IsQvDisabled(const Object& node) {
  if (node.is_null()) {
    log::Error("IsQvDisabled called on NIL node");
    return false;
  }
  auto [enabled, hasEnabled] = Label(node, kQvEnabledLabel);
  if (hasEnabled && In(enabled, DisableValues())) return true;
  auto [service, hasService] = Label(node, kQvServiceLabel);
  if (hasService && In(service, UninstallValues())) return true;
  log::Tracef("No qv-enabled label found on node {} - assuming 'enabled'", k8s::NameOf(node));
  return false;
}

// Here qv/enabled=false is not enough, since it disables without asking for removal. When
// qv/enabled already holds an uninstall value the function returns early and leaves both labels in
// place; only a request found in qv/service is removed.
bool IsUninstallRequested(k8s::Ops& ops, const Object& node) {
  if (node.is_null()) {
    log::Error("IsUninstallRequested called on NIL node");
    return false;
  }
  auto [enabled, hasEnabled] = Label(node, kQvEnabledLabel);
  if (hasEnabled && In(enabled, UninstallValues())) return true;
  auto [service, hasService] = Label(node, kQvServiceLabel);
  if (hasService && In(service, UninstallValues())) {
    // The request is taken either way.
    if (Error err = ops.RemoveLabelOnNode(k8s::NameOf(node), kQvServiceLabel)) {
      log::WithError(err).Warnf("Could not remove label {}", kQvServiceLabel);
    }
    return true;
  }
  return false;
}

// The value written is "false", which is in DisableValues but not in UninstallValues: IsQvDisabled
// answers true for the relabelled node, while this label alone does not make IsUninstallRequested
// true.
Error DisableQv(k8s::Ops& ops, const Object& node) {
  if (node.is_null()) return ErrNodeNotProvided();
  log::Warnf("Resetting k8s label '{}={}' to '{}' -- expect cleanup by k8s", kQvEnabledLabel,
             Label(node, kQvEnabledLabel).first, "false");
  return ops.AddLabelOnNode(k8s::NameOf(node), kQvEnabledLabel, "false");
}

// The request comes back lower-cased. An empty string stands for a null node, an absent label or a
// label with an empty value.
std::string GetServiceRequest(const Object& node) {
  if (node.is_null()) {
    log::Error("GetServiceRequest called on NIL node");
    return "";
  }
  auto [service, has] = Label(node, kQvServiceLabel);
  if (!has) {
    log::Tracef("No service request on node {}", k8s::NameOf(node));
    return "";
  }
  return service;
}

Error RemoveServiceLabel(k8s::Ops& ops, const Object& node) {
  if (node.is_null()) return ErrNodeNotProvided();
  log::Infof("Removing k8s label {}={}", kQvServiceLabel, GetServiceRequest(node));
  return ops.RemoveLabelOnNode(k8s::NameOf(node), kQvServiceLabel);
}

Result<Object> FindMyNode(k8s::Ops& ops) {
  auto r = ops.FindMyNode();
  // The dump runs before the error is looked at, so a failed lookup is logged too, with the error
  // in its header.
  DebugDumpObjectJS(r.value, "FindMyNode() return w/ err:{}", ErrText(r.err));
  return r;
}

Result<Object> FindMyPod(k8s::Ops& ops, const std::map<std::string, std::string>& labels) {
  auto uid = labels.find(kPodUIDLabel);
  auto ns = labels.find(kPodNamespaceLabel);
  // Both labels are needed for the lookup, so if either is absent the cluster is not asked.
  if (uid == labels.end() || ns == labels.end()) return {nullptr, ErrInvalidInput()};
  auto r = ops.GetPodByUID(uid->second, ns->second);
  DebugDumpObjectJS(r.value, "FindMyPod() return w/ err:{}", ErrText(r.err));
  return r;
}

std::vector<std::string> ExtractPodsPullSecrets(const Object& pod) {
  std::vector<std::string> out;
  if (!pod.is_object() || !pod.contains("spec") || !pod["spec"].is_object()) return out;
  const Object& spec = pod["spec"];
  if (!spec.contains("imagePullSecrets") || !spec["imagePullSecrets"].is_array()) return out;
  // An entry without a string name still adds "", so the result keeps the length and order of the
  // pod's list.
  for (const auto& s : spec["imagePullSecrets"]) out.push_back(Str(s, "name"));
  return out;
}

std::string ExtractPodsPullPolicy(const Object& pod) {
  const Object& cs = Containers(pod);
  // A container with this name decides even when it has no policy, in which case the result is "".
  // Only without such a container does the first one in the list count.
  for (const auto& c : cs) {
    if (Str(c, "name") == "quvenor") return Str(c, "imagePullPolicy");
  }
  return cs.empty() ? "" : Str(cs[0], "imagePullPolicy");
}

std::string ExtractPodsOciMonitorImage(const Object& pod) {
  const Object& cs = Containers(pod);
  for (const auto& c : cs) {
    if (Str(c, "name") == "quvenor") return Str(c, "image");
  }
  // This second pass starts only after no container matched by name, so a named container wins
  // over an earlier one whose image merely contains one of these texts.
  for (const auto& c : cs) {
    std::string image = Str(c, "image");
    if (image.find("oci-monitor") != std::string::npos || image.find("qv-monitor") != std::string::npos) return image;
  }
  return "";
}

Error DeleteMyPOD(k8s::Ops& ops, const std::map<std::string, std::string>& labels, bool force) {
  auto pod = FindMyPod(ops, labels);
  if (pod.err) return pod.err;
  // A lookup can succeed and still hold no pod; this check keeps a null object out of the delete
  // call.
  if (pod.value.is_null()) return ErrResourceNotFound();
  return ops.DeletePods({pod.value}, force);
}

std::string GetCriSocket(const Object& node, HostRunner* runner) {
  if (node.is_object() && node.contains("metadata") && node["metadata"].contains("annotations") &&
      node["metadata"]["annotations"].is_object()) {
    const Object& ann = node["metadata"]["annotations"];
    if (ann.contains(kCriSocketAnnotation) && ann[kCriSocketAnnotation].is_string()) {
      return ann[kCriSocketAnnotation].get<std::string>();
    }
  }
  log::Debugf("GetCriSocket() no {} node-annotation", kCriSocketAnnotation);
  if (!runner) return "";
  BufferWriter out;
  // Keeps the part after the last slash: "/etc/crictl.yaml" becomes "crictl.yaml", the name looked
  // for in the fallback directory.
  std::string base = std::string(kCrictlConfig).substr(std::string(kCrictlConfig).rfind('/') + 1);
  // The shell runs the second cat only if the first fails, so the file in /etc wins and an error
  // is returned only when neither can be read.
  std::string cmd = std::string("cat ") + kCrictlConfig + " || cat " + JoinPath({"/var/vcap/store/", base});
  Error err = runner->Run(&out, "/bin/sh", {"-c", cmd});
  if (err) {
    log::WithError(err).Debugf("GetCriSocket() could not read {}", kCrictlConfig);
    return "";
  }
  static const RE2 re(R"(-endpoint:[\s'"]*(?:unix://)*(/[^\s'"]+))");
  std::string path;
  if (RE2::PartialMatch(out.String(), re, &path)) return path;
  log::Debugf("GetCriSocket() no socket-path in {}", kCrictlConfig);
  return "";
}

}  // namespace qv::utils
