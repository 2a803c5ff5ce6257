// Staged switch-over, rollback and finalize.
#include "monitor/switchover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "alerts/alerts.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/reaper.h"
#include "monitor/hooks.h"
#include "utils/fileutil.h"
#include "utils/logutil.h"

namespace qv::monitor {
namespace {

namespace fs = std::filesystem;

struct MoveDesc {
  std::string src;
  std::string dest;
};

bool UnitFileExists(const Paths& local, service::QvController* ctl) {
  return ctl && UnitFileExistsLocally(local, ctl->GetUnitFileName());
}

// Creates the missing parents of a path. Only the directories made here get
// 0755: an existing /opt/qvn, /opt/qvn/oci or preserved rootfs keeps the mode
// the host gave it.
void MakeParent(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  std::vector<fs::path> missing;
  for (fs::path d = parent; !d.empty() && !utils::IsExist(d.string()); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: not ours to change
      log::With("error", ErrnoError("mkdir " + it->string(), errno).message())
          .Errorf("Error creating parent directory {}", parent.string());
      return;
    }
    ::chmod(it->c_str(), 0755);  // the umask may have taken bits away
  }
  log::Debugf("> Created parent dir {}", parent.string());
}

// A rootfs is recognised by its version file or its main program (an old
// build may lack the version file).
bool HoldsRootfs(const std::string& dir) {
  return utils::IsExist(dir, ".qv_version") || utils::IsExist(dir, "usr/local/bin/qv");
}

// The later of a path's change and modification times in nanoseconds (a
// rename sets the change time), 0 when unreadable.
int64_t ChangedAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return std::max(ns(st.st_ctim), ns(st.st_mtim));
}

// The rollback directories beside the installed rootfs that hold a preserved
// rootfs, the most recently moved first.
std::vector<std::string> PreservedBuilds(const std::string& rootfs) {
  const std::string prefix = fs::path(rootfs).filename().string() + "-";
  std::vector<std::pair<int64_t, std::string>> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(rootfs).parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = it->path().string();
    if (!HasPrefix(name, prefix) || !HasSuffix(name, ".ocimon.2rm")) continue;
    std::error_code tec;
    if (it->is_symlink(tec) || !it->is_directory(tec) || !HoldsRootfs(path)) continue;
    found.emplace_back(ChangedAt(path), path);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> dirs;
  for (auto& f : found) dirs.push_back(std::move(f.second));
  return dirs;
}

// One move with its parent made first and its success logged.
Error MoveLogged(const std::string& src, const std::string& dest) {
  MakeParent(dest);
  if (Error err = moveFileOrDir(src, dest)) return err;
  log::Infof("> mv {} {} -OK.", src, dest);
  return {};
}

Result<std::unique_ptr<service::QvController>> RebootController(const InstallContext& ctx) {
  return service::NewQvOciServiceCtl("quvenor-reboot", ctx.settings.svcHandlerType, "", ctx.hostExecutor);
}

}  // namespace

std::string SafeVersionWord(const std::string& version) {
  if (version.empty()) return "1.0.0";
  for (char c : version) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return "1.0.0";
  }
  if (version == "." || version == "..") return "1.0.0";
  return version;
}

Error moveFileOrDir(const std::string& src, const std::string& dest) {
  BufferWriter out;
  Error err = DefaultReaper().RunProtected([&] { return ExecAndWait({"/bin/mv", src, dest}, &out, &out); });
  if (!err) return {};
  log::With("error", err.message()).With("out", out.String()).Errorf("Could not move {} to {}", src, dest);
  return Error::Format("Could not move {} to {}: {}", src, dest, err);
}

