// Node-label watcher and uninstall.
#include "monitor/labels.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "alerts/alerts.h"
#include "common/log.h"
#include "common/metrics.h"
#include "monitor/hooks.h"
#include "monitor/install.h"
#include "monitor/upgraderetry.h"
#include "utils/kubernetes.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;

bool IsNode(const nlohmann::json& obj) {
  if (!obj.is_object()) return false;
  auto kind = obj.find("kind");
  if (kind != obj.end() && kind->is_string() && kind->get<std::string>() != "Node") return false;
  return obj.contains("metadata");
}

bool IsUninstallValue(const std::string& value) {
  const auto& values = utils::UninstallValues();
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Whether the labels ask for an uninstall, read without taking the request:
// a "qv/service" request is removed from the node only once the uninstall has
// run, so that a failed one is tried again on the next node change.
bool UninstallAsked(const nlohmann::json& node, bool* byServiceLabel) {
  auto labels = k8s::LabelsOf(node);
  auto enabled = labels.find(utils::kQvEnabledLabel);
  std::string enabledValue = enabled == labels.end() ? "" : enabled->second;
  std::transform(enabledValue.begin(), enabledValue.end(), enabledValue.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  *byServiceLabel = false;
  if (IsUninstallValue(enabledValue)) return true;
  *byServiceLabel = IsUninstallValue(utils::GetServiceRequest(node));
  return *byServiceLabel;
}

// The install decision run from the node watch.
void InstallFromWatch(InstallContext& ctx, const nlohmann::json& node) {
  InstallError err = doInstall(ctx, node);
  if (err) {
    // Reported where it happened: only the exit is left.
    if (err.EndsProcess()) ExitProcess(*err.exitStatus);
    log::WithError(err.err).Error("Could not install Quvenor service");
  }
  // Readiness waits for an install that succeeds.
  ctx.SetLastInstallError(err.err);
  // The install moved the health state to installing; the service's own
  // health decides again from here on.
  ctx.RestSetStateInstallFinished();
}

void ServiceRequest(InstallContext& ctx, const nlohmann::json& node) {
  std::string request = utils::GetServiceRequest(node);
  if (request.empty()) return;
  std::string& last = ctx.labelWatch.lastServiceRequest;
  if (request == last) {
    log::Debugf("> Ignoring REPEATED service-request for {}", request);
    return;
  }
  Error err = ctx.qvServiceCtl ? ctx.qvServiceCtl->HandleRequest(request) : Error::New("no service controller");
  ctx.metrics->ServiceRequest(metrics::RequestSource::Label, request, !err);
  if (err) {
    log::Error(err.message());
    return;
  }
  if (request == "restart") {
    if (Error err = utils::RemoveServiceLabel(*ctx.k8s, node))
      log::WithError(err).Warn("Could not remove the service label");
    last.clear();
  } else {
    last = request;
  }
}

}  // namespace

Error watchNodeLabels(InstallContext& ctx, const nlohmann::json& object) {
  if (!IsNode(object)) return Error::Format("invalid object type on node watch: {}", object.dump());
  if (log::IsLevelEnabled(log::Level::Trace)) {
    auto labels = object["metadata"].value("labels", nlohmann::json::object());
    log::Tracef("WATCH labels: {}", labels.dump());
  }
  bool disabled = utils::IsQvDisabled(object);
  bool& wasDisabled = ctx.labelWatch.wasDisabled;
  bool was = wasDisabled;
  wasDisabled = disabled;
  if (!disabled && was) {
    log::Info("Requested QV-enablement via labels");
    InstallFromWatch(ctx, object);
  } else if (disabled && !was) {
    log::Info("Requested QV-disablement via labels");
    bool byServiceLabel = false;
    if (UninstallAsked(object, &byServiceLabel)) {
      if (Error err = doUninstall(ctx)) {
        // The labels stay as they are and the node still counts as enabled,
        // so that the next node change tries the uninstall again.
        std::string text = fmt::format("Could not uninstall Quvenor service: {}", err);
        log::Error(text);
        ctx.alert(alerts::QuvenorMonitorInstallFailed, text);
        wasDisabled = was;
      } else {
        // "qv/enabled" first: a node change between the two writes must
        // still read as disabled, or it would install again.
        if (Error e = utils::DisableQv(*ctx.k8s, object)) {
          log::WithError(e).Errorf("Could not set label {}=false", utils::kQvEnabledLabel);
        }
        if (byServiceLabel) {
          // The request is carried out: the change that still shows it is a repeat.
          ctx.labelWatch.lastServiceRequest = utils::GetServiceRequest(object);
          if (Error e = utils::RemoveServiceLabel(*ctx.k8s, object)) {
            log::WithError(e).Warnf("Could not remove label {}", utils::kQvServiceLabel);
          }
        }
      }
    } else {
      log::Warn(
          "Label 'qv/enable=false' set directly, not removing the OCI install (use qv/enable=remove to uninstall)");
    }
  } else {
    ServiceRequest(ctx, object);
    // The operator's word on a held-back target: taken (and removed) here,
    // so the install decision tries the target now.
    if (!disabled && ConsumeUpgradeRetryLabel(ctx, object)) InstallFromWatch(ctx, object);
  }
  return {};
}

Error doUninstall(InstallContext& ctx) {
  auto* ctl = ctx.qvServiceCtl.get();
  if (!ctl) return Error::New("no service controller");
  log::Info("Stopping Quvenor service");
  ctl->WaitBeforeStop(15s);
  if (Error err = ctl->Stop()) return err;
  log::Info("Disabling Quvenor service");
  if (Error err = ctl->Disable()) return err;
  log::Info("Removing Quvenor service bind-mount (if any) and uninstall");
  if (Error err = ctl->Remove()) return err;

  auto [reboot, err] =
      service::NewQvOciServiceCtl("quvenor-reboot", ctx.settings.svcHandlerType, "", ctx.hostExecutor, ctx.svcOptions);
  if (err) {
    log::WithError(err).Warnf("Error instantiating {} control", "quvenor-reboot");
    return {};
  }
  if (UnitFileExistsLocally(ctx.paths, reboot->GetUnitFileName())) {
    if (Error e = reboot->Stop()) log::WithError(e).Error("Could not stop quvenor-reboot");
    if (Error e = reboot->Disable()) log::WithError(e).Error("Could not disable quvenor-reboot");
    if (Error e = reboot->Remove()) log::WithError(e).Error("Could not remove quvenor-reboot");
  } else {
    log::Debugf("{} does not exist - skipping removal", "quvenor-reboot");
  }
  return {};
}

}  // namespace qv::monitor
