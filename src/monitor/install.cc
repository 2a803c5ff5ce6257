// The install decision and the host-side hook scripts.
#include "monitor/install.h"

#include <cstdlib>
#include <cstring>

#include "alerts/alerts.h"
#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"
#include "monitor/config_json.h"
#include "monitor/hooks.h"
#include "monitor/mounts.h"
#include "monitor/ociinstall.h"
#include "monitor/scheduler.h"
#include "monitor/switchover.h"
#include "monitor/upgradebudget.h"
#include "utils/kubernetes.h"
#include "utils/logutil.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;

// Works out whether the service on this node needs an install, an upgrade or only a restart, and
// carries it out. doInstall reads the monitor's own container config and completes it step by step
// with the image and the filtered environment, after finding the host directory and choosing the
// health probe. The same config then goes to installQvFromOciImage, so changes to it have to come
// before that call. The status that comes back decides whether the switch-over is finalized. An
// error with an exit status is passed up as it is, because ending the process is left to the
// caller.
const std::vector<std::function<bool(const std::string&)>>& EnvFilters() {
  static const RE2 path("^PATH$");
  static const RE2 registry("^REGISTRY_(?:USER|PASS|CONFIG|SECRET)$");
  // Exempts the cluster's own variables from the discovery filter: KUBERNETES_SERVICE_HOST stays
  // although it ends in _SERVICE_HOST.
  static const RE2 own("^(?:KUBE_DNS|KUBERNETES)_");
  // Goes by the shape of the name alone: REDIS_SERVICE_HOST and REDIS_PORT_6379_TCP are dropped,
  // and so is an APP_PORT that has nothing to do with discovery.
  static const RE2 discovery(".*_(?:SERVICE_HOST|PORT|PORT_[0-9A-Z_]+)$");
  static const std::vector<std::function<bool(const std::string&)>> filters = {
      [](const std::string& n) { return RE2::PartialMatch(n, path); },
      [](const std::string& n) { return RE2::PartialMatch(n, registry); },
      [](const std::string& n) { return !RE2::PartialMatch(n, own) && RE2::PartialMatch(n, discovery); },
  };
  return filters;
}

