// Staged switch-over, rollback and finalize.
#include "monitor/switchover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <tuple>

#include "alerts/alerts.h"
#include "common/gofmt.h"
#include "common/io.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/reaper.h"
#include "monitor/exitsignals.h"
#include "monitor/hooks.h"
#include "monitor/switchjournal.h"
#include "monitor/upgraderetry.h"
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
  return service::NewQvOciServiceCtl("quvenor-reboot", ctx.settings.svcHandlerType, "", ctx.hostExecutor,
                                     ctx.svcOptions);
}

// A version as the journal keeps it: a plain word of bounded length, so that
// any version file gives a journal that reads back.
std::string JournalVersion(const std::string& version) {
  return SafeVersionWord(version).substr(0, kMaxJournalVersionSize);
}

bool IsRealDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Where a piece of the new build goes when its switch-over is undone: back
// to its place in staging, or beside the build staged again meanwhile; the
// next unpack or switch-over clears staging as usual.
Result<std::string> AsideInStaging(const std::string& staged, const std::string& installed) {
  std::string aside = staged;
  if (utils::IsExist(aside)) aside += ".interrupted";
  if (utils::IsExist(aside)) return {"", Error::Format("{} is in the way of {}", aside, installed)};
  return {aside, {}};
}

// Whether the service starts at boot, read from the host's own files as the
// controllers leave them: the upstart job exists, or a systemd target wants
// the unit.
bool UnitEnabled(const Paths& local, service::QvController* ctl) {
  if (!ctl) return false;
  const std::string unit = ctl->GetUnitFileName();
  if (unit.empty()) return false;
  if (ctl->GetType() == service::kTypeNsUps) return UnitFileExistsLocally(local, unit);
  const fs::path file = local.LocalPathOf(unit);
  std::error_code ec;
  for (auto it = fs::directory_iterator(file.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!HasSuffix(name, ".wants") && !HasSuffix(name, ".requires")) continue;
    std::error_code lec;
    if (fs::exists(fs::symlink_status(it->path() / file.filename(), lec))) return true;
  }
  return false;
}

// The service is meant to run by its unit: enabled, and no label asks to stop
// or disable it.
bool MeantToRunByUnit(const InstallContext& ctx) {
  return UnitEnabled(ctx.paths, ctx.qvServiceCtl.get()) && !ctx.ServiceRequestIs("stop") &&
         !ctx.ServiceRequestIs("disable");
}

// The files the final installer rewrites, preserved with the old build: the
// runC configuration and the service's unit file.
constexpr char kConfDir[] = "qvconf";
constexpr char kAbsent[] = ".absent";  // the file was not there: a rollback removes it

struct ConfFile {
  std::string name;  // in the preserved copy
  std::string path;  // here
};

std::vector<ConfFile> ConfFiles(const Paths& local, service::QvController* ctl) {
  std::vector<ConfFile> files = {{"config.json", JoinPath({local.optQvn, "oci", "config.json"})}};
  if (ctl) {
    if (std::string unit = ctl->GetUnitFileName(); !unit.empty()) {
      files.push_back({fs::path(unit).filename().string(), local.LocalPathOf(unit)});
    }
  }
  return files;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
}

// Copies the files into the rollback directory; the copy appears whole (a
// renamed directory) or not at all.
Error PreserveConf(const std::string& rollbackDir, const std::vector<ConfFile>& files) {
  const std::string partial = JoinPath({rollbackDir, std::string(kConfDir) + ".partial"});
  std::error_code ec;
  fs::remove_all(partial, ec);
  MakeParent(JoinPath({partial, "x"}));
  for (const auto& f : files) {
    if (!utils::IsExist(f.path)) {
      if (Error err = WriteFileDurably(JoinPath({partial, f.name + kAbsent}), "", 0644)) return err;
      continue;
    }
    auto [content, err] = ReadWhole(f.path);
    if (err) return err;
    if (Error werr = WriteFileDurably(JoinPath({partial, f.name}), content, ModeOf(f.path))) return werr;
  }
  const std::string done = JoinPath({rollbackDir, kConfDir});
  if (::rename(partial.c_str(), done.c_str()) != 0) return ErrnoError("rename " + partial, errno);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  log::Infof("> preserved {} in {}", Join(paths, " "), done);
  return {};
}

