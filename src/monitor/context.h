// What the install path works with, built once by start-up: the settings, the
// runtime and service handles, the cluster client, the local paths, where
// alerts go, how it waits and the node watch's memory. No install step reads a process-wide record or
// ends the process itself: a failure that ends it carries its exit status up
// to Main or the node watch's entry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/env.h"
#include "common/errors.h"
#include "common/hexec.h"
#include "common/metrics.h"
#include "container/handler.h"
#include "k8sops/ops.h"
#include "monitor/process.h"
#include "monitor/settings.h"
#include "service/qv-oci.h"

namespace qv::alerts {
class Manager;
}

namespace qv::servlet {
class OciRESTServlet;
}

namespace qv::monitor {

class WatchLiveness;
class UpgradeGate;

// A failure of the install path. A plain one is reported by the caller and
// the monitor goes on. One with an exit status was reported where it
// happened (its log line, its alert, the usage text) and ends the process with
// that status; nothing else runs before the exit.
struct [[nodiscard]] InstallError {
  Error err;
  std::optional<int> exitStatus;

  InstallError() = default;
  InstallError(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor): a plain error goes on
  static InstallError Exit(Error e, int status) {
    InstallError r(std::move(e));
    r.exitStatus = status;
    return r;
  }
  explicit operator bool() const { return err || exitStatus.has_value(); }
  bool EndsProcess() const { return exitStatus.has_value(); }
};

// Raises a monitor alert (type, message); a failure to raise is the sink's.
using AlertSink = std::function<void(int type, const std::string& message)>;
// Alerts through the given manager with the host's name, as start-up's own;
// a failure is logged at debug.
AlertSink HostAlertSink(std::shared_ptr<alerts::Manager> alerts, std::string hostname);

// What the node watch remembers from one node event to the next: it acts on
// changes of the labels, not on their state.
struct LabelWatchState {
  bool wasDisabled = false;
  std::string lastServiceRequest;  // the last one carried out, unless "restart"
};

// Start-up fills it in its own order and then shares it with the node watch.
struct InstallContext {
  Settings settings = NewSettings();
  // The environment start-up read, and what the install decisions learn for
  // later runs (the registry secret, imported secrets): the handler, the host
  // executor and the REST server share it.
  EnvironmentPtr env = NewEnvironment();
  // The cluster client start-up built over that environment (it connects on
  // first use); the install steps, the node watch, the container handler and
  // the alert reporter share it. Unset: one over an empty environment, which
  // finds no cluster.
  std::shared_ptr<k8s::Ops> k8s = k8s::NewOps();
  std::shared_ptr<HostExec> hostExecutor;
  std::shared_ptr<service::QvController> qvServiceCtl;
  // What every host service controller is built with: the system bus of the
  // monitor's environment, the reaper's protection once it runs; tests give a
  // clock whose waits take no time.
  service::ControllerOptions svcOptions;
  std::shared_ptr<container::Handler> containerHandler;
  std::string myContainerID;
  Paths paths;
  std::shared_ptr<servlet::OciRESTServlet> restServer;  // none in tests
  AlertSink alert = [](int, const std::string&) {};
  // Where the install path records (start-up's registry, which "/metrics"
  // serves); unset: one of the context's own.
  metrics::RegistryPtr metrics = metrics::NewRegistry();
  // The install's own waits (the pod restart's); tests pass no time.
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };

  nlohmann::json myNode;  // start-up's node object; null without Kubernetes
  bool mountsInvalid = false;
  // Learnt by the install decision.
  std::string extlOptQvnDir = "/opt/qvn";
  std::string runMode = "Install";
  // Used by the node watch's task alone (and by start-up before it exists).
  LabelWatchState labelWatch;
  // The node watch's signs of life for "/livez"; none in tests.
  std::shared_ptr<WatchLiveness> watchLiveness;
  // The upgrade budget and what holds an upgrade back; none: no budget.
  std::shared_ptr<UpgradeGate> upgradeGate;
  // Asks the monitor's own service check to run now (readiness follows an
  // install or a label change at once); none in tests.
  std::function<void()> recheckService;

  // The REST server's install state and health callback, when a server exists.
  void RestSetStateInstalling() const;
  void RestSetStateInstallFinished() const;
  void RestResetExternalStatusCallback(std::function<Error()> cb) const;

  // The node object of the install decision that runs now; the install steps
  // obey its labels, not those of a node read long before.
  void SetInstallNode(nlohmann::json node);
  // Under Kubernetes: whether that node's "qv/service" request is `word`.
  bool ServiceRequestIs(const std::string& word) const;

  // The node as the watch delivered it last (start-up's before that): the
  // labels that readiness compares the service with.
  void SetWatchedNode(nlohmann::json node);
  nlohmann::json WatchedNode() const;
  // The failure of the last install decision that the node watch ran; none
  // after a success.
  void SetLastInstallError(Error err);
  Error LastInstallError() const;

 private:
  mutable std::mutex installNodeMu_;
  nlohmann::json installNode_;
  nlohmann::json watchedNode_;
  Error lastInstallError_;
};

}  // namespace qv::monitor
