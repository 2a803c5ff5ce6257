// qv-log-tail: prints the journal entries of given systemd units in a
// syslog-like one-line form (first the newest entries of one process, when
// asked), optionally following the journal as it grows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/io.h"
#include "log-tail/sdjournal.h"

namespace qv::logtail {

// Searched in this order when no "-path" is given.
extern const std::vector<std::string> journalDirs;

// The default "-tf": month, space-padded day, 24-hour clock.
inline constexpr const char* kDefaultTimeLayout = "Jan _2 15:04:05";

// The entry line: prefix, time (when the layout is not empty and the entry's
// time is known), host, identifier, [pid], ": " message, newline; with debug
// logging on, "> " and the whole entry's dump instead.
std::string FormatEntryLine(const JournalEntry& e, const std::string& prefix, const std::string& layout);
// The fields that FormatEntryLine reads.
const std::vector<std::string>& FormatterFields();

// The first directory of `dirs` that exists and is not empty; "" when none.
std::string FindJournalDir(const std::vector<std::string>& dirs);

// Writes the newest `count` entries of process `pid` from the journal at
// `path` to `w`.
Error readPidLogs(const std::string& path, uint64_t pid, uint64_t count, const Formatter& formatter, Writer& w);

// The program; returns its exit status.
int Main(int argc, char** argv);

}  // namespace qv::logtail
