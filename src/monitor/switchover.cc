// Staged switch-over, rollback and finalize.
#include "monitor/switchover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/reaper.h"
#include "monitor/hooks.h"
#include "monitor/process.h"
#include "monitor/settings.h"
#include "utils/fileutil.h"
#include "utils/logutil.h"

namespace qv::monitor {
namespace {

namespace fs = std::filesystem;

struct moveDesc {
  std::string src;
  std::string dest;
};

bool UnitFileExists(service::QvController* ctl) { return ctl && UnitFileExistsLocally(ctl->GetUnitFileName()); }

void MakeParent(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    log::With("error", ec.message()).Errorf("Error creating parent directory {}", parent);
    return;
  }
  fs::permissions(parent, fs::perms(0755), ec);
  log::Debugf("> Created parent dir {}", parent);
}

Result<std::unique_ptr<service::QvController>> RebootController() {
  Process& p = GlobalProcess();
  return service::NewQvOciServiceCtl("quvenor-reboot", GlobalSettings().svcHandlerType, "", p.hostExecutor);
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

Error switchOciInstall(const std::vector<std::string>& arguments) {
  Process& p = GlobalProcess();
  const std::string optQvn = LocalPaths().optQvn;
  log::Info("Finalizing OCI install ...");
  const std::string rootfs = JoinPath({optQvn, "oci", "rootfs"});
  const std::string programs = JoinPath({optQvn, "bin"});
  const std::string version = SafeVersionWord(getQvVersion(rootfs));
  const std::string rollbackDir = fmt::format("{}-{}.ocimon.2rm", rootfs, version);
  const std::string stagingDir = JoinPath({optQvn, "oci/inst-staging"});
  const std::vector<moveDesc> preserve = {{rootfs, rollbackDir}, {programs, JoinPath({rollbackDir, "qvbin"})}};
  const std::vector<moveDesc> install = {{JoinPath({stagingDir, "oci/rootfs"}), rootfs},
                                         {JoinPath({stagingDir, "bin"}), programs}};

  for (const auto& m : install) {
    if (!utils::IsExist(m.src)) return Error::Format("install aborted: missing {}", m.src);
  }
  if (utils::IsExist(rollbackDir)) {
    log::Warnf("Directory {} not empty (purging now)", rollbackDir);
    std::error_code ec;
    fs::remove_all(rollbackDir, ec);
  }

  bool armed = true;
  auto rollback = [&] {
    log::Warnf("ROLLBACK: Rolling back {}/* to /opt/qvn/", rollbackDir);
    int errors = 0;
    for (auto it = preserve.rbegin(); it != preserve.rend(); ++it) {
      if (!utils::IsExist(it->dest)) continue;
      log::Infof("> purging {}", it->src);
      std::error_code ec;
      fs::remove_all(it->src, ec);
      MakeParent(it->src);
      if (Error err = moveFileOrDir(it->dest, it->src)) {
        log::Error(err.message());
        ++errors;
      } else {
        log::Infof("> mv {} {} -OK.", it->dest, it->src);
      }
    }
    log::Warnf("ROLLBACK: Rollback completed with {} errors", errors);
  };
  auto fail = [&](Error err) {
    if (armed) rollback();
    return err;
  };

  if (p.qvServiceCtl) {
    p.qvServiceCtl->WaitBeforeStop(std::chrono::seconds(15));
    log::Info("Stopping old build ...");
    if (Error err = p.qvServiceCtl->Stop()) log::WithError(err).Warn("Error stopping service (cont)");
  }

  auto carryOut = [&](const std::vector<moveDesc>& list) -> Error {
    for (const auto& m : list) {
      if (!utils::IsExist(m.src)) continue;
      MakeParent(m.dest);
      if (Error err = moveFileOrDir(m.src, m.dest)) return err;
      log::Infof("> mv {} {} -OK.", m.src, m.dest);
    }
    return {};
  };
  log::Info("Preserving old build ...");
  if (Error err = carryOut(preserve)) return fail(err);
  log::Info("Installing new build ...");
  if (Error err = carryOut(install)) return fail(err);
  {
    std::error_code ec;
    fs::remove_all(stagingDir, ec);
  }
  log::Info("New build installed - reconfiguring ...");

  std::vector<std::string> args = {"install", "-oci", JoinPath({p.extlOptQvnDir, "oci"})};
  args.insert(args.end(), arguments.begin(), arguments.end());
  FdWriter stderrW(2);
  utils::CachedWriter out(&stderrW);
  Error runErr = p.hostExecutor ? p.hostExecutor->Run(&out, JoinPath({p.extlOptQvnDir, "bin", "qv-runc"}), args)
                                : Error::New("no host executor");
  if (runErr) {
    std::string text = "Could not run `qv-runc install`: " + installerMessage(out.String());
    RaiseMonitorAlert(112, text);
    return fail(Error::Wrap(text, runErr));
  }
  armed = false;
  return {};
}

Error finalizeQvOciInstall(const installStatus& status) {
  Settings& s = GlobalSettings();
  Process& p = GlobalProcess();
  service::QvController* ctl = p.qvServiceCtl.get();
  const bool unitExisted = UnitFileExists(ctl);
  if (s.doSync) {
    log::Info("Running sync() before QV-OCI install/upgrade");
    ::sync();
  }
  if (status.needInstall) {
    if (Error err = switchOciInstall(status.savedArgs)) return err;
  }
  log::Warn("Reloading + Restarting quvenor service");
  if (!ctl) return Error::New("no service controller");
  if (Error err = ctl->Reload()) log::WithError(err).Warn("Error reloading service (cont)");
  if (!unitExisted) {
    if (ServiceRequestIs("disable")) {
      log::Info("Ignoring Quvenor service enablement due to qv/service=DISABLE label");
    } else {
      log::Warn("Initial install detected - enabling the Quvenor service");
      if (Error err = ctl->Enable()) log::WithError(err).Warn("Error enabling service (cont)");
    }
  }
  if (auto [reboot, err] = RebootController(); err) {
    log::WithError(err).Warnf("Error instantiating {} control", "quvenor-reboot");
  } else if (UnitFileExists(reboot.get())) {
    if (Error e = reboot->Enable()) log::WithError(e).Error("Could not enable quvenor-reboot");
  } else {
    log::Debugf("{} does not exist - skipping enablement", "quvenor-reboot");
  }
  if (ServiceRequestIs("stop")) {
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
