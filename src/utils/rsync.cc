// Volatile-mount copies with rsync, and the SELinux label repair.
#include "utils/rsync.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/reaper.h"
#include "common/shell.h"
#include "utils/fileutil.h"

namespace qv::utils {
namespace {

// Gives volatile mounts a stable place on the host by copying each source with rsync and rewriting
// its entry in the caller's vector; separately, it checks a directory's SELinux label and relabels
// it through a shell on the host. An entry passes stat, the mount check, the making of its target
// directory and rsync in that order, and changes only after rsync succeeds, so a skipped entry
// keeps its old host path. Child processes started here are kept from the reaper: ReadLock covers
// a whole copy run, RunProtected the single ls call.
class DiscardWriter : public Writer {
 public:
  // Reports the whole chunk as written, so that a caller checking for short writes sees success.
  WriteResult Write(std::string_view data) override { return {data.size(), {}}; }
};

// mkdir -p with the given mode for every directory it makes.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  std::string parent = JoinPath({path, ".."});
  if (parent != path && parent != "/" && parent != ".") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST counts as success because the directory can appear between the stat above and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir " + path, errno);
  return {};
}

std::string DirName(const std::string& path) {
  // The slash stays in the cut, so that for "/file" CleanPath gets "/" and not an empty text.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// Holds the reaper's read side so that no reap cycle takes the exit status
// of a child that this task waits for itself.
class ReadLock {
 public:
  ReadLock() { DefaultReaper().RLock(); }
  ~ReadLock() { DefaultReaper().RUnlock(); }
  // Not copyable: a copy's destructor would release the read lock a second time.
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
};

}  // namespace

Error RsyncVolatileMounts(std::vector<std::string>& mounts, const VolatileTest& isVolatile, const std::string& localDir,
                          const std::string& hostDir, bool clean) {
  // remove_all deletes localDir itself too, so it has to be made again. A failure in either step
  // returns before any entry is touched.
  if (clean) {
    log::Infof("RSYNC: Cleaning up {} directory ...", localDir);
    std::error_code ec;
    std::filesystem::remove_all(localDir, ec);
    if (ec) return Error::Wrap("could not clean up " + localDir, ErrnoError("unlinkat " + localDir, ec.value()));
    if (Error err = MkdirAll(localDir, 0700)) return Error::Wrap("could not create " + localDir, err);
  }

  ReadLock lock;
  bool verbose = log::IsLevelEnabled(log::Level::Trace);
  bool showOutput = log::IsLevelEnabled(log::Level::Debug);
  for (std::string& entry : mounts) {
    if (!isVolatile(entry)) continue;
    log::Infof("RSYNC: Found volatile mount '{}'", entry);
    // With localDir "/l" and hostDir "/h", the entry "/tmp/x:/etc/a:ro" gives src "/etc/a", target
    // "/l/etc/a" and newHost "/h/etc/a", and ends as "/h/etc/a:/etc/a".
    std::vector<std::string> parts = Split(entry, ":");
    if (parts.size() < 2) return Error::Format("invalid mount detected: {}", entry);
    const std::string& src = parts[1];
    std::string target = JoinPath({localDir, src});
    std::string newHost = JoinPath({hostDir, src});

    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
      log::WithError(ErrnoError("stat " + src, errno)).Warnf("RSYNC: Could not stat {} (skipped)", src);
      continue;
    }
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) {
      log::Warnf("RSYNC: The {} not a file or directory (skipped)", src);
      continue;
    }
    // The result is an error, so true here means that src is not a mount point.
    if (ValidateMounted({src})) {
      log::Warnf("RSYNC: File/Directory {} is not mounted (skipped)", src);
      continue;
    }
    // rsync makes at most the last directory of a destination path, so the parents must exist
    // beforehand.
    std::string targetDir = DirName(target);
    if (Error err = MkdirAll(targetDir, 0700)) {
      log::WithError(err).Warnf("RYNC: Error making {} dir (skipped)", targetDir);
      continue;
    }

    // -L copies what links point to, and --delete drops files that are gone from the source.
    // --inplace keeps the inode of an existing target file, so that a bind mount of that file sees
    // the new content.
    std::vector<std::string> cmd = {kRsyncProgram, "-aL", "--inplace", "--delete"};
    if (verbose) cmd.push_back("-v");
    if (isDir) {
      // The slash after the source makes rsync copy the directory's contents; without it "/etc/a"
      // would land in "/l/etc/a/a".
      cmd.push_back(src + "/");
      cmd.push_back(target + "/");
    } else {
      cmd.push_back(src);
      cmd.push_back(targetDir + "/");
    }
    log::Infof("> run-local: {}", Join(cmd, " "));
    log::RelayWriter stdoutW("rsync", 1), stderrW("rsync", 2);
    DiscardWriter none;
    Error err = showOutput ? ExecAndWait(cmd, &stdoutW, &stderrW) : ExecAndWait(cmd, &none, &none);
    if (err) {
      log::WithError(err).Warnf("RYNC: Error copying {} to {} (skipped)", src, target);
      continue;
    }
    std::string changed = newHost + ":" + src;
    log::Infof("> Changed mount {} to {}", entry, changed);
    entry = std::move(changed);
  }
  return {};
}

// The parts are joined with ";", so restorecon runs even when semanage fails, for instance because
// the rule exists already. For "/opt/x" the rule's pattern is "/opt/x(/.*)?", the directory and
// everything below it; the single quotes keep the shell from interpreting the pattern.
std::string SELinuxFixCommand(const std::string& hostDir) {
  // The directory comes from the runtime's mount list: quoted, so that blanks
  // or shell characters in it cannot change what runs.
  return "d=$(readlink -m -- " + ShellQuote(hostDir) +
         ") ; semanage fcontext -a -t usr_t \"$d\"'(/.*)?' ; restorecon -Rv \"$d\"/";
}

void SELinuxFix4CoreOS(const std::string& localDir, const std::string& hostDir, HostRunner& host) {
  BufferWriter out, errs;
  Error err = DefaultReaper().RunProtected([&] { return ExecAndWait({kLsProgram, "-aldZ", localDir}, &out, &errs); });
  if (err) {
    log::WithError(err).Warnf("Could not check SELinux context on host's {} directory", hostDir);
    return;
  }
  std::string listing = out.String();
  if (std::string warnings = errs.String(); !warnings.empty()) {
    log::Warnf("Got warnings while checking SELinux context on host's {} -- `{}`", hostDir, warnings);
  }
  // The colons are part of the search: "system_u:object_r:var_t:s0" matches, a label with
  // var_lib_t does not.
  if (listing.find(kBadSELinuxContext) == std::string::npos) {
    log::Debugf("> Securty context on {}:{} -- `{}`", hostDir, localDir, listing);
    return;
  }
  log::With("ls-out", listing).Warnf("Detected invalid security context on host's {} (attempting to fix it)", hostDir);
  BufferWriter fixed;
  if (Error ferr = host.Run(&fixed, "/bin/sh", {"-c", SELinuxFixCommand(hostDir)})) {
    log::WithError(ferr).Warnf("Error fixing security context on host's {}", hostDir);
    return;
  }
  log::WriteRaw(">> " + fixed.String() + "\n");
}

}  // namespace qv::utils