Error recoverInterruptedSwitchOver(const Paths& local) {
  const std::string& optQvn = local.optQvn;
  const std::string rootfs = JoinPath({optQvn, "oci", "rootfs"});
  const std::string programs = JoinPath({optQvn, "bin"});
  const bool haveRootfs = utils::IsExist(rootfs);
  const bool havePrograms = utils::IsExist(programs);
  if (haveRootfs && havePrograms) return {};
  // Which preserved build the cut-short run left depends on how far it got:
  // with the programs still in place it had moved only the rootfs; with the
  // new rootfs already in place it had preserved both.
  const std::vector<std::string> found = PreservedBuilds(rootfs);
  auto fits = [&](const std::string& dir) {
    const bool hasPrograms = utils::IsExist(dir, "qvbin");
    if (havePrograms) return !hasPrograms;
    if (haveRootfs) return hasPrograms;
    return true;
  };
  auto pick = std::find_if(found.begin(), found.end(), fits);
  if (pick == found.end()) return {};
  const std::string from = *pick;
  log::Warnf("Interrupted switch-over found - restoring the build preserved in {}", from);
  auto fail = [](const Error& err) { return Error::Wrap("Could not restore the interrupted switch-over", err); };
  if (haveRootfs) {
    // The new rootfs without its programs came from the staging directory
    // and goes back there: to its old place, or beside the build staged
    // again meanwhile; the switch-over clears staging as usual.
    std::string aside = JoinPath({optQvn, "oci/inst-staging/oci/rootfs"});
    if (utils::IsExist(aside)) aside += ".interrupted";
    if (utils::IsExist(aside)) return fail(Error::Format("{} is in the way of {}", aside, rootfs));
    if (Error err = MoveLogged(rootfs, aside)) return fail(err);
  }
  // The programs first: the rootfs move takes the whole directory along.
  if (!havePrograms && utils::IsExist(from, "qvbin")) {
    if (Error err = MoveLogged(JoinPath({from, "qvbin"}), programs)) return fail(err);
  }
  if (Error err = MoveLogged(from, rootfs)) return fail(err);
  return {};
}

Error switchOciInstall(InstallContext& ctx, const std::vector<std::string>& arguments) {
  const std::string& optQvn = ctx.paths.optQvn;
  log::Info("Finalizing OCI install ...");
  // A run killed half-way left the old build in a rollback directory: it is
  // put back first, so that it is what gets preserved (and restored) now.
  if (Error err = recoverInterruptedSwitchOver(ctx.paths)) return err;
  const std::string rootfs = JoinPath({optQvn, "oci", "rootfs"});
  const std::string programs = JoinPath({optQvn, "bin"});
  const std::string version = SafeVersionWord(getQvVersion(rootfs));
  const std::string rollbackDir = fmt::format("{}-{}.ocimon.2rm", rootfs, version);
  const std::string stagingDir = JoinPath({optQvn, "oci/inst-staging"});
  const std::vector<MoveDesc> preserve = {{rootfs, rollbackDir}, {programs, JoinPath({rollbackDir, "qvbin"})}};
  const std::vector<MoveDesc> install = {{JoinPath({stagingDir, "oci/rootfs"}), rootfs},
                                         {JoinPath({stagingDir, "bin"}), programs}};

  for (const auto& m : install) {
    if (!utils::IsExist(m.src)) return Error::Format("install aborted: missing {}", m.src);
  }
  if (utils::IsExist(rollbackDir)) {
    log::Warnf("Directory {} not empty (purging now)", rollbackDir);
    std::error_code ec;
    fs::remove_all(rollbackDir, ec);
  }

  // The moves this run made, in order: the rollback undoes exactly these, so
  // a directory made only as a parent is never taken for a preserved build.
  struct MadeMove {
    MoveDesc move;
    bool preserved;  // the old build's: what is at its source now goes
  };
  std::vector<MadeMove> made;
  service::QvController* ctl = ctx.qvServiceCtl.get();
  bool wasActive = false;
  bool armed = true;
  auto rollback = [&] {
    log::Warnf("ROLLBACK: Rolling back {}/* to /opt/qvn/", rollbackDir);
    int errors = 0;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      const MoveDesc& m = it->move;
      if (!utils::IsExist(m.dest)) continue;
      if (it->preserved) {
        log::Infof("> purging {}", m.src);
        std::error_code ec;
        fs::remove_all(m.src, ec);
      }
      if (Error err = MoveLogged(m.dest, m.src)) {
        log::Error(err.message());
        ++errors;
      }
    }
    {
      // Made only as the parent of the programs: gone again if empty.
      std::error_code ec;
      if (fs::is_directory(rollbackDir, ec) && fs::is_empty(rollbackDir, ec)) fs::remove(rollbackDir, ec);
    }
    log::Warnf("ROLLBACK: Rollback completed with {} errors", errors);
    metrics::RollbackDone(errors == 0);
    // The old build is whole again: it serves until a later attempt.
    if (errors == 0 && wasActive) {
      log::Info("Starting restored build ...");
      if (Error err = ctl->Start()) log::WithError(err).Error("Error starting restored build");
    }
  };
  auto fail = [&](Error err) {
    if (armed) rollback();
    return err;
  };

  if (ctl) {
    auto [active, activeErr] = ctl->IsActive();
    if (activeErr) log::WithError(activeErr).Warn("Could not tell whether the service is active (cont)");
    wasActive = active && !activeErr;
    ctl->WaitBeforeStop(std::chrono::seconds(15));
    log::Info("Stopping old build ...");
    if (Error err = ctl->Stop()) log::WithError(err).Warn("Error stopping service (cont)");
  }

  auto carryOut = [&](const std::vector<MoveDesc>& list, bool preserved) -> Error {
    for (const auto& m : list) {
      if (!utils::IsExist(m.src)) continue;
      if (Error err = MoveLogged(m.src, m.dest)) return err;
      made.push_back({m, preserved});
    }
    return {};
  };
  log::Info("Preserving old build ...");
  if (Error err = carryOut(preserve, true)) return fail(err);
  log::Info("Installing new build ...");
  if (Error err = carryOut(install, false)) return fail(err);
  {
    std::error_code ec;
    fs::remove_all(stagingDir, ec);
  }
  log::Info("New build installed - reconfiguring ...");

  std::vector<std::string> args = {"install", "-oci", JoinPath({ctx.extlOptQvnDir, "oci"})};
  args.insert(args.end(), arguments.begin(), arguments.end());
  FdWriter stderrW(2);
  utils::CachedWriter out(&stderrW);
  Error runErr = ctx.hostExecutor ? ctx.hostExecutor->Run(&out, JoinPath({ctx.extlOptQvnDir, "bin", "qv-runc"}), args)
                                  : Error::New("no host executor");
  if (runErr) {
    std::string text = "Could not run `qv-runc install`: " + installerMessage(out.String());
    ctx.alert(alerts::QuvenorMonitorInstallFailed, text);
    return fail(Error::Wrap(text, runErr));
  }
  armed = false;
  return {};
}