// Puts the preserved files back and removes the copy. Returns whether the
// unit file was put back (the init system must read it again).
Result<bool> RestoreConf(const std::string& rollbackDir, const std::vector<ConfFile>& files) {
  const std::string dir = JoinPath({rollbackDir, kConfDir});
  std::error_code ec;
  fs::remove_all(dir + ".partial", ec);  // the final installer had not run yet
  if (!IsRealDir(dir)) return {false, {}};
  bool unit = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const ConfFile& f = files[i];
    const std::string copy = JoinPath({dir, f.name});
    if (utils::IsExist(copy)) {
      auto [content, err] = ReadWhole(copy);
      if (err) return {false, err};
      if (Error werr = WriteFileDurably(f.path, content, ModeOf(copy))) return {false, werr};
    } else if (utils::IsExist(copy + kAbsent)) {
      if (::unlink(f.path.c_str()) != 0) {
        if (errno == ENOENT) continue;
        return {false, ErrnoError("remove " + f.path, errno)};
      }
    } else {
      continue;
    }
    log::Infof("> restored {}", f.path);
    unit = unit || i > 0;
  }
  // Every file is back before the copy goes: a run killed here restores
  // them again.
  fs::remove_all(dir, ec);
  if (ec) return {false, Error::Wrap("Could not remove " + dir, Error::FromErrno(ec.message(), ec.value()))};
  return {unit, {}};
}

// What undoing an unfinished switch-over found.
struct Recovery {
  bool rolledBack = false;  // a switch-over was undone (or had not moved anything yet)
  bool meantToRun = false;  // its journal says the service is meant to run
  bool unitRestored = false;
};

// Undoes the switch-over that the journal describes, whatever step the
// killed run reached, in the order of the rollback: the new programs and
// rootfs back to staging, the preserved files, the old programs, the old
// rootfs. Every step is one rename, and which ones are left follows from the
// disk, so a run killed here too is finished by the next.
Result<Recovery> FollowJournal(const Paths& local, service::QvController* ctl, const SwitchJournal& j) {
  const std::string& optQvn = local.optQvn;
  const std::string rootfs = JoinPath({optQvn, "oci", "rootfs"});
  const std::string programs = JoinPath({optQvn, "bin"});
  const std::string staging = JoinPath({optQvn, "oci/inst-staging"});
  const std::string rollbackDir = JoinPath({optQvn, "oci", j.rollbackDir});
  const bool keptRootfs = j.oldRootfs && IsRealDir(rollbackDir);
  const bool keptPrograms = j.oldPrograms && utils::IsExist(rollbackDir, "qvbin");
  // What is installed now is the new build's once the old one's was moved
  // away (or when there was none).
  const bool newRootfs = utils::IsExist(rootfs) && (!j.oldRootfs || keptRootfs);
  const bool newPrograms = utils::IsExist(programs) && (!j.oldPrograms || keptPrograms);
  log::Warnf("Interrupted switch-over from {} to {} found - restoring the build preserved in {}",
             j.fromVersion.empty() ? "nothing" : j.fromVersion, j.toVersion, rollbackDir);
  auto fail = [](const Error& err) {
    return Result<Recovery>{{}, Error::Wrap("Could not restore the interrupted switch-over", err)};
  };
  for (auto [isNew, installed, staged] :
       {std::tuple<bool, std::string, std::string>{newPrograms, programs, JoinPath({staging, "bin"})},
        {newRootfs, rootfs, JoinPath({staging, "oci/rootfs"})}}) {
    if (!isNew) continue;
    auto [aside, err] = AsideInStaging(staged, installed);
    if (err) return fail(err);
    if (Error merr = MoveLogged(installed, aside)) return fail(merr);
  }
  Recovery r{true, j.serviceMeantToRun, false};
  auto [unit, confErr] = RestoreConf(rollbackDir, ConfFiles(local, ctl));
  if (confErr) return fail(confErr);
  r.unitRestored = unit;
  if (keptPrograms) {
    if (Error err = MoveLogged(JoinPath({rollbackDir, "qvbin"}), programs)) return fail(err);
  }
  if (keptRootfs) {
    if (Error err = MoveLogged(rollbackDir, rootfs)) return fail(err);
  } else if (IsRealDir(rollbackDir)) {
    std::error_code ec;
    if (fs::is_empty(rollbackDir, ec)) fs::remove(rollbackDir, ec);  // made only as a parent
  }
  if (Error err = RemoveSwitchJournal(SwitchJournalPath(optQvn))) return fail(err);
  log::Warn("Interrupted switch-over rolled back");
  return {r, {}};
}

