// The switch-over journal is read back from the host's disk, where a crash or
// a person may have damaged it: any text must give a journal that names only
// a rollback directory beside the rootfs, or an error that says the journal is
// corrupt, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/switchjournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::monitor;
  auto [j, err] = ParseSwitchJournal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err) {
    if (!err.Is(ErrCorruptSwitchJournal())) __builtin_trap();
    return 0;
  }
  if (!IsRollbackDirName(j.rollbackDir)) __builtin_trap();
  if (j.rollbackDir.find('/') != std::string::npos) __builtin_trap();
  // What is accepted is written back as the same journal.
  auto [again, againErr] = ParseSwitchJournal(FormatSwitchJournal(j));
  if (againErr || !(again == j)) __builtin_trap();
  return 0;
}
