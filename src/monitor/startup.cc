// The start-up sequence: builds the process-wide objects in a fixed order,
// runs the install decision once, and leaves the process to its tasks.
#include "monitor/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "alerts/reporter.h"
#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/hexec.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/reaper.h"
#include "container/registries.h"
#include "container/startup.h"
#include "journal/cmd.h"
#include "k8sops/ops.h"
#include "monitor/cmdline.h"
#include "monitor/context.h"
#include "monitor/exitsignals.h"
#include "monitor/hooks.h"
#include "monitor/nodewatch.h"
#include "monitor/probes.h"
#include "monitor/process.h"
#include "monitor/scheduler.h"
#include "monitor/settings.h"
#include "monitor/termlog.h"
#include "monitor/upgradebudget.h"
#include "service/nsenter.h"
#include "servlet/servlet.h"
#include "utils/fileutil.h"
#include "utils/kubernetes.h"

namespace qv::monitor {
namespace {

constexpr const char* kTerminationLog = "/tmp/qv-termination-log";
constexpr const char* kHostTerminationLog = "/host_proc/1/root/var/lib/qvn/log/termination.log";

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) {
    log::WithError(ErrnoError("hostname", errno)).Warn("Could not get hostname - proceeding as 'localhost'");
    return "localhost";
  }
  return buf;
}

// Step 18: the termination log must not be writable by group or others.
void FixTerminationLogMode() {
  struct stat st {};
  if (::stat(kTerminationLog, &st) != 0) return;
  if ((st.st_mode & 0022) == 0) return;
  if (::chmod(kTerminationLog, 0644) != 0) {
    log::Warnf("Unable to change {} permissions: {}", kTerminationLog,
               ErrnoError(std::string("chmod ") + kTerminationLog, errno));
  }
}

// Step 21: the service must run unless something says it should not.
void EnsureServiceRuns(const InstallContext& ctx) {
  const Settings& s = ctx.settings;
  auto [active, err] = ctx.qvServiceCtl->IsActive();
  if (active && !err) {
    log::Info("Quvenor service is ACTIVE");
  } else if (s.ignoreQvDown) {
    log::Info("Ignoring Quvenor down due to '--ignore-qv-down'");
  } else if (s.schedulerName == "kubernetes" && utils::GetServiceRequest(ctx.myNode) == "stop") {
    log::Info("Ignoring Quvenor down due to qv/service=STOP label");
  } else if (ctx.runMode == "Uninstall") {
    // The labels disabled (or removed) the service at start-up.
    log::Info("Ignoring Quvenor down due to qv/enabled label");
  } else {
    log::WithError(err).Info("Quvenor service NOT active -- Starting ...");
    if (Error e = ctx.qvServiceCtl->Reload()) log::WithError(e).Warn("Could not reload services");
    if (Error e = ctx.qvServiceCtl->Start()) log::WithError(e).Error("Error starting quvenor service");
  }
}

[[noreturn]] void ParkForever() {
  // The process lives on in its background tasks until its container stops.
  for (;;) ::pause();
}

// The install context with what start-up reads and builds before anything
// else: the one read of the process environment, and the one cluster client.
std::shared_ptr<InstallContext> NewStartUpContext() {
  auto ctx = std::make_shared<InstallContext>();
  // Everything below is given this environment.
  ctx->env = ReadProcessEnvironment();
  ctx->svcOptions.busAddress = ctx->env->Get("DBUS_SYSTEM_BUS_ADDRESS");
  ctx->svcOptions.upstartJobs = std::make_shared<service::UpstartJobs>();
  // The cluster client loads its configuration on first use (outside
  // Kubernetes each use fails alike), so building it never fails. An exit
  // waits for the events it queued.
  ctx->k8s = k8s::NewOps({k8s::WithEnvironment(ctx->env), k8s::WithMetrics(ctx->metrics)});
  DrainEventsOnExit(ctx->k8s);
  return ctx;
}

// Steps 5-6: the alert manager, which reports to the cluster only under
// Kubernetes; the install path raises through ctx->alert.
void StartAlerts(InstallContext& ctx, const std::string& hostname) {
  alerts::ManagerOptions alertOpts;
  alertOpts.metrics = ctx.metrics;
  if (ctx.settings.schedulerName == "kubernetes") {
    alertOpts.alerter =
        alerts::NewAlertReporter(*ctx.env, ctx.k8s, k8s::NewOperatorOps({k8s::WithEnvironment(ctx.env)}));
  }
  auto alertManager = std::make_shared<alerts::Manager>(std::move(alertOpts));
  ctx.alert = HostAlertSink(alertManager, hostname);
  if (Error err = alertManager->Init("oci-mon-" + hostname, true,
                                     alerts::SinkFile | alerts::SinkScheduler | alerts::SinkQvOperator)) {
    log::Warnf("Alerts initialization failed, {}, proceeding without alert notifications", err);
  }
}