// A node left by a monitor that kept no journal: its switch-over was cut
// short only when the rootfs is missing (a missing bin beside a present rootfs
// is a reinstall). A rollback directory with preserved files was made by a
// run that kept a journal, so it is a finished switch-over's, never this.
Result<Recovery> InferFromDisk(const Paths& local) {
  const std::string& optQvn = local.optQvn;
  const std::string rootfs = JoinPath({optQvn, "oci", "rootfs"});
  const std::string programs = JoinPath({optQvn, "bin"});
  if (utils::IsExist(rootfs)) return {};
  const bool havePrograms = utils::IsExist(programs);
  // With the programs still in place the cut-short run had moved only the
  // rootfs; without them it had preserved both.
  auto fits = [&](const std::string& dir) {
    if (utils::IsExist(dir, kConfDir)) return false;
    return !havePrograms || !utils::IsExist(dir, "qvbin");
  };
  const std::vector<std::string> found = PreservedBuilds(rootfs);
  auto pick = std::find_if(found.begin(), found.end(), fits);
  if (pick == found.end()) return {};
  const std::string from = *pick;
  log::Warnf("Interrupted switch-over found - restoring the build preserved in {}", from);
  auto fail = [](const Error& err) {
    return Result<Recovery>{{}, Error::Wrap("Could not restore the interrupted switch-over", err)};
  };
  // The programs first: the rootfs move takes the whole directory along.
  if (!havePrograms && utils::IsExist(from, "qvbin")) {
    if (Error err = MoveLogged(JoinPath({from, "qvbin"}), programs)) return fail(err);
  }
  if (Error err = MoveLogged(from, rootfs)) return fail(err);
  return {{true, false, false}, {}};
}

// After a completed rollback the restored build runs whenever the service is
// meant to run: its journal says so, or its unit does.
void StartRestoredBuild(InstallContext& ctx, bool journalSaysRun, bool unitRestored) {
  service::QvController* ctl = ctx.qvServiceCtl.get();
  if (!ctl) return;
  if (unitRestored) {
    if (Error err = ctl->Reload()) log::WithError(err).Warn("Error reloading service (cont)");
  }
  if (!journalSaysRun && !MeantToRunByUnit(ctx)) return;
  log::Info("Starting restored build ...");
  if (Error err = ctl->Start()) log::WithError(err).Error("Error starting restored build");
}

// Undoes an unfinished switch-over: by its journal, or for a node without
// one by the disk's rules; then the restored build runs when it is meant to.
Result<Recovery> Recover(InstallContext& ctx) {
  const std::string journal = SwitchJournalPath(ctx.paths.optQvn);
  auto [j, err] = ReadSwitchJournal(journal);
  if (err && !err.Is(ErrCorruptSwitchJournal())) {
    return {{}, Error::Wrap("Could not restore the interrupted switch-over", err)};
  }
  if (err) {
    // It names no directory that can be trusted: it is kept aside for a
    // person, and the node is taken as one without a journal.
    const std::string aside = journal + ".corrupt";
    log::WithError(err).Errorf("Setting the switch-over journal aside as {}", aside);
    if (::rename(journal.c_str(), aside.c_str()) != 0) {
      return {{},
              Error::Wrap("Could not restore the interrupted switch-over",
                          Error::Wrap(err.message(), ErrnoError("rename " + journal, errno)))};
    }
  }
  auto [r, rerr] = j ? FollowJournal(ctx.paths, ctx.qvServiceCtl.get(), *j) : InferFromDisk(ctx.paths);
  if (rerr) return {{}, rerr};
  if (r.rolledBack) StartRestoredBuild(ctx, r.meantToRun, r.unitRestored);
  return {r, {}};
}

}  // namespace

std::string SafeVersionWord(const std::string& version) { return IsPlainVersionWord(version) ? version : "1.0.0"; }

Error moveFileOrDir(const std::string& src, const std::string& dest) {
  BufferWriter out;
  Error err = DefaultReaper().RunProtected([&] { return ExecAndWait({"/bin/mv", "-T", src, dest}, &out, &out); });
  if (!err) return {};
  log::With("error", err.message()).With("out", out.String()).Errorf("Could not move {} to {}", src, dest);
  return Error::Wrap(fmt::format("Could not move {} to {}", src, dest), err);
}

Error RecoverInterruptedSwitchOver(InstallContext& ctx) {
  SwitchOverInProgress inProgress;
  return Recover(ctx).err;
}

