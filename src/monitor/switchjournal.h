// The switch-over's journal: what a run that is killed between its moves
// leaves for the next start, so that recovery undoes exactly that switch-over
// and nothing a successful one left behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace qv::monitor {

struct SwitchJournal {
  std::string rollbackDir;   // the rollback directory's name beside the rootfs
  std::string fromVersion;   // the installed build's version
  std::string toVersion;     // the staged build's version
  bool oldRootfs = false;    // an installed rootfs was there to preserve
  bool oldPrograms = false;  // installed programs were there to preserve
  bool serviceMeantToRun = false;

  bool operator==(const SwitchJournal&) const = default;
};

// The longest version a journal holds.
inline constexpr size_t kMaxJournalVersionSize = 128;

// Where the journal lives under the product directory.
std::string SwitchJournalPath(const std::string& optQvn);

// A rollback directory name the journal may hold: "rootfs-" and a plain
// version word and ".ocimon.2rm", so that it never leaves the oci directory.
bool IsRollbackDirName(std::string_view name);
// A version word that is safe in a path: letters, digits, '.', '_', '-'.
bool IsPlainVersionWord(std::string_view word);

std::string FormatSwitchJournal(const SwitchJournal& j);
// Any text gives the journal or an error that says what is wrong with it.
Result<SwitchJournal> ParseSwitchJournal(std::string_view text);

// The journal's parser finds it damaged (the error's cause).
const Error& ErrCorruptSwitchJournal();

// `content` written to a temporary file beside `path`, synced, renamed into
// place and the directory synced: the file is either whole or as it was.
Error WriteFileDurably(const std::string& path, std::string_view content, unsigned mode);

// Written as WriteFileDurably does.
Error WriteSwitchJournal(const std::string& path, const SwitchJournal& j);
// No journal is no error (an empty optional).
Result<std::optional<SwitchJournal>> ReadSwitchJournal(const std::string& path);
// Removed and the removal synced; a missing journal is no error.
Error RemoveSwitchJournal(const std::string& path);

}  // namespace qv::monitor