// Step 7: the scheduler, which finds this node; a failure ends the process.
void StartScheduler(InstallContext& ctx, Process& p) {
  const Settings& s = ctx.settings;
  if (!s.schedulerName.empty()) {
    if (Error err = initScheduler(s.schedulerName, p, *ctx.env, *ctx.k8s)) {
      std::string text = fmt::format("Could not init scheduler '{}': {}", s.schedulerName, err);
      log::Error(text);
      ctx.alert(alerts::QuvenorMonitorSchedulerInitializationFailed, text);
      ExitProcess(1);
    }
  }
  ctx.myNode = p.myNode;
}

// Step 10: the required mounts. Under Kubernetes a failure only marks the
// context (the install decision then asks for a new pod).
void CheckRequiredMounts(InstallContext& ctx) {
  std::vector<std::string> required;
  for (const auto& m : OciPrivateMounts()) required.push_back(m.substr(m.find(':') + 1));
  if (Error err = utils::ValidateMounted(required)) {
    log::Error(err.message());
    ctx.alert(alerts::QuvenorMonitorMountValidationFailed, err.message());
    if (ctx.settings.schedulerName != "kubernetes") ExitProcess(255);
    ctx.mountsInvalid = true;
  }
}

// Steps 11 and 17: endpoints and the REST server. It listens before the host
// and the container runtime are asked anything, so that the probes see the
// pod answer at once ("Node status UNKNOWN"); the controller and the
// container handler join it when they exist.
void StartRESTServer(InstallContext& ctx, Process& p) {
  const Settings& s = ctx.settings;
  std::tie(p.defaultEndpoint, p.nodeHealthURL) = servlet::GetDefaultEndpoints(s.restPort);
  std::string endpoint = s.restEndpoint.empty() ? p.defaultEndpoint : s.restEndpoint;
  std::string statusEndpoint =
      s.statusEndpoint.empty() ? servlet::GetDefaultStatusEndpoint(s.restPort) : s.statusEndpoint;
  auto [rest, restErr] = servlet::NewRESTServlet(nullptr, nullptr, endpoint, p.nodeHealthURL, s.versionText(), ctx.env,
                                                 statusEndpoint, ctx.metrics);
  if (restErr) {
    log::WithError(restErr).Error("Could not set up the REST server");
    ExitProcess(255);
  }
  ctx.restServer = std::move(rest);
  // "/livez" follows the node watch from its start; before it, the process
  // answering is enough (an install and its waits never fail it).
  ctx.watchLiveness = std::make_shared<WatchLiveness>();
  ctx.restServer->SetLivenessCallback([live = ctx.watchLiveness] { return live->Check(); });
  ctx.SetWatchedNode(p.myNode);
  log::Info("Activating REST server");
  ctx.restServer->Start();
}

// Steps 12-14: the host executor, its proxy, the service controller.
void BuildHostControls(InstallContext& ctx) {
  auto [hostExec, hostExecErr] = NewHostExec(kHostNsDir, ctx.env);
  if (hostExecErr) {
    log::WithError(hostExecErr).Error("Could not set up host command execution");
    ExitProcess(255);
  }
  ctx.hostExecutor = std::move(hostExec);
  SetHostProxyFromEnv(*ctx.hostExecutor, *ctx.env);
  auto [ctl, ctlErr] = service::NewQvOciServiceCtl("quvenor", ctx.settings.svcHandlerType, ctx.extlOptQvnDir,
                                                   ctx.hostExecutor, ctx.svcOptions);
  if (ctlErr) {
    std::string text = fmt::format("Could not init service controls: {}", ctlErr);
    log::Error(text);
    ctx.alert(alerts::QuvenorMonitorServiceControlsInitializationFailed, text);
    ExitProcess(255);
  }
  ctx.qvServiceCtl = std::move(ctl);
  ctx.restServer->SetServiceController(ctx.qvServiceCtl);
}

// Steps 15-16: the container handler.
void BuildContainerHandler(InstallContext& ctx, const Process& p) {
  const Settings& s = ctx.settings;
  log::Info("Setting up container handler");
  // A containerd or CRI runtime is reached from a helper process that lives
  // only while the runtime is used: this long-lived process never maps gRPC.
  auto ch =
      container::getContainerHandler(s.cntHandlerType, p.myNode, ctx.hostExecutor.get(), s.qvVersion, ctx.env, ctx.k8s,
                                     s.imageName, container::RuntimeHelper{"/proc/self/exe", kHostNsDir}, ctx.metrics);
  if (ch.err) {
    auto text = container::DescribeHandlerFailure(ch.err, p.bottleRocket);
    log::WithError(ch.err).Error(text.shortText);
    ctx.alert(alerts::QuvenorMonitorInstallFailed, text.longText);
    ExitProcess(Usage({text.longText}, s.args.empty() ? "" : s.args[0], DefaultParseEnv()));
  }
  ctx.myContainerID = ch.myContainerID;
  ctx.containerHandler = std::move(ch.handler);
  ctx.containerHandler->SetCleanupRemovesImage(s.cleanupImage);
  ctx.restServer->SetContainerHandler(ctx.containerHandler);
  ctx.metrics->SetBuildInfo(
      {s.versionText(), s.qvVersion, ctx.containerHandler->GetType().String(), ctx.qvServiceCtl->GetType()});
}

