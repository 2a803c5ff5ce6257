// The OCI image install.
#include "monitor/ociinstall.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "alerts/alerts.h"
#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "monitor/cmdline.h"
#include "monitor/config_json.h"
#include "monitor/hooks.h"
#include "monitor/mounts.h"
#include "monitor/switchover.h"
#include "monitor/upgraderetry.h"
#include "utils/logutil.h"

namespace qv::monitor {
namespace {

namespace fs = std::filesystem;

// Modification time in nanoseconds, or an error.
Result<int64_t> ModTime(const std::string& path) {
  // The result is only meaningful on success: on failure the value is 0 and errno is captured
  // straight after the call, before anything else can overwrite it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, ErrnoError("stat " + path, errno)};
  // The seconds are widened to 64 bits before the multiplication, and the nanoseconds let two
  // writes within one second compare as different: 2 s and 5 ns give 2000000005.
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, {}};
}

std::string ToLower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a plain char is first
  // converted to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A marker counts only when its first occurrence is not at the very start.
bool HasMarker(const std::string& out, const std::string& marker) {
  // With the marker "SPEC UPDATED ", the output "x SPEC UPDATED " is found at 2 and counts. Output
  // that begins with the marker is found at 0 and does not, even if the marker occurs again later.
  size_t at = out.find(marker);
  return at != std::string::npos && at > 0;
}

// Removes the installer's one-shot container on every way out.
class CleanupGuard {
 public:
  // The handler is borrowed, not owned, so it must outlive the guard; a null one turns the
  // destructor into a no-op.
  CleanupGuard(container::Handler* h, std::string image, container::PullPolicy policy)
      : h_(h), image_(std::move(image)), policy_(std::move(policy)) {}
  ~CleanupGuard() {
    if (!h_) return;
    // Cleanup logs its own failures; an aborted clean-up is a normal outcome.
    if (Error err = h_->Cleanup(image_, "qv-oci-installer", policy_)) log::WithError(err).Debug("> installer clean-up");
  }

 private:
  container::Handler* h_;
  std::string image_;
  container::PullPolicy policy_;
};

}  // namespace

// Reads back the variable that PullQvImage adds to the service's environment. An unreadable
// configuration and a value that is too short both give "", so the caller goes on without a known
// digest instead of failing.
std::string getCurrentImageDigest(const Paths& local) {
  const std::string path = local.optQvn + "/oci/config.json";
  auto [value, err] = container::ExtractEnvFromOciConfig(path, "QV_IMAGE_DIGEST");
  if (err) {
    log::WithError(err).Debugf("Failed utils.ExtractEnvFromOciConfig({})", path);
    return "";
  }
  if (value.size() >= kMinDigestLength) return value;
  log::Warnf("Invalid digest length for persisted {}={} (got {}, expected {})", "QV_IMAGE_DIGEST", value, value.size(),
             kMinDigestLength);
  return "";
}

// Tests the markers in order, so "SPEC UNCHANGED " wins if several occur. Output without a known
// marker asks for a restart, which is the cautious answer. A false result does not cancel a
// restart that DecideRestart has already found necessary.
bool isRestartRequired(const std::string& output) {
  if (HasMarker(output, "SPEC UNCHANGED ")) {
    log::Info("runC spec unchanged");
    return false;
  }
  if (HasMarker(output, "SPEC CREATED ")) {
    log::Info("runC spec created - restart pending");
    return true;
  }
  if (!HasMarker(output, "SPEC UPDATED ")) {
    log::Warn("Could not determine if runC spec got updated - restart pending");
    return true;
  }
  log::Info("runC spec got updated - restart pending");
  return true;
}

InstallError PullQvImage(InstallContext& ctx, const std::string& image, const std::string& installedDigest,
                         InstallStatus& st, container::SimpleContainerConfig* config) {
  ctx.alert(alerts::QuvenorMonitorImagePullInPrgress,
            fmt::format("Quvenor image {} pull and extraction in progress", image));
  // needInstall still holds the result of the missing-files check here; the digest comparison
  // below runs only after the pull.
  auto [digest, pullErr] =
      ctx.containerHandler->PullAccordingToPolicy(image, installedDigest, ctx.settings.pullPolicy, st.needInstall);
  if (pullErr) {
    std::string text = fmt::format("Could not pull {}: {}", image, pullErr);
    log::Error(text);
    ctx.alert(alerts::QuvenorMonitorImagePullFailed, text);
    return InstallError::Exit(Error::New(text), 1);
  }
  log::Infof("Got requested Quvenor image {} with digest {}", image, digest);
  // This must happen before the caller's failed-upgrade check and before RunStagingInstall, as
  // both read the digest from this environment.
  config->Env.push_back("QV_IMAGE_DIGEST=" + digest);
  st.checkImageDigests(installedDigest, digest);
  return {};
}