// A null node, or one without the field, gives an empty string instead of an exception;
// ContainerRuntimeEntry then leaves the runtime's name out.
std::string NodeRuntimeVersion(const nlohmann::json& node) {
  if (!node.is_object()) return "";
  auto status = node.find("status");
  if (status == node.end() || !status->is_object()) return "";
  auto info = status->find("nodeInfo");
  if (info == status->end() || !info->is_object()) return "";
  auto v = info->find("containerRuntimeVersion");
  return v != info->end() && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// Appends to `removed` without clearing it, so the pointer must not be null. Kept entries stay in
// their order.
std::vector<std::string> FilterServiceEnv(const std::vector<std::string>& env, std::vector<std::string>* removed) {
  std::vector<std::string> kept;
  for (const auto& e : env) {
    // Only the name is tested, not the value. Without a '=' find returns npos and the whole entry
    // counts as the name.
    std::string name = e.substr(0, e.find('='));
    bool drop = false;
    for (const auto& f : EnvFilters()) {
      if (f(name)) {
        drop = true;
        break;
      }
    }
    if (drop) {
      removed->push_back(name);
      log::Tracef("Removing {} entry from ENV", Quote(MaskEnvEntry(e)));
    } else {
      kept.push_back(e);
    }
  }
  return kept;
}

std::string ContainerRuntimeEntry(const std::string& handlerType, const std::string& nodeRuntimeVersion) {
  std::string entry = "CONTAINER_RUNTIME=" + handlerType;
  if (handlerType == "cri" && !nodeRuntimeVersion.empty()) {
    static constexpr const char* kCut = " \t:/";
    // A version that starts with a separator has no name before it: keep it whole.
    size_t cut = std::strchr(kCut, nodeRuntimeVersion[0]) ? std::string::npos : nodeRuntimeVersion.find_first_of(kCut);
    entry += "/" + nodeRuntimeVersion.substr(0, cut);
  }
  return entry;
}

// The callback holds its own share of the executor, so it stays usable after doInstall has
// returned. Without an executor it reports an error on each call rather than a healthy service.
std::function<Error()> qvctlProbe(std::string command, std::shared_ptr<HostExec> executor) {
  return [command = std::move(command), executor = std::move(executor)]() -> Error {
    if (!executor) return Error::New("no host executor");
    BufferWriter out;
    // A wedged qvctl must not hang health requests for ever.
    Error err = RunWithTimeout(*executor, service::kQvctlStatusTimeout, &out, command, {"status"}).err;
    std::string text = out.String();
    // What qvctl printed explains a failure better than the run's error, which is used only when
    // there was no output.
    if (err) {
      if (!text.empty()) return Error::New(text);
      return Error::Wrap(command + " returned error", err);
    }
    std::string first = text.substr(0, text.find('\n'));
    if (first.find("QV is operational") != std::string::npos) return {};
    return Error::New(first);
  };
}

// `name` is the environment variable that holds the script text, not a path. A missing host
// executor counts as a failed script. When not `fatal`, the error is still returned to the caller,
// but without an exit status and without an alert.
InstallError runPrePostExec(InstallContext& ctx, const std::string& name, bool fatal) {
  const std::string script = ctx.env->Get(name);
  if (script.empty()) {
    log::Debugf("Skipping {} (not specified)", name);
    return {};
  }
  // The script may carry credentials: every text about it is masked, as the
  // host run's own line is.
  const std::string shown = SharedAnon().Replace(script);
  log::With("cmd", shown).Infof("Running {} script", name);
  BufferWriter out;
  Error err =
      ctx.hostExecutor ? ctx.hostExecutor->Run(&out, "/bin/sh", {"-c", script}) : Error::New("no host executor");
  if (!err) return {};
  if (!fatal) {
    log::WithError(err).With("out", out.String()).Warnf("Ignoring error with {} `{}`", name, shown);
    return err;
  }
  std::string text = fmt::format("Error running {} `{}`: {}", name, shown, err);
  log::With("out", out.String()).Error(text);
  ctx.alert(alerts::QuvenorMonitorPrePostExecutionFailed, text);
  return InstallError::Exit(Error::New(text), 1);
}

InstallError doInstall(InstallContext& ctx, const nlohmann::json& node) {
  Settings& s = ctx.settings;
  ctx.SetInstallNode(node);
  if (!ctx.containerHandler) {
    return Error::New("Could not extract my container's configuration: no container handler");
  }
  container::Handler& handler = *ctx.containerHandler;
  auto [config, err] = handler.ExtractConfig(ctx.myContainerID);
  if (err) return Error::Wrap("Could not extract my container's configuration", err);
  handler.SortConfigElements(config.get());

  // With invalid mounts nothing is installed. A delete request that succeeds gets two more minutes
  // to take this process down; if the process still runs after that, or the request failed, the
  // result is exit status 255.
  if (s.schedulerName == "kubernetes" && ctx.mountsInvalid) {
    log::Warnf("POD restart requested (in {})", FormatDuration(2min));
    ctx.sleep(120s);
    Error delErr = utils::DeleteMyPOD(*ctx.k8s, config->Labels, false);
    if (!delErr) {
      log::Infof("POD delete request sent, waiting for POD to get recycled (upto {})", FormatDuration(2min));
      ctx.sleep(120s);
    }
    std::string labels = "map[";
    bool first = true;
    for (const auto& [k, v] : config->Labels) {
      labels += (first ? "" : " ") + k + ":" + v;
      first = false;
    }
    log::WithError(delErr).With("labels", labels + "]").Error("Error attempting to delete POD");
    return InstallError::Exit(Error::Wrap("Error attempting to delete POD", delErr), 255);
  }

  // This is the host's path behind /opt/qvn. It has to be known before the steps below, which act
  // on the host, where the container's own path may not exist.
  auto [dir, dirErr] = findExtlOptQvnDir(config.get());
  ctx.extlOptQvnDir = dir;
  if (dirErr) return Error::Wrap("Could not find where my /opt/qvn is mounted", dirErr);
  if (ctx.qvServiceCtl) ctx.qvServiceCtl->SetExternalOptQvnDir(ctx.extlOptQvnDir);
  SelinuxFix(ctx.paths.optQvn, ctx.extlOptQvnDir, ctx.hostExecutor.get());

  if (!config->IsHostNetworkMode || s.forceQvctlHcProbe) {
    if (s.forceQvctlHcProbe) {
      log::Info("Forcing healthcheck via qvctl@host");
    } else {
      log::Info("Detected private (not HostNetwork) setting - will track quvenor status via qvctl");
    }
    std::shared_ptr<HostExec> quiet;
    if (ctx.hostExecutor) {
      // The quiet setting goes on a clone, so that the frequent health probes do not log while the
      // install's own commands still do.
      quiet = ctx.hostExecutor->Clone();
      quiet->SetQuiet();
    }
    ctx.RestResetExternalStatusCallback(qvctlProbe(JoinPath({ctx.extlOptQvnDir, "bin", "qvctl"}), quiet));
  } else {
    log::Info("Detected HostNetwork setting - will track quvenor status via REST");
  }

  updateDefaultsFromKubernetes(config.get(), s.pullPolicy, &handler, *ctx.env, *ctx.k8s);
  std::string image = handler.ComposeQvEnterpriseImageURN(config->Image, s.qvVersion, "QV_IMAGE");
  if (!ctx.env->Lookup("QV_IMAGE")) config->Env.push_back("QV_IMAGE=" + image);

  std::vector<std::string> removed;
  std::vector<std::string> env = FilterServiceEnv(config->Env, &removed);
  // Logged from two names up; a single removed name shows only in the trace line of
  // FilterServiceEnv.
  if (removed.size() > 1) log::Infof("Removed env variables: [{}]", Join(removed, " "));
  std::string type = handler.GetType().String();
  // Added after the filter, from the handler and the node object rather than from the monitor's
  // own environment.
  if (!type.empty()) env.push_back(ContainerRuntimeEntry(type, NodeRuntimeVersion(node)));
  config->Env = env;
  utils::DebugDumpObjectJS(ConfigForLog(*config), "OPTIONS");

  metrics::InstallTimer installTimer(*ctx.metrics);  // recorded on every way out
  auto [status, instErr] = installQvFromOciImage(ctx, image, config.get());
  // `initial` is tested first because a first install sets needInstall as well. The kind is set
  // before the error checks, so a failed attempt is also recorded under its kind.
  installTimer.SetKind(status.initial       ? metrics::InstallKind::First
                       : status.needInstall ? metrics::InstallKind::Upgrade
                                            : metrics::InstallKind::None);
  // Returned unwrapped: Error::Wrap takes only the inner error and would lose the exit status.
  if (instErr.EndsProcess()) return instErr;
  if (instErr) return Error::Wrap("Could not install Quvenor service", instErr.err);
  if (status.needRestart || status.needInstall) {
    const bool slot = TakeUpgradeSlot(ctx, status);
    Error e = finalizeQvOciInstall(ctx, status);
    // Called before the error check, so that a failed finalize is reported to it too, together
    // with whether a slot was taken.
    SwitchOverDone(ctx, slot, e);
    if (e) return Error::Wrap("Could not finalize OCI install", e);
  } else {
    log::Info("Quvenor service restart not required.");
  }
  installTimer.Succeeded();
  return {};
}

}  // namespace qv::monitor
