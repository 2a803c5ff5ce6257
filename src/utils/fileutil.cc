// File-system tests: existence, type and mount checks.
#include "utils/fileutil.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/gofmt.h"
#include "common/log.h"

namespace qv::utils {
namespace {

// The parts as a list prints them: "[a b]".
std::string ListText(const std::vector<std::string>& parts) { return "[" + Join(parts, " ") + "]"; }

// lstat/stat with the error in the form "lstat PATH: no such file or directory".
struct [[nodiscard]] StatResult {
  struct stat st {};
  Error err;
  int errnum = 0;
};

StatResult Lstat(const std::string& path) {
  StatResult r;
  if (::lstat(path.c_str(), &r.st) != 0) {
    // errno is copied before the message is built, because the string work may allocate and
    // overwrite it; IsExist then compares the kept number, not the text.
    r.errnum = errno;
    r.err = ErrnoError("lstat " + path, r.errnum);
  }
  return r;
}

StatResult Stat(const std::string& path) {
  StatResult r;
  if (::stat(path.c_str(), &r.st) != 0) {
    r.errnum = errno;
    r.err = ErrnoError("stat " + path, r.errnum);
  }
  return r;
}

// Maps the S_IFMT bits to exactly one flag. Symlink can only come from an lstat mode: FileIsOfType
// passes one from stat, which follows links, so a mask of Symlink alone never matches there.
FileType TypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    case S_IFSOCK: return FileType::Socket;
    case S_IFIFO: return FileType::Pipe;
    case S_IFBLK: return FileType::BlockDevice;
    case S_IFCHR: return FileType::CharDevice;
    default: return FileType::Regular;
  }
}

}  // namespace

bool IsExist(const std::vector<std::string>& parts) {
  // Only ENOENT means absent: a path below a regular file fails with ENOTDIR, an unsearchable
  // directory with EACCES, and both answer true.
  StatResult r = Lstat(JoinPath(parts));
  log::Tracef(">>> IsExist({}) err={}", ListText(parts), r.err);
  return r.errnum != ENOENT;
}

bool IsFileExist(const std::vector<std::string>& parts) {
  StatResult r = Lstat(JoinPath(parts));
  log::Tracef(">>> IsFileExist({}) err={}", ListText(parts), r.err);
  return !r.err && S_ISREG(r.st.st_mode);
}

Result<bool> FileIsOfType(std::string_view path, FileType mask) {
  StatResult r = Stat(std::string(path));
  if (r.err) return {false, r.err};
  // The flags' & yields a bool, so one shared bit is enough: a socket (8) against Socket | Pipe (8
  // | 16 = 24) gives true, a directory (2) gives false.
  return {TypeOf(r.st.st_mode) & mask, {}};
}

Error ValidateMounted(const std::vector<std::string>& paths) {
  StatResult root = Stat("/");
  if (root.err) return Error::Wrap("INTERNAL ERROR - could not stat '/'", root.err);

  std::vector<std::string> missing;
  // Failures are collected rather than returned at the first one, so a single error names each
  // path still to be mounted; an empty list passes.
  for (const auto& p : paths) {
    StatResult r = Stat(p);
    if (r.err) {
      log::WithError(r.err).Debugf("Directory/File {} not found - please add as mount", p);
      missing.push_back(p);
    } else if (r.st.st_dev == root.st.st_dev) {
      log::Debugf("Directory/File {} not mounted - please add as mount", p);
      missing.push_back(p);
    }
  }
  if (!missing.empty()) {
    return Error::Format("following dirs/files must be mounted into this container: {}", Join(missing, ", "));
  }
  return {};
}

}  // namespace qv::utils