// Starts from a full copy, so whatever is not overwritten below, such as the environment with the
// new digest, carries over from the monitor's own configuration.
container::SimpleContainerConfig InstallerContainerConfig(const container::SimpleContainerConfig& own,
                                                          const std::string& image,
                                                          const std::vector<std::string>& installOpts,
                                                          const std::string& hostStaging) {
  container::SimpleContainerConfig inst = own;
  inst.Name = "qv-oci-installer";
  inst.Image = image;
  inst.Entrypoint = {"/runc-entry-point.sh"};
  inst.Args = installOpts;
  // The monitor's own binds are replaced, not extended. The installer sees the host's staging
  // directory as /opt/qvn, so what it writes there does not touch the installed build.
  inst.Binds = {hostStaging + ":/opt/qvn", "/etc/qvn:/etc/qvn"};
  for (const char* key : {"io.kubernetes.container.name", "name"}) {
    // Only labels already present are renamed; operator[] alone would add the missing ones.
    if (inst.Labels.count(key)) inst.Labels[key] = "qv-oci-installer";
  }
  return inst;
}

InstallError UnpackQvImage(InstallContext& ctx, const std::string& image,
                           const container::SimpleContainerConfig& config) {
  const Settings& s = ctx.settings;
  // The same directory has two names: this path is valid inside the monitor's container, while the
  // bind below needs the path as the host sees it.
  const std::string stagingDir = JoinPath({ctx.paths.optQvn, "oci/inst-staging"});
  log::Info("Installing/Upgrading Quvenor OCI files (restart pending)");
  log::Infof("Cleaning up {} directory (if any)", stagingDir);
  std::error_code ec;
  // The error_code overloads do not throw, and they clear the code on success, so a failed removal
  // is not reported again by the checks below. Failures here only warn, and the installer still
  // runs.
  fs::remove_all(stagingDir, ec);
  if (ec) log::With("error", ec.message()).Warnf("Could not remove {} dir, and its content", stagingDir);
  fs::create_directories(stagingDir, ec);
  // Permissions are set only after a successful creation, so that a creation error is the one that
  // gets logged.
  if (!ec) fs::permissions(stagingDir, fs::perms(0700), ec);
  if (ec) log::With("error", ec.message()).Warnf("Could not create {} dir", stagingDir);

  container::SimpleContainerConfig inst =
      InstallerContainerConfig(config, image, s.installOpts, JoinPath({ctx.extlOptQvnDir, "oci/inst-staging"}));
  utils::DebugDumpObjectJS(ConfigForLog(inst), "ociInstaller conf");

  log::RelayWriter stdoutW("installer", 1);
  utils::CachedWriter out(&stdoutW);
  if (Error err = ctx.containerHandler->RunOnce(out, &inst)) {
    log::WithError(err).Error("Could not install " + image);
    std::string text = fmt::format("Could not install {}: {}", image, err);
    ctx.alert(alerts::QuvenorMonitorInstallFailed, text);
    // The exit status is whatever Usage returns after printing the message; the program name is
    // taken from the arguments only if there are any.
    return InstallError::Exit(Error::New(text), Usage({text}, s.args.empty() ? "" : s.args[0], DefaultParseEnv()));
  }
  return {};
}

UnitFileState UnitFileBeforeInstall(const InstallContext& ctx, const InstallStatus& st) {
  UnitFileState before;
  // A reinstall restarts the service in any case, so DecideRestart never looks at this state then.
  if (st.needInstall) return before;
  before.unitFile = ctx.qvServiceCtl ? ctx.qvServiceCtl->GetUnitFileName() : "";
  auto [mt, err] = ModTime(ctx.paths.LocalPathOf(before.unitFile));
  if (err) {
    // Not fatal: leaving mtime unset is how DecideRestart recognises a first configuration.
    log::WithError(err).Warn("Could not find service-file (is this initial install?)");
  } else {
    before.mtime = mt;
  }
  return before;
}

