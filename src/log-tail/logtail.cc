// The journal tail tool: options, the entry line, the process-history flush
// and the follow loop.
#include "log-tail/logtail.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/fd.h"
#include "common/goflag.h"
#include "common/gofmt.h"
#include "common/gotime.h"
#include "common/log.h"

namespace qv::logtail {

// Drives one run of the journal tail tool from flags to exit status. Main settles the log level,
// the journal directory and the output, may flush the newest entries of one process, then hands a
// second reader to Follow. Both readers share one formatter, which turns each entry into text. The
// debug level changes both the line form and the set of fields loaded, so it has to be set before
// any reader is configured.
const std::vector<std::string> journalDirs = {"/var/run/log/journal", "/var/log/journal"};

// Handed to the reader as its field filter, which then loads nothing else. A field that
// FormatEntryLine starts to read must be added here too, or it stays absent outside debug mode.
const std::vector<std::string>& FormatterFields() {
  static const std::vector<std::string> fields = {"_HOSTNAME", "SYSLOG_IDENTIFIER", "_PID", "MESSAGE"};
  return fields;
}

// Each part brings its own punctuation, so an absent field leaves no stray marks: host n1,
// identifier sshd, pid 42 and message hi give "n1 sshd[42]: hi", and without a message "n1
// sshd[42]". No space is added after the prefix.
std::string FormatEntryLine(const JournalEntry& e, const std::string& prefix, const std::string& layout) {
  if (log::IsLevelEnabled(log::Level::Debug)) return "> " + DumpEntry(e) + "\n";
  std::string line;
  line.reserve(128);
  line += prefix;
  // The reader leaves the timestamp at 0 when it cannot get the time; the check keeps a 1970 date
  // out of the line.
  if (!layout.empty() && e.RealtimeTimestamp != 0) {
    AppendTime(line, LocalTimeMicro(e.RealtimeTimestamp), layout);
    line += ' ';
  }
  if (const std::string* host = e.Get("_HOSTNAME")) {
    line += *host;
    line += ' ';
  }
  if (const std::string* ident = e.Get("SYSLOG_IDENTIFIER")) line += *ident;
  if (const std::string* pid = e.Get("_PID")) {
    line += '[';
    line += *pid;
    line += ']';
  }
  if (const std::string* msg = e.Get("MESSAGE")) {
    line += ": ";
    line += *msg;
  }
  line += '\n';
  return line;
}

// Missing paths and non-directories are passed over silently, while unreadable ones are logged;
// either way the search goes on to the next candidate.
std::string FindJournalDir(const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      log::WithError(ErrnoError("open " + dir, errno)).Errorf("Error reading {} directory", dir);
      continue;
    }
    bool empty = true;
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name != "." && name != "..") {
        empty = false;
        break;
      }
    }
    // Saved before closedir, which may overwrite errno.
    int read_errno = errno;
    ::closedir(d);
    if (empty && read_errno != 0) {
      log::WithError(ErrnoError("readdirent " + dir, read_errno)).Errorf("Error reading {} directory", dir);
      continue;
    }
    if (empty) {
      log::Debugf("Directory {} is empty", dir);
      continue;
    }
    log::Debugf("Found non-empty {} directory", dir);
    return dir;
  }
  return "";
}

// Reads to the end of the data and returns without waiting for new entries. A count of 0 makes the
// reader start from the oldest entry. Lines written before a failure stay written.
Error readPidLogs(const std::string& path, uint64_t pid, uint64_t count, const Formatter& formatter, Writer& w) {
  JournalReaderConfig cfg;
  cfg.NumFromTail = count;
  cfg.Matches = {Match{"_PID", std::to_string(pid)}};
  cfg.Path = path;
  cfg.formatter = formatter;
  // An empty field list means every field is loaded, which the debug dump needs.
  if (!log::IsLevelEnabled(log::Level::Debug)) cfg.Fields = FormatterFields();
  log::Debugf("PID-CFG: {}", DumpConfig(cfg));
  auto opened = NewJournalReader(cfg);
  if (opened.err) return Error::Wrap("Could not open JournalReader", opened.err);
  auto& reader = opened.value;
  std::string buf(65536, '\0');
  for (;;) {
    ReadResult r = reader->Read(buf.data(), buf.size());
    // A read can return bytes together with an error, so the bytes are written before the error is
    // looked at.
    if (r.n > 0) {
      if (WriteResult wr = w.Write(std::string_view(buf.data(), r.n)); wr.err) {
        reader->Close();
        return wr.err;
      }
    }
    if (r.err == ErrEndOfData()) break;
    if (r.err) {
      reader->Close();
      return r.err;
    }
  }
  reader->Close();
  return Error();
}