Error finalizeQvOciInstall(InstallContext& ctx, const InstallStatus& status) {
  const Settings& s = ctx.settings;
  service::QvController* ctl = ctx.qvServiceCtl.get();
  const bool unitExisted = UnitFileExists(ctx.paths, ctl);
  if (s.doSync) {
    log::Info("Running sync() before QV-OCI install/upgrade");
    ::sync();
  }
  if (status.needInstall) {
    if (Error err = switchOciInstall(ctx, status.savedArgs)) return err;
  }
  log::Warn("Reloading + Restarting quvenor service");
  if (!ctl) return Error::New("no service controller");
  if (Error err = ctl->Reload()) log::WithError(err).Warn("Error reloading service (cont)");
  if (!unitExisted) {
    if (ctx.ServiceRequestIs("disable")) {
      log::Info("Ignoring Quvenor service enablement due to qv/service=DISABLE label");
    } else {
      log::Warn("Initial install detected - enabling the Quvenor service");
      if (Error err = ctl->Enable()) log::WithError(err).Warn("Error enabling service (cont)");
    }
  }
  if (auto [reboot, err] = RebootController(ctx); err) {
    log::WithError(err).Warnf("Error instantiating {} control", "quvenor-reboot");
  } else if (UnitFileExists(ctx.paths, reboot.get())) {
    if (Error e = reboot->Enable()) log::WithError(e).Error("Could not enable quvenor-reboot");
  } else {
    log::Debugf("{} does not exist - skipping enablement", "quvenor-reboot");
  }
  if (ctx.ServiceRequestIs("stop")) {
    log::Info("Ignoring Quvenor restart due to qv/service=STOP label");
    return {};
  }
  if (s.doSync) ::sync();
  ctl->WaitBeforeStop(std::chrono::seconds(15));
  if (Error err = ctl->Restart()) {
    log::WithError(err).Error("Error restarting Quvenor service");
    return err;
  }
  return {};
}

}  // namespace qv::monitor
