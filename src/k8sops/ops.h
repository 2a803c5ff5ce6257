// The Kubernetes operations the monitor uses: nodes, pods, secrets, events,
// the node watch, and the storage operator's StorageNode resources. Objects
// are the API's JSON objects as the server returns them; a JSON null stands
// for "no object".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/errors.h"
#include "common/metrics.h"
#include "k8sops/client.h"

struct ifaddrs;

namespace qv::k8s {

using Labels = std::map<std::string, std::string>;
using NodeCallback = std::function<Error(const Object&)>;
// Told once per spell of failures that has gone on past the retry limit
// (the watch keeps trying), with the last failure.
using WatchLostCallback = std::function<void(const Error&)>;
// Told that the watch task is at work: when a stream opens, at every turn of
// its loop and after every pause; told once with `ended` set when a watch
// that had started ends (the ops object goes away); one that never started
// is WatchNode's error. Between two calls the task waits on a
// stream, which the server ends after kWatchStreamTimeout at the latest.
using WatchProgressCallback = std::function<void(bool ended)>;
// How long the server keeps one watch stream open; then the watch opens the
// next from the same resource version.
inline constexpr std::chrono::seconds kWatchStreamTimeout{300};

// An API read whose failure callers tell apart by the HTTP status (a missing
// resource or resource kind is 404).
struct [[nodiscard]] ObjectResult {
  Object value;
  Error err;
  int code = 0;
  bool IsNotFound() const { return code == 404; }
};

// Small accessors over API objects.
std::string NameOf(const Object& obj);
std::string NamespaceOf(const Object& obj);
std::string ResourceVersionOf(const Object& obj);
Labels LabelsOf(const Object& obj);

// The addresses of an interface list that can name this host: every
// specified address that is not a loopback one, in list order.
std::vector<std::string> UsableAddresses(const ifaddrs* list);

class Ops {
 public:
  virtual ~Ops() = default;

  // The node named by NODE_NAME (the pod's spec.nodeName) when it exists,
  // else the node carrying this host's addresses or name.
  virtual Result<Object> FindMyNode() = 0;
  virtual ObjectResult GetNode(const std::string& name) = 0;
  virtual Result<std::vector<Object>> ListNodes() = 0;
  virtual Result<Object> GetPodByUID(const std::string& uid, const std::string& nameSpace) = 0;
  virtual Error DeletePods(const std::vector<Object>& pods, bool force) = 0;
  virtual Error AddLabelOnNode(const std::string& node, const std::string& key, const std::string& value) = 0;
  virtual Error RemoveLabelOnNode(const std::string& node, const std::string& key) = 0;
  // Watches the node in a task of its own until the ops object goes away.
  // Failures never end the watch; `lost` (may be empty) hears of a spell of
  // them that has passed the retry limit, `progress` (may be empty) of the
  // task's turns.
  Error WatchNode(const Object& node, NodeCallback callback) { return WatchNode(node, std::move(callback), {}, {}); }
  Error WatchNode(const Object& node, NodeCallback callback, WatchLostCallback lost) {
    return WatchNode(node, std::move(callback), std::move(lost), {});
  }
  virtual Error WatchNode(const Object& node, NodeCallback callback, WatchLostCallback lost,
                          WatchProgressCallback progress) = 0;
  virtual ObjectResult GetSecret(const std::string& name, const std::string& nameSpace) = 0;
  virtual Result<std::vector<Object>> GetPodsByNodeAndLabels(const std::string& node, const std::string& nameSpace,
                                                             const Labels& labels) = 0;
  // Queued for a background sender; a full queue or a failed send drops the event.
  virtual void RecordEvent(const Object& source, const Object& object, const std::string& type,
                           const std::string& reason, const std::string& message) = 0;
  // Waits at most `limit` for the sender to have sent (or dropped) every
  // queued event; the answer is how many were still queued or in flight.
  virtual size_t FlushEvents(std::chrono::milliseconds limit) = 0;
};

class OperatorOps {
 public:
  virtual ~OperatorOps() = default;
  virtual ObjectResult GetStorageNode(const std::string& name, const std::string& nameSpace) = 0;
  // Writes the status subresource; the answer is the stored object.
  virtual Result<Object> UpdateStorageNodeStatus(const Object& node) = 0;
};

// In memory: stamps the condition with the present time, replaces the one of
// the same type in `status` (keeping its old time when the status word is
// unchanged) or appends it; true when anything changed.
bool UpdateStorageNodeCondition(Object& status, Object condition);

struct OpsOptions {
  // The configuration to use; unset: KUBECONFIG or the in-cluster account,
  // loaded on first use and again after a failure.
  std::function<Result<RestConfig>()> loadConfig;
  // The pause after a failed connection, and how long failures may go on
  // before the watch is reported lost.
  std::chrono::milliseconds watchRetryInterval{10000};
  std::chrono::milliseconds watchRetryLimit{600000};
  // Once lost: the pause between tries, and how often the loss is logged again.
  std::chrono::milliseconds watchLostRetryInterval{60000};
  std::chrono::milliseconds watchLostReportEvery{600000};
  // The pause after a stream that lived less than a minute: the base,
  // doubling up to the most.
  std::chrono::milliseconds watchBackoffBase{1000};
  std::chrono::milliseconds watchBackoffMax{10000};
  // Host addresses and name for FindMyNode; unset: the host's own.
  std::function<Result<std::vector<std::string>>()> hostAddresses;
  // The node's name as the pod was told it; unset: the NODE_NAME variable.
  std::function<std::string()> nodeName;
  // Where NODE_NAME and the configuration's variables (KUBECONFIG, ...) are
  // read; none: an empty environment.
  EnvironmentPtr env;
  // Where the node watch says whether it has a stream open.
  metrics::RegistryPtr metrics = metrics::NewRegistry();
};
using OpsOption = std::function<void(OpsOptions&)>;
OpsOption WithConfig(RestConfig config);
OpsOption WithWatchRetry(std::chrono::milliseconds interval, std::chrono::milliseconds limit);
OpsOption WithWatchBackoff(std::chrono::milliseconds base, std::chrono::milliseconds most);
OpsOption WithWatchLost(std::chrono::milliseconds retryInterval, std::chrono::milliseconds reportEvery);
OpsOption WithHostAddresses(std::vector<std::string> addresses);
OpsOption WithNodeName(std::string name);
OpsOption WithEnvironment(EnvironmentPtr env);
OpsOption WithMetrics(metrics::RegistryPtr metrics);

std::unique_ptr<Ops> NewOps(std::vector<OpsOption> options = {});
std::unique_ptr<OperatorOps> NewOperatorOps(std::vector<OpsOption> options = {});

// The storage operator's resource.
inline constexpr char kStorageNodeGroup[] = "core.quvenor.io";
inline constexpr char kStorageNodeVersion[] = "v1alpha1";
inline constexpr char kStorageNodePlural[] = "storagenodes";

}  // namespace qv::k8s