// Builds the command line in two parts: a head that depends on which build is run, and a rest with
// the user's options, mounts and environment. An installer failure still returns the output
// collected so far, next to the error.
Result<std::string> RunStagingInstall(InstallContext& ctx, InstallStatus& st,
                                      container::SimpleContainerConfig* config) {
  Settings& s = ctx.settings;
  // A reinstall runs the staged build's installer against the staged files.
  const std::string base = st.needInstall ? JoinPath({ctx.extlOptQvnDir, "oci/inst-staging"}) : ctx.extlOptQvnDir;
  const std::string program = JoinPath({base, "bin", "qv-runc"});
  std::vector<std::string> head = {"install"};
  if (st.needInstall) head = {"install", "-sysd", "/dev/null"};
  const std::string ociDir = JoinPath({base, "oci"});
  // The option is passed only when the directory differs from /opt/qvn/oci. With the host
  // directory /opt/qvn, the installed build needs no option, while a reinstall passes
  // /opt/qvn/oci/inst-staging/oci.
  if (ociDir != JoinPath({"/opt/qvn", "oci"})) {
    head.push_back("-oci");
    head.push_back(ociDir);
  }

  std::vector<std::string> rest;
  if (s.args.size() > 1) {
    // Element 0 is the program name. A first argument ending in "install", in any case, is dropped
    // because the head already has that command: {"mon", "Install", "-x"} and {"mon", "-x"} both
    // leave {"-x"}.
    size_t from = HasSuffix(ToLower(s.args[1]), "install") ? 2 : 1;
    rest.assign(s.args.begin() + static_cast<std::ptrdiff_t>(from), s.args.end());
  }
  auto [mounts, mountErr] = getMountsList(config, st.needInstall || st.needRestart, s, ctx.paths, ctx.extlOptQvnDir);
  if (mountErr) return {"", Error::Wrap("Error composing a list of mounts", mountErr)};
  for (const auto& m : mounts) {
    rest.push_back("-v");
    rest.push_back(m);
  }
  for (const auto& e : config->Env) {
    rest.push_back("-e");
    rest.push_back(e);
  }
  // Saved without the head, whose staging options fit this run only, and before the run, so that
  // the arguments are there even if it fails.
  st.savedArgs = rest;
  std::vector<std::string> args = head;
  args.insert(args.end(), rest.begin(), rest.end());

  const auto& lim = config->Limits;
  // The monitor's own limits are not turned into installer options; the warnings name the
  // parameter to use instead. Zero counts as no limit and stays silent.
  if (lim.Memory > 0) {
    log::Warnf("Memory limit NOT passed to Quvenor service (use `--memory {}` param instead)", lim.Memory);
  }
  if (lim.MemorySwap > 0) {
    log::Warnf("Memory swap limit NOT passed to Quvenor service (use `--memory-swap {}` param instead)",
               lim.MemorySwap);
  }
  if (lim.Cpus > 0)
    log::Warnf("CPUs limit NOT passed to Quvenor service (use `--cpus {:.2f}` param instead)", lim.Cpus);
  if (lim.CPUShares > 0) {
    log::Warnf("CPU shares limit NOT passed to Quvenor service (use `--cpu-shares {}` param instead)", lim.CPUShares);
  }

  log::RelayWriter stderrW("installer", 2);
  utils::CachedWriter out(&stderrW);
  // A missing executor takes the same path as a failed run, including the alert.
  Error runErr = ctx.hostExecutor ? ctx.hostExecutor->Run(&out, program, args) : Error::New("no host executor");
  if (runErr) {
    log::WithError(runErr).Error("Could not install QV-RunC");
    ctx.alert(alerts::QuvenorMonitorInstallFailed, InstallerMessage(out.String()));
    // The caller returns on this error without reaching DecideRestart, so the restart has to be
    // marked here.
    st.needRestart = true;
    return {out.String(), runErr};
  }
  return {out.String(), {}};
}