namespace {

// One switch-over of a staged build into place, as stages in order. It
// remembers the moves it made, in order: the rollback undoes exactly these, so
// a directory made only as a parent is never taken for a preserved build.
// From the stop of the old build on, a failed stage rolls back before it
// returns its error; until then a stage's error changes nothing.
class SwitchOver {
 public:
  SwitchOver(InstallContext& ctx, const std::vector<std::string>& arguments)
      : ctx_(ctx),
        arguments_(arguments),
        optQvn_(ctx.paths.optQvn),
        rootfs_(JoinPath({optQvn_, "oci", "rootfs"})),
        programs_(JoinPath({optQvn_, "bin"})),
        rollbackName_(fmt::format("rootfs-{}.ocimon.2rm", SafeVersionWord(getQvVersion(rootfs_)))),
        rollbackDir_(JoinPath({optQvn_, "oci", rollbackName_})),
        stagingDir_(JoinPath({optQvn_, "oci/inst-staging"})),
        preserve_({{rootfs_, rollbackDir_}, {programs_, JoinPath({rollbackDir_, "qvbin"})}}),
        install_({{JoinPath({stagingDir_, "oci/rootfs"}), rootfs_}, {JoinPath({stagingDir_, "bin"}), programs_}}),
        ctl_(ctx.qvServiceCtl.get()),
        journal_(SwitchJournalPath(optQvn_)) {}

  // The staged build is whole, and the rollback directory is empty.
  Error CheckStaging() {
    for (const auto& m : install_) {
      if (!utils::IsExist(m.src)) return Error::Format("install aborted: missing {}", m.src);
    }
    if (utils::IsExist(rollbackDir_)) {
      log::Warnf("Directory {} not empty (purging now)", rollbackDir_);
      std::error_code ec;
      fs::remove_all(rollbackDir_, ec);
      // The journal must describe the rollback directory exactly: nothing of
      // an earlier build may stay in it.
      if (utils::IsExist(rollbackDir_)) {
        return Error::Wrap("install aborted: could not purge " + rollbackDir_,
                           Error::FromErrno(ec.message(), ec.value()));
      }
    }
    confFiles_ = ConfFiles(ctx_.paths, ctl_);
    toVersion_ = JournalVersion(getQvVersion(install_[0].src));
    return {};
  }

  // The journal a killed run is recovered by, with whether the service is
  // meant to run afterwards. A run killed after its stop has left the
  // service stopped: what it was meant to do then still holds.
  Error WriteJournal(bool recoveredMeantToRun) {
    bool wasActive = false;
    if (ctl_) {
      auto [active, activeErr] = ctl_->IsActive();
      if (activeErr) log::WithError(activeErr).Warn("Could not tell whether the service is active (cont)");
      wasActive = active && !activeErr;
    }
    meantToRun_ = wasActive || recoveredMeantToRun || MeantToRunByUnit(ctx_);
    const SwitchJournal entry{rollbackName_,
                              utils::IsExist(rootfs_) ? JournalVersion(getQvVersion(rootfs_)) : "",
                              toVersion_,
                              utils::IsExist(rootfs_),
                              utils::IsExist(programs_),
                              meantToRun_};
    if (Error err = WriteSwitchJournal(journal_, entry)) {
      return Error::Wrap("install aborted: could not write the switch-over journal", err);
    }
    return {};
  }

  void StopOldBuild() {
    if (!ctl_) return;
    ctl_->WaitBeforeStop(std::chrono::seconds(15));
    log::Info("Stopping old build ...");
    if (Error err = ctl_->Stop()) log::WithError(err).Warn("Error stopping service (cont)");
  }

  Error PreserveOldBuild() {
    log::Info("Preserving old build ...");
    if (Error err = CarryOut(preserve_, Kind::Preserved)) return Fail(err);
    if (!made_.empty()) {
      // The final installer rewrites these: a rollback puts back the old
      // build's, so that it does not start with the new configuration.
      made_.push_back({{JoinPath({rollbackDir_, kConfDir}), ""}, Kind::Conf});
      if (Error err = PreserveConf(rollbackDir_, confFiles_)) {
        return Fail(Error::Wrap("Could not preserve the service's configuration", err));
      }
    }
    return {};
  }

  Error InstallNewBuild() {
    log::Info("Installing new build ...");
    if (Error err = CarryOut(install_, Kind::Installed)) return Fail(err);
    std::error_code ec;
    fs::remove_all(stagingDir_, ec);
    log::Info("New build installed - reconfiguring ...");
    return {};
  }

