// The node labels that steer the monitor under Kubernetes, and the lookups
// of its own node and pod, the pod's pull settings and image, and the CRI
// socket that the node advertises. Stateless; cluster calls go through the
// Kubernetes operations the caller gives (start-up's).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/hexec.h"
#include "k8sops/ops.h"

namespace qv::utils {

using k8s::Object;

inline constexpr char kQvEnabledLabel[] = "qv/enabled";
inline constexpr char kQvServiceLabel[] = "qv/service";
inline constexpr char kPodUIDLabel[] = "io.kubernetes.pod.uid";
inline constexpr char kPodNamespaceLabel[] = "io.kubernetes.pod.namespace";
inline constexpr char kCriSocketAnnotation[] = "kubeadm.alpha.kubernetes.io/cri-socket";
inline constexpr char kCrictlConfig[] = "/etc/crictl.yaml";

// Label values that disable the service, in order; the uninstall values are
// the same without the first.
const std::vector<std::string>& DisableValues();
const std::vector<std::string>& UninstallValues();

// Errors callers compare against.
const Error& ErrNodeNotProvided();   // "Kubernetes Node not provided"
const Error& ErrInvalidInput();      // "valid input not provided"
const Error& ErrResourceNotFound();  // "requested resource not found"

// A JSON null node stands for "no node".
bool IsQvDisabled(const Object& node);
// Takes (removes) a "qv/service" uninstall request on the node through `ops`.
bool IsUninstallRequested(k8s::Ops& ops, const Object& node);
Error DisableQv(k8s::Ops& ops, const Object& node);
std::string GetServiceRequest(const Object& node);
Error RemoveServiceLabel(k8s::Ops& ops, const Object& node);

Result<Object> FindMyNode(k8s::Ops& ops);
// `labels` are the own container's labels as the runtime reports them.
Result<Object> FindMyPod(k8s::Ops& ops, const std::map<std::string, std::string>& labels);
std::vector<std::string> ExtractPodsPullSecrets(const Object& pod);
std::string ExtractPodsPullPolicy(const Object& pod);
std::string ExtractPodsOciMonitorImage(const Object& pod);
Error DeleteMyPOD(k8s::Ops& ops, const std::map<std::string, std::string>& labels, bool force);

// The node's CRI socket annotation, else the endpoint path in the host's
// crictl configuration read through `runner`; empty when neither tells.
std::string GetCriSocket(const Object& node, HostRunner* runner);

}  // namespace qv::utils
