// AlertReporter: alerts as Kubernetes events and storage-node conditions.
#include "alerts/reporter.h"

#include <mutex>

#include "k8sops/ops.h"

namespace qv::alerts {
namespace {

using k8s::Object;

std::string NamespaceFrom(const Environment& env) {
  std::string ns = env.Get("QV_NAMESPACE");
  return ns.empty() ? "kube-system" : ns;
}

// An object reference as events carry it.
Object Reference(const std::string& kind, const std::string& apiVersion, const Object& obj) {
  return {{"kind", kind},
          {"apiVersion", apiVersion},
          {"namespace", k8s::NamespaceOf(obj)},
          {"name", k8s::NameOf(obj)},
          {"uid", obj["metadata"].value("uid", "")},
          {"resourceVersion", k8s::ResourceVersionOf(obj)}};
}

class AlertReporter : public SchedAlerter {
 public:
  AlertReporter(std::string nameSpace, std::shared_ptr<k8s::Ops> ops, std::shared_ptr<k8s::OperatorOps> qvOperator)
      : ns_(std::move(nameSpace)), ops_(std::move(ops)), qvOperator_(std::move(qvOperator)) {}

  Error CreateEvent(const SchedAlert& alert) override {
    if (alert.ResourceType != ResourceNode) {
      return Error::Format("unsupported resource type {} for events", static_cast<int>(alert.ResourceType));
    }
    std::string node = NodeName();
    std::string ns = Namespace();
    Object ref;
    auto sn = qvOperator_->GetStorageNode(node, ns);
    if (!sn.err) {
      ref = Reference("StorageNode", std::string(k8s::kStorageNodeGroup) + "/" + k8s::kStorageNodeVersion, sn.value);
    } else if (sn.IsNotFound()) {
      // No storage node (or no such kind): the event goes on the service's pod.
      auto pods = ops_->GetPodsByNodeAndLabels(node, ns, {{"name", "quvenor"}});
      if (pods.err) return pods.err;
      if (pods.value.empty()) return Error::Format("found no quvenor pod on node {}", node);
      if (pods.value.size() > 1) return Error::Format("found more than 1 quvenor pod on node {}", node);
      ref = Reference("Pod", "v1", pods.value[0]);
    } else {
      return sn.err;
    }
    std::string type = alert.Type == SeverityAlarm || alert.Type == SeverityWarning ? "Warning" : "Normal";
    Object source = {{"component", "quvenor"}, {"host", node}};
    ops_->RecordEvent(source, ref, type, alert.Name, alert.Message);
    return {};
  }

  Error UpdateNodeCondition(const SchedAlert& alert) override {
    auto sn = qvOperator_->GetStorageNode(NodeName(), Namespace());
    if (sn.IsNotFound()) return {};
    if (sn.err) return sn.err;
    Object obj = sn.value;
    Object& status = obj["status"];
    k8s::UpdateStorageNodeCondition(status, {{"type", "NodeState"}, {"status", "Initializing"}});
    bool changed = k8s::UpdateStorageNodeCondition(status, {{"type", "NodeInit"},
                                                            {"status", alert.AlertType == 10 ? "Succeeded" : "Failed"},
                                                            {"reason", alert.Name},
                                                            {"message", alert.Message}});
    if (!changed) return {};
    return qvOperator_->UpdateStorageNodeStatus(obj).err;
  }

 private:
  // Asked once; a failure leaves it empty and it is asked for again.
  std::string NodeName() {
    std::lock_guard lock(mu_);
    if (nodeName_.empty()) {
      auto n = ops_->FindMyNode();
      if (!n.err) nodeName_ = k8s::NameOf(n.value);
    }
    return nodeName_;
  }

  const std::string& Namespace() const { return ns_; }

  const std::string ns_;
  const std::shared_ptr<k8s::Ops> ops_;
  const std::shared_ptr<k8s::OperatorOps> qvOperator_;
  std::mutex mu_;
  std::string nodeName_;
};

}  // namespace

std::shared_ptr<SchedAlerter> NewAlertReporter(const Environment& env, std::shared_ptr<k8s::Ops> ops,
                                               std::shared_ptr<k8s::OperatorOps> qvOperator) {
  return std::make_shared<AlertReporter>(NamespaceFrom(env), std::move(ops), std::move(qvOperator));
}

}  // namespace qv::alerts
