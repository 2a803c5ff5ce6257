// The switch-over's journal: a small JSON object, written whole or not at all.
#include "monitor/switchjournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/gofmt.h"
#include "common/io.h"

namespace qv::monitor {
namespace {

// A journal is a few hundred bytes; anything much larger is not one, and the
// bound keeps the parser's nesting shallow.
constexpr size_t kMaxJournalSize = 4096;

// Gives the directory whose entry changes when the path is renamed or removed: "/a/b" gives "/a",
// "/b" gives "/" and a bare "b" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The descriptor is opened just for the fsync. Callers pass a directory, because a rename or an
// unlink is sure to survive a crash only once the directory holding the name is synced.
Error SyncPath(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path, errno);
  if (::fsync(fd.get()) != 0) return ErrnoError("fsync " + path, errno);
  return {};
}

}  // namespace

std::string SwitchJournalPath(const std::string& optQvn) { return JoinPath({optQvn, "oci", "switch-over.json"}); }

bool IsPlainVersionWord(std::string_view word) {
  // "." and ".." consist of allowed characters, so they need their own test. With "/" refused
  // below, an accepted word is always a single path component.
  if (word.empty() || word == "." || word == "..") return false;
  for (char c : word) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool IsRollbackDirName(std::string_view name) {
  constexpr std::string_view head = "rootfs-", tail = ".ocimon.2rm";
  // The length test keeps head and tail from overlapping and requires at least one character
  // between them. They take 7 and 11 characters, so the shortest candidate has 19;
  // "rootfs-5.1.ocimon.2rm" leaves "5.1" to be checked.
  if (name.size() <= head.size() + tail.size() || !HasPrefix(name, head) || !HasSuffix(name, tail)) return false;
  return IsPlainVersionWord(name.substr(head.size(), name.size() - head.size() - tail.size()));
}

std::string FormatSwitchJournal(const SwitchJournal& j) {
  // The parser requires all six keys with these names and types, so a change here must be matched
  // there.
  nlohmann::json doc = {
      {"rollbackDir", j.rollbackDir}, {"fromVersion", j.fromVersion}, {"toVersion", j.toVersion},
      {"oldRootfs", j.oldRootfs},     {"oldPrograms", j.oldPrograms}, {"serviceMeantToRun", j.serviceMeantToRun},
  };
  return doc.dump() + "\n";
}

Result<SwitchJournal> ParseSwitchJournal(std::string_view text) {
  auto bad = [](const std::string& why) {
    // Each refusal wraps the same corrupt-journal error, which lets a caller tell bad content from
    // a failed read.
    return Result<SwitchJournal>{{}, Error::Wrap(why, ErrCorruptSwitchJournal())};
  };
  if (text.empty()) return bad("empty");
  // The size is checked before the parser sees the text, since the bound on nesting depends on it.
  if (text.size() > kMaxJournalSize) return bad(fmt::format("{} bytes, more than {}", text.size(), kMaxJournalSize));
  // With exceptions off, a syntax error comes back as a discarded value, which is tested next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return bad("not JSON (truncated?)");
  if (!doc.is_object()) return bad("not an object");
  SwitchJournal j;
  auto text_field = [&](const char* name, std::string* out) -> bool {
    auto it = doc.find(name);
    // The type is tested before get, which would throw on a mismatch. A missing key and a wrong
    // type are reported alike.
    if (it == doc.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* name, bool* out) -> bool {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_boolean()) return false;
    *out = it->get<bool>();
    return true;
  };
  for (auto [name, out] : {std::pair<const char*, std::string*>{"rollbackDir", &j.rollbackDir},
                           {"fromVersion", &j.fromVersion},
                           {"toVersion", &j.toVersion}}) {
    if (!text_field(name, out)) return bad(fmt::format("no text \"{}\"", name));
  }
  for (auto [name, out] : {std::pair<const char*, bool*>{"oldRootfs", &j.oldRootfs},
                           {"oldPrograms", &j.oldPrograms},
                           {"serviceMeantToRun", &j.serviceMeantToRun}}) {
    if (!flag(name, out)) return bad(fmt::format("no flag \"{}\"", name));
  }
  // The name must have the full rollback form, so a journal naming "../x" or
  // "rootfs-a/b.ocimon.2rm" is refused as corrupt.
  if (!IsRollbackDirName(j.rollbackDir))
    return bad(fmt::format("rollback directory {} is not one", Quote(j.rollbackDir)));
  if (j.fromVersion.size() > kMaxJournalVersionSize || j.toVersion.size() > kMaxJournalVersionSize)
    return bad("version too long");
  return {std::move(j), {}};
}

const Error& ErrCorruptSwitchJournal() {
  static const Error err = Error::New("the switch-over journal is corrupt");
  return err;
}

Error WriteFileDurably(const std::string& path, std::string_view content, unsigned mode) {
  // The temporary file sits beside the target because rename replaces a file atomically only
  // within one file system. The name is fixed, and O_TRUNC empties whatever an interrupted write
  // left there.
  const std::string tmp = path + ".ocimon-tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return ErrnoError("open " + tmp, errno);
  if (WriteResult w = WriteFd(fd.get(), content, tmp); w.err) return w.err;
  if (::fchmod(fd.get(), mode) != 0) return ErrnoError("chmod " + tmp, errno);  // past the umask
  // The content must reach the disk before the rename. Otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return ErrnoError("fsync " + tmp, errno);
  // Closing by hand makes a late write error visible while the old file is still in place.
  if (fd.Close() != 0) return ErrnoError("close " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError("rename " + tmp, errno);
  // The last sync makes the new name itself durable. If it fails, an error is returned although
  // the new content is already visible under the path.
  return SyncPath(DirOf(path), O_RDONLY | O_DIRECTORY);
}

Error WriteSwitchJournal(const std::string& path, const SwitchJournal& j) {
  return WriteFileDurably(path, FormatSwitchJournal(j), 0644);
}

Result<std::optional<SwitchJournal>> ReadSwitchJournal(const std::string& path) {
  auto [text, rerr] = ReadWhole(path, kMaxJournalSize);  // the parser says what is wrong with a longer one
  // No file means no journal, which is a normal answer: an empty optional without an error. Other
  // read failures and corrupt content return an error.
  if (rerr.Errno() == ENOENT) return {std::nullopt, {}};
  if (rerr) return {std::nullopt, rerr};
  auto [j, err] = ParseSwitchJournal(text);
  if (err) return {std::nullopt, Error::Wrap(path, err)};
  return {std::move(j), {}};
}

Error RemoveSwitchJournal(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // A journal that is already gone counts as removed, so the call can be repeated.
    if (errno == ENOENT) return {};
    return ErrnoError("remove " + path, errno);
  }
  // Without this sync, a crash could bring the removed journal back.
  return SyncPath(DirOf(path), O_RDONLY | O_DIRECTORY);
}

}  // namespace qv::monitor