  // The new build's own installer, with the monitor's arguments.
  Error RunInstaller() {
    std::vector<std::string> args = {"install", "-oci", JoinPath({ctx_.extlOptQvnDir, "oci"})};
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    log::RelayWriter stderrW("installer", 2);
    utils::CachedWriter out(&stderrW);
    Error runErr = ctx_.hostExecutor
                       ? ctx_.hostExecutor->Run(&out, JoinPath({ctx_.extlOptQvnDir, "bin", "qv-runc"}), args)
                       : Error::New("no host executor");
    if (runErr) {
      std::string text = "Could not run `qv-runc install`: " + InstallerMessage(out.String());
      ctx_.alert(alerts::QuvenorMonitorInstallFailed, text);
      return Fail(Error::Wrap(text, runErr));
    }
    return {};
  }

  // Done: nothing is rolled back any more, and the records of the attempt go.
  void Finish() {
    armed_ = false;
    if (Error err = RemoveSwitchJournal(journal_)) {
      log::WithError(err).Error("Could not remove the switch-over journal");
    }
    ForgetFailedUpgrade(ctx_);
  }

 private:
  enum class Kind { Preserved, Conf, Installed };
  struct MadeMove {
    MoveDesc move;
    Kind kind;
  };

  Error CarryOut(const std::vector<MoveDesc>& list, Kind kind) {
    for (const auto& m : list) {
      if (!utils::IsExist(m.src)) continue;
      if (Error err = MoveLogged(m.src, m.dest)) return err;
      made_.push_back({m, kind});
    }
    return {};
  }

  Error Fail(Error err) {
    if (armed_) Rollback();
    return err;
  }

  void Rollback() {
    log::Warnf("ROLLBACK: Rolling back {}/* to /opt/qvn/", rollbackDir_);
    int errors = 0;
    bool unitRestored = false;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      const MoveDesc& m = it->move;
      if (it->kind == Kind::Conf) {
        auto [unit, err] = RestoreConf(rollbackDir_, confFiles_);
        if (err) {
          log::WithError(err).Error("Could not restore the preserved configuration");
          ++errors;
        }
        unitRestored = unit;
        continue;
      }
      if (!utils::IsExist(m.dest)) continue;
      if (it->kind == Kind::Preserved) {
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
      if (fs::is_directory(rollbackDir_, ec) && fs::is_empty(rollbackDir_, ec)) fs::remove(rollbackDir_, ec);
    }
    log::Warnf("ROLLBACK: Rollback completed with {} errors", errors);
    ctx_.metrics->RollbackDone(errors == 0);
    // The old build is whole again: it serves until a later attempt. An
    // incomplete rollback keeps the journal, and the next start finishes it.
    if (errors == 0) {
      if (Error err = RemoveSwitchJournal(journal_))
        log::WithError(err).Error("Could not remove the switch-over journal");
      // A whole build serves again: later starts keep it rather than stop
      // the service for the same target on every restart.
      if (std::any_of(made_.begin(), made_.end(), [](const MadeMove& m) { return m.kind == Kind::Preserved; })) {
        RecordFailedUpgrade(ctx_, DigestInArgs(arguments_), toVersion_);
      }
      StartRestoredBuild(ctx_, meantToRun_, unitRestored);
    }
  }

  InstallContext& ctx_;
  const std::vector<std::string>& arguments_;
  const std::string optQvn_;
  const std::string rootfs_;
  const std::string programs_;
  const std::string rollbackName_;
  const std::string rollbackDir_;
  const std::string stagingDir_;
  const std::vector<MoveDesc> preserve_;
  const std::vector<MoveDesc> install_;
  service::QvController* const ctl_;
  const std::string journal_;
  std::vector<ConfFile> confFiles_;
  std::string toVersion_;
  std::vector<MadeMove> made_;
  bool meantToRun_ = false;
  bool armed_ = true;
};

}  // namespace

Error switchOciInstall(InstallContext& ctx, const std::vector<std::string>& arguments) {
  SwitchOverInProgress inProgress;
  log::Info("Finalizing OCI install ...");
  // A run killed half-way left the old build in a rollback directory: it is
  // put back first, so that it is what gets preserved (and restored) now.
  auto [recovered, recoverErr] = Recover(ctx);
  if (recoverErr) return recoverErr;
  SwitchOver run(ctx, arguments);
  if (Error err = run.CheckStaging()) return err;
  if (Error err = run.WriteJournal(recovered.meantToRun)) return err;
  run.StopOldBuild();
  if (Error err = run.PreserveOldBuild()) return err;
  if (Error err = run.InstallNewBuild()) return err;
  if (Error err = run.RunInstaller()) return err;
  run.Finish();
  return {};
}

Error finalizeQvOciInstall(InstallContext& ctx, const InstallStatus& status) {
  // The stopped service is started again before an exit asked for meanwhile.
  SwitchOverInProgress inProgress;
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
