// A reader of systemd journal directories through the system's journal
// library, loaded at run time ("libsystemd.so.0"), so that the tool runs on
// hosts and images without it and says so clearly instead of failing to start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/io.h"

namespace qv::logtail {

// The library file loaded at run time.
inline constexpr const char* kJournalLibrary = "libsystemd.so.0";

// One journal entry as the formatter sees it.
struct JournalEntry {
  struct Field {
    std::string name;
    std::string value;
    bool present = false;
  };
  std::vector<Field> Fields;        // in the reader's field order; absent ones marked
  std::string Cursor;               // only when the reader reads whole entries
  uint64_t RealtimeTimestamp = 0;   // microseconds since the epoch, 0 when unknown
  uint64_t MonotonicTimestamp = 0;  // microseconds since boot

  // The field's value, or null when the entry has no such field.
  const std::string* Get(std::string_view name) const {
    for (const auto& f : Fields) {
      if (f.present && f.name == name) return &f.value;
    }
    return nullptr;
  }
};
// The one-line dump used by debug output: the record with its field names.
std::string DumpEntry(const JournalEntry& e);

// Turns an entry into its output text.
using Formatter = std::function<std::string(const JournalEntry&)>;

struct Match {
  std::string Field;
  std::string Value;
};

struct JournalReaderConfig {
  // With N above 0 reading starts N entries before the end (or at the first
  // entry when there are fewer); with 0 at the oldest entry.
  uint64_t NumFromTail = 0;
  // Entries must fit one of the matches of a field; no match: every entry.
  std::vector<Match> Matches;
  std::string Path;  // the journal directory
  Formatter formatter;
  // The fields the formatter reads; empty: every field and the cursor. Naming
  // them spares reading the rest of each entry.
  std::vector<std::string> Fields;
};
// The source-like dump of the settings for debug logs.
std::string DumpConfig(const JournalReaderConfig& c);

// Fixed errors, made once.
const Error& ErrExpired();    // "Timeout expired": a follow deadline passed
const Error& ErrEndOfData();  // "EOF": no entry left to read

class JournalReader : public Reader {
 public:
  // The next entries' texts, as many bytes as fit (an entry longer than the
  // buffer continues in the next read); ErrEndOfData when nothing is left.
  ReadResult Read(char* buf, size_t size) override = 0;
  // Reads and writes entries, waiting at the end of the data for new ones,
  // across rotated and newly created journal files. Returns ErrExpired once
  // the deadline has passed, or the first read, wait or write error.
  virtual Error Follow(std::optional<std::chrono::steady_clock::time_point> deadline, Writer& w) = 0;
  virtual void Close() = 0;
};

// Opens the journal files of cfg.Path; fails when the library cannot be
// loaded or the directory cannot be opened.
Result<std::unique_ptr<JournalReader>> NewJournalReader(JournalReaderConfig cfg);

}  // namespace qv::logtail