// The monitor's own check of the service: the health gauge and "/readyz"
// follow the service without anybody asking "/health". "/readyz" keeps it,
// so it lives as long as the REST server.
void StartServiceCheck(const std::shared_ptr<InstallContext>& ctx, const Process& p) {
  ServiceCheckInputs checkIn;
  checkIn.rest = ctx->restServer.get();
  if (ctx->settings.schedulerName == "kubernetes") checkIn.node = [ctx] { return ctx->WatchedNode(); };
  checkIn.isActive = [ctl = ctx->qvServiceCtl] { return ctl->IsActive(); };
  checkIn.isInstalled = [ctl = ctx->qvServiceCtl] { return ctl->IsInstalled(); };
  checkIn.lastInstall = [ctx] { return ctx->LastInstallError(); };
  ctx->upgradeGate = NewUpgradeGate(*ctx, p.hostname);
  checkIn.upgradeHold = [gate = ctx->upgradeGate] { return gate->HoldReason(); };
  ServiceCheckOptions checkOpts;
  checkOpts.metrics = ctx->metrics;
  auto serviceCheck = std::make_shared<ServiceCheck>(std::move(checkIn), std::move(checkOpts));
  ctx->restServer->SetReadinessCallback([serviceCheck] { return serviceCheck->Readiness(); });
  ctx->recheckService = [serviceCheck] { serviceCheck->Kick(); };
  serviceCheck->Start();
}

// Step 19: the install decision; its failure ends the process.
void RunInstallDecision(const std::shared_ptr<InstallContext>& ctx) {
  if (InstallError err = doInstallViaScheduler(ctx)) {
    // The node watch and the REST server may run already: every way out here
    // ends without freeing what they use. One that ends the process was
    // reported where it happened.
    if (err.EndsProcess()) ExitProcess(*err.exitStatus);
    log::Error(err.err.message());
    ctx->alert(alerts::QuvenorMonitorInstallFailed, err.err.message());
    ExitProcess(255);
  }
}

// Steps 20-23: termination-log sync, the service itself, the health state,
// the service's log (its tailer follows for the life of the process).
std::unique_ptr<journal::LogTailer> FinishStartUp(InstallContext& ctx) {
  const Settings& s = ctx.settings;
  initTerminationLogSync(kHostTerminationLog, kTerminationLog, s.schedulerName, ctx.restServer.get());
  EnsureServiceRuns(ctx);
  ctx.restServer->SetStateInstallFinished();
  ctx.recheckService();
  if (s.disableServiceLog) return nullptr;
  log::Infof("Start tailing {} logs", ctx.qvServiceCtl->GetServiceName());
  return journal::StartLogTailer(*ctx.qvServiceCtl, static_cast<uint64_t>(s.maxLogLines), ctx.hostExecutor.get(),
                                 {journal::WithEnvironment(ctx.env->List())});
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread exists, so that only the signal task takes them.
  BlockExitSignals();
  std::vector<std::string> args(argv, argv + argc);
  // Start-up fills the install context step by step; the install path and
  // the node watch work with it alone.
  auto ctx = NewStartUpContext();
  Settings& s = ctx->settings;
  Process p;  // lives as long as the process: Main never returns once tasks run

  // 1-3: the command line and the version (the log's form first, so that
  // every line is in it).
  if (ParseOutcome out = ApplyLogFormat(args, *ctx->env); out.exit) return out.status;
  log::Infof("Input arguments: {}", MaskCommandLine(args));
  if (ParseOutcome out = ParseArgs(args, s, DefaultParseEnv()); out.exit) return out.status;
  ComputeVersion(s);

  // 4-7: host name, alerts, scheduler. From here on every way out is
  // ExitProcess: background tasks start, and static destructors must not
  // free what they use.
  StartExitSignalTask([] { ExitProcess(0); });
  p.hostname = Hostname();
  StartAlerts(*ctx, p.hostname);
  StartScheduler(*ctx, p);
  log::Infof("OCI-Monitor computed version v{}", s.versionText());

  // 9: the zombie reaper; host commands then run under its protection.
  if (!s.disableReaper) {
    DefaultReaper().Start();
    ctx->svcOptions.protectRun = [](const std::function<Error()>& run) { return DefaultReaper().RunProtected(run); };
  }

  CheckRequiredMounts(*ctx);  // 10
  StartRESTServer(*ctx, p);   // 11, 17
  BuildHostControls(*ctx);    // 12-14
  BuildContainerHandler(*ctx, p);
  StartServiceCheck(ctx, p);
  FixTerminationLogMode();  // 18
  RunInstallDecision(ctx);
  auto tailer = FinishStartUp(*ctx);  // follows for the life of the process

  // 24.
  log::Info(ctx->runMode + " done - MAIN exiting");
  ParkForever();
}

}  // namespace qv::monitor
