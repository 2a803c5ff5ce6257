// The install status and what the switch-over reads of a build and of the
// installer's output.
#include "monitor/installstatus.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include "common/gofmt.h"
#include "common/io.h"
#include "common/log.h"

namespace qv::monitor {
namespace {

// Decides from the files on disk and from the image digests whether a node needs a reinstall, a
// restart or nothing, and reads a build's version and the installer's last message. Both checks
// add to the same flags and return at once when needInstall is already set. checkMissingFiles
// therefore has to run before checkImageDigests: in the other order a differing digest would hide
// a first install and `initial` would stay false.
struct RequiredFile {
  std::string path;
  bool reinstall;  // else: restart
};

// The binaries and the root file system come only with an install, hence true; for the last two
// entries a restart is enough.
std::vector<RequiredFile> RequiredFiles(const Paths& p) {
  return {
      {p.optQvn + "/bin/qvctl", true},
      {p.optQvn + "/bin/qv-runc", true},
      {p.optQvn + "/bin/runc", true},
      {p.optQvn + "/oci/rootfs/.qv_version", true},
      {p.optQvn + "/oci/rootfs/usr/local/bin/qv", true},
      {p.optQvn + "/oci/rootfs/usr/local/bin/qvexec", true},
      {p.optQvn + "/oci/rootfs/usr/local/bin/qv-storage", true},
      {p.optQvn + "/oci/config.json", false},
      {p.systemdDir + "/quvenor.service", false},
  };
}

// stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
// that stat fails on for another reason.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// `initial` is not part of the text. Without saved arguments the last field reads
// savedArgs:[]string(nil).
std::string InstallStatus::GoString() const {
  std::string args = savedArgs.empty() ? "[]string(nil)" : "[]string{";
  if (!savedArgs.empty()) {
    for (size_t i = 0; i < savedArgs.size(); ++i) args += (i ? ", " : "") + Quote(savedArgs[i]);
    args += "}";
  }
  return fmt::format("main.installStatus{{needRestart:{}, needInstall:{}, savedArgs:{}}}", needRestart, needInstall,
                     args);
}

void InstallStatus::checkMissingFiles(const Paths& local) {
  if (needInstall) {
    log::Debug("Skipping the checkMissingFiles (we're reinstalling anyway)");
    return;
  }
  auto files = RequiredFiles(local);
  std::vector<std::string> missing;
  for (const auto& f : files) {
    if (Exists(f.path)) continue;
    log::Debugf("Missing {} file", f.path);
    missing.push_back(f.path);
    if (f.reinstall) {
      needInstall = true;
    } else {
      needRestart = true;
    }
  }
  // Only when all the listed files are gone is it a first install; with a single one left it is a
  // repair, and `initial` stays false.
  if (missing.size() == files.size()) {
    log::Info("Detected initial install");
    needInstall = true;
    initial = true;
  } else if (!missing.empty()) {
    log::With("missing", "[" + Join(missing, " ") + "]")
        .Warnf("Found missing file(s) in the installation -- quvenor {} pending",
               needInstall ? "reinstall" : "restart");
  }
}

void InstallStatus::checkImageDigests(const std::string& installed, const std::string& requested) {
  if (needInstall) {
    log::Debug("Skipping checkImageDigests (we're reinstalling anyway)");
    return;
  }
  // An empty or cut-off digest cannot prove that the build is current, so it leads to an install.
  if (installed.size() < kMinDigestLength) {
    log::Warn("Could not retrieve installed OCI image digest (will install)");
    needInstall = true;
  } else if (installed == requested) {
    log::Infof("Installed image digest {} same as remote/pulled image's (no need to reinstall)", installed);
  } else {
    log::Infof("Installed image digest {} _DIFFERENT_ than requested image's {} (will reinstall)", installed,
               requested);
    needInstall = true;
  }
}

std::string getQvVersion(const std::string& dir) {
  const std::string path = JoinPath({dir, ".qv_version"});
  auto [content, err] = ReadWhole(path);
  log::With("error", err ? err.message() : "").Debugf("> Read {}  ({})", path, Quote(content));
  // The size includes the line break: "1.0" with its newline is 4 bytes and gives the default.
  if (err || content.size() < 5) return "1.0.0";
  size_t b = content.find_first_not_of(" \t\r\n");
  // A file of blanks only names no version: the same as a missing one.
  if (b == std::string::npos) return "1.0.0";
  // For " 1.4.2" and a newline, b is 1 and e is 5, so 5 characters from index 1 are returned:
  // "1.4.2".
  size_t e = content.find_last_not_of(" \t\r\n");
  return content.substr(b, e - b + 1);
}

// Only the last line after trimming is searched; a msg in an earlier line is not used.
std::string InstallerMessage(const std::string& output) {
  std::string trimmed(TrimSpace(output));
  if (trimmed.empty()) return "unknown error -- please see logs";
  auto lines = Split(trimmed, "\n");
  // The group is greedy and runs to the last quote of the line, so an escaped quote inside the
  // message does not cut it short.
  static const RE2 pattern("msg=\"(.*)\"");
  std::string msg;
  if (!RE2::PartialMatch(lines.back(), pattern, &msg)) return "unknown error -- please see logs";
  while (HasPrefix(msg, "\\n")) msg.erase(0, 2);
  while (HasSuffix(msg, "\\n")) msg.erase(msg.size() - 2);
  return msg;
}

}  // namespace qv::monitor