// Each check can only set needRestart, never clear it, so a restart asked for earlier stands
// whatever the later checks find.
Error DecideRestart(InstallContext& ctx, InstallStatus& st, const UnitFileState& before,
                    const std::string& installerOutput) {
  if (!st.needInstall) {
    if (before.mtime) {
      auto [mt, err] = ModTime(ctx.paths.LocalPathOf(before.unitFile));
      if (err) {
        // The unit file was there before the install and can no longer be read. The restart is
        // marked before returning, since the remaining checks are skipped.
        st.needRestart = true;
        return Error::Wrap("Could not stat " + before.unitFile, err);
      }
      // Strictly newer: a time going from 5000000000 to 5000000001 asks for a restart, an equal
      // one means the installer left the file alone.
      if (mt > *before.mtime) {
        log::Info("Quvenor service restart required due to updated " + before.unitFile);
        st.needRestart = true;
      }
    } else {
      log::Info("Quvenor service restart required due to initial config.");
      st.needRestart = true;
      if (ctx.qvServiceCtl) {
        // Reload comes before Enable, and a failure of either is only logged; the restart stays
        // marked.
        if (Error err = ctx.qvServiceCtl->Reload()) log::WithError(err).Error("Could not reload service.");
        if (ctx.ServiceRequestIs("disable")) {
          // A first config honours the label exactly as the finalize step does.
          log::Info("Ignoring Quvenor service enablement due to qv/service=DISABLE label");
        } else if (Error err = ctx.qvServiceCtl->Enable()) {
          log::WithError(err).Error("Could not enable service.");
        }
      }
    }
  } else {
    log::Info("Quvenor service restart required due to OCI upgrade/install");
    st.needRestart = true;
  }
  if (isRestartRequired(installerOutput)) {
    log::Info("Quvenor service restart required due to configuration update.");
    st.needRestart = true;
  }
  const std::string qvnConfig = JoinPath({ctx.paths.etcQvn, "config.json"});
  // Any stat failure counts, not just a missing file; the contents are not read.
  if (struct stat sb{}; ::stat(qvnConfig.c_str(), &sb) != 0) {
    log::WithError(ErrnoError("stat " + qvnConfig, errno)).Debug("Error stat /etc/qvn/config.json");
    log::Info("Quvenor service restart required due to missing/invalid /etc/qvn/config.json");
    st.needRestart = true;
  }
  return {};
}

InstallOutcome installQvFromOciImage(InstallContext& ctx, const std::string& image,
                                     container::SimpleContainerConfig* config) {
  log::Info("Preparing to download Quvenor image...");
  if (config) utils::DebugDumpObjectJS(ConfigForLog(*config), "OCI-Mon conf");

  InstallStatus st;
  ctx.RestSetStateInstalling();
  // A switch-over killed between its moves may have left the installed build
  // in a rollback directory: put it back before deciding what is missing.
  if (Error err = RecoverInterruptedSwitchOver(ctx)) {
    log::WithError(err).Error("Could not restore the build of an interrupted switch-over");
  }
  // Has to follow the recovery above, or a build still lying in a rollback directory would count
  // as missing.
  st.checkMissingFiles(ctx.paths);
  // Taken before the pull, because the digest comparison may set needInstall later. It tells a
  // complete build with another digest, which can keep serving during a back-off, from one with
  // missing files, which cannot.
  const bool wholeBuild = !st.needInstall;
  const std::string installed = getCurrentImageDigest(ctx.paths);

  if (InstallError err = PullQvImage(ctx, image, installed, st, config)) return {st, err};
  // A target that failed and was rolled back is not tried on every start:
  // the whole build in place keeps serving for a back-off.
  if (st.needInstall && wholeBuild && CheckFailedUpgrade(ctx, DigestInArgs(config->Env)).skip) return {};
  log::Debugf("Pre-install states: {}", st.GoString());

  // Declared outside the block so that the clean-up runs when the function returns, after the
  // staging install and the restart decision.
  std::optional<CleanupGuard> cleanup;
  if (st.needInstall) {
    if (InstallError err = UnpackQvImage(ctx, image, *config)) return {st, err};
    cleanup.emplace(ctx.containerHandler.get(), image, ctx.settings.pullPolicy);
  }

  log::Infof("Installing Quvenor OCI service to {}...", ctx.extlOptQvnDir);
  // Must be read before the staging install, which may rewrite the unit file; DecideRestart
  // compares against this state.
  const UnitFileState before = UnitFileBeforeInstall(ctx, st);
  auto [output, runErr] = RunStagingInstall(ctx, st, config);
  if (runErr) return {st, runErr};
  Error err = DecideRestart(ctx, st, before, output);
  return {st, err};
}

}  // namespace qv::monitor
