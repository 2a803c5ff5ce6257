// Start-up's install decision and the node watch.
#include "monitor/nodewatch.h"

#include "alerts/alerts.h"
#include "common/log.h"
#include "k8sops/ops.h"
#include "monitor/install.h"
#include "monitor/labels.h"
#include "monitor/probes.h"
#include "utils/kubernetes.h"

namespace qv::monitor {

InstallError doInstallViaScheduler(const std::shared_ptr<InstallContext>& ctx) {
  const Settings& s = ctx->settings;
  auto hooksAndInstall = [&]() -> InstallError {
    // A script's failure that ends the process ends it before anything else runs.
    if (InstallError pre = runPrePostExec(*ctx, "PRE-EXEC", !s.ignorePreexecFail); pre.EndsProcess()) return pre;
    InstallError err = doInstall(*ctx, ctx->myNode);
    if (err.EndsProcess()) return err;
    if (InstallError post = runPrePostExec(*ctx, "POST-EXEC", !s.ignorePreexecFail); post.EndsProcess()) return post;
    return err;
  };
  if (s.schedulerName != "kubernetes") return hooksAndInstall();

  InstallError kept;
  if (utils::IsQvDisabled(ctx->myNode)) {
    // A node disabled already at start-up is handled as a fresh disablement.
    ctx->labelWatch = {};
    kept = watchNodeLabels(*ctx, ctx->myNode);
    ctx->runMode = "Uninstall";
  } else {
    kept = hooksAndInstall();
    if (kept.EndsProcess()) return kept;
  }
  log::Info("Activating node-watcher");
  // The watch keeps the context for as long as it runs.
  auto onLost = [ctx](const Error& err) {
    std::string text = fmt::format("Could not re-establish the watch on node {}, labels are not followed: {}",
                                   k8s::NameOf(ctx->myNode), err);
    ctx->alert(alerts::QuvenorMonitorSchedulerInitializationFailed, text);
  };
  std::shared_ptr<WatchLiveness> live = ctx->watchLiveness;
  auto onChange = [ctx, live](const k8s::Object& object) {
    ctx->SetWatchedNode(object);
    // An install or uninstall that a change starts may take long; the
    // watch counts as alive meanwhile.
    if (live) live->EnterCallback();
    Error err = watchNodeLabels(*ctx, object);
    if (live) live->LeaveCallback();
    if (ctx->recheckService) ctx->recheckService();
    return err;
  };
  auto onProgress = [live](bool ended) {
    if (!live) return;
    if (ended) {
      live->Ended({});
    } else {
      live->Beat();
    }
  };
  if (Error err = ctx->k8s->WatchNode(ctx->myNode, onChange, onLost, onProgress)) {
    log::WithError(err).Error("Could not activate node-watcher");
    // Labels are not followed: a new pod tries again.
    if (live) live->Ended(err);
  }
  return kept;
}

}  // namespace qv::monitor