namespace {

std::string ListText(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }

// The output file: appended to, created when missing.
class FileWriter : public Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd), w_(fd) {}
  WriteResult Write(std::string_view data) override { return w_.Write(data); }

 private:
  UniqueFd fd_;
  FdWriter w_;
};

}  // namespace

// Returns 2 for bad flags and 1 when the directory, output file, reader or tailing fails. A failed
// process lookup is only a warning.
int Main(int argc, char** argv) {
  flag::FlagSet flags(argc > 0 ? argv[0] : "qv-log-tail");
  bool* follow = flags.Bool("follow", false, "Follow log");
  std::vector<std::string> units;
  flags.Func("u", "Units to track (e.g. quvenor.service, init.scope)", [&units](std::string_view v) {
    units.emplace_back(v);
    return Error();
  });
  uint64_t* lines = flags.Uint("n", 10, "Number of \"history\" lines to show from the log");
  uint64_t* pid = flags.Uint("p", 0, "PID process to track");
  std::string* prefix = flags.String("P", "", "Specify log prefix");
  std::string* layout = flags.String("tf", kDefaultTimeLayout, "Specify time format");
  std::string* path = flags.String("path", "", "Specify journal-dir path");
  std::string* out_name = flags.String("o", "", "Output file (dfl. STDOUT)");
  bool* debug = flags.Bool("debug", false, "Turn on debug output");

  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  if (Error err = flags.Parse(args)) return 2;

  if (*debug) {
    log::Info("Setting log-level to DEBUG");
    log::SetLevel(log::Level::Debug);
  }

  std::string dir = *path;
  if (dir.empty()) {
    dir = FindJournalDir(journalDirs);
    if (dir.empty()) {
      log::Errorf("Could not find journal directories ({}), and no explicit path provided!", ListText(journalDirs));
      return 1;
    }
  }

  FdWriter stdout_writer(1);
  std::unique_ptr<FileWriter> file_writer;
  Writer* out = &stdout_writer;
  if (!out_name->empty()) {
    log::Infof("Redirecting output to {}", *out_name);
    int fd = ::open(out_name->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      log::Errorf("Could not create output file {}: {}", *out_name, ErrnoError("open " + *out_name, errno));
      return 1;
    }
    file_writer = std::make_unique<FileWriter>(fd);
    out = file_writer.get();
    out->Write("-- qvLogTail initiated at " + FormatTime(NowLocal(), *layout) + " --\n");
  }

  // The formatter captures these by reference, so they must outlive both readers.
  const std::string entry_prefix = *prefix, entry_layout = *layout;
  Formatter formatter = [&entry_prefix, &entry_layout](const JournalEntry& e) {
    return FormatEntryLine(e, entry_prefix, entry_layout);
  };

  // With -n 10, a successful process flush lowers this to 1, while a failed one leaves 10. It is
  // not lowered to 0, because that would print the journal from its oldest entry.
  uint64_t history = *lines;
  if (*pid != 0) {
    log::Infof("-- Flushing logs for PID {} [{} lines] --", *pid, *lines);
    if (Error err = readPidLogs(dir, *pid, *lines, formatter, *out)) {
      log::Warnf("Could not lookup logs for PID {}: {}", *pid, err);
    } else {
      history = 1;  // the unit history would repeat what was just printed
    }
  }

  JournalReaderConfig cfg;
  cfg.NumFromTail = history;
  cfg.Path = dir;
  cfg.formatter = formatter;
  for (const auto& u : units) {
    // Matches on the same field are alternatives, so two units show entries of either. With no
    // match added, entries of all units are shown.
    if (!u.empty()) cfg.Matches.push_back(Match{"_SYSTEMD_UNIT", u});
  }
  if (!log::IsLevelEnabled(log::Level::Debug)) cfg.Fields = FormatterFields();
  log::Debugf("MAIN CFG: {}", DumpConfig(cfg));
  auto opened = NewJournalReader(cfg);
  if (opened.err) {
    log::Errorf("Could not start regular JournalReader: {}", opened.err);
    return 1;
  }
  auto& reader = opened.value;

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (*follow) {
    log::Infof("-- Start tailing the logs for {} --", flags.IsSet("u") ? Join(units, ", ") : std::string("ALL"));
  } else {
    // Without -follow the same loop runs, but it gives up once this second has passed.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
  Error err = reader->Follow(deadline, *out);
  reader->Close();
  // Expiry is the normal end of a run without -follow, so it still exits with 0.
  if (err && err != ErrExpired()) {
    log::Errorf("Error tailing logs: {}", err);
    return 1;
  }
  return 0;
}

}  // namespace qv::logtail
