// The monitor's levelled logger: one line per event on standard error (or
// wherever the output was redirected), whole lines even when tasks log
// concurrently. The text form is the default; log pipelines ask for JSON.
//
//   time="2026-12-15T02:42:43+01:00" level=info msg="text" error="cause" out=...
//   {"time":"2026-12-15T02:42:43+01:00","level":"info","msg":"text","error":"cause","out":"..."}
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/io.h"

namespace qv::log {

enum class Level : int { Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

enum class Format : int { Text = 0, JSON = 1 };

void SetLevel(Level level);  // atomic: other tasks read it at any time
Level GetLevel();
inline bool IsLevelEnabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }
const char* LevelName(Level level);

// The line form; atomic like the level. Set once at start-up, before other
// tasks log.
void SetFormat(Format format);
Format GetFormat();
inline bool IsJSON() { return GetFormat() == Format::JSON; }
// "text" or "json" (as the option and the variable spell them); false for
// anything else.
bool ParseFormat(std::string_view name, Format* out);

// Where lines go. The default writes to file descriptor 2, so that a
// redirection of standard error (the "--log" file) also takes the log.
using Writer = std::function<void(std::string_view)>;
void SetWriter(Writer w);  // empty: back to standard error
// Raw text to the log's output stream: the lines that continue the last line
// this task logged (object dumps). In JSON each line of it becomes an object
// of that line's level with the field "source" set to "dump".
void WriteRaw(std::string_view text);
// For a process about to end: waits for the line being written, flushes the
// standard streams and keeps the log locked, so that no later line is cut
// by the exit. The caller ends the process next.
void FlushForExit();

// Value rendering of the line format: bare when made only of letters, digits
// and - . _ / @ ^ +, else Go-quoted.
std::string FormatValue(std::string_view v);
// The whole line (with its final line feed) for the given time.
struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;
std::string FormatLine(std::string_view time, Level level, std::string_view msg, Fields fields);
// The same event as one JSON object and a line feed: "time", "level" and
// "msg" first, then the fields sorted by key, every value a string. A field
// named like one of the first three is written as "fields.<name>". Bytes
// that are not UTF-8 become U+FFFD.
std::string FormatJSONLine(std::string_view time, Level level, std::string_view msg, Fields fields);
// The line in the form in use.
std::string FormatCurrent(std::string_view time, Level level, std::string_view msg, Fields fields);
// Local time in RFC 3339 form with seconds ("2006-01-02T15:04:05Z07:00").
std::string NowRFC3339();

// Output of another program relayed into the monitor's own (the installer,
// the service's journal, a pull's progress). In the text form the bytes go
// to `fd` as they come; in JSON every line becomes an info object with the
// field "source" (a line cut by a write waits for its end, and a last line
// without one is written by Flush or the destructor).
class RelayWriter : public qv::Writer {
 public:
  RelayWriter(std::string source, int fd) : source_(std::move(source)), fd_(fd) {}
  ~RelayWriter() override { Flush(); }
  RelayWriter(const RelayWriter&) = delete;
  RelayWriter& operator=(const RelayWriter&) = delete;

  WriteResult Write(std::string_view data) override;
  void Flush();

 private:
  std::string source_;
  int fd_;
  std::string partial_;
};

class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields f) : fields_(std::move(f)) {}

  Entry With(std::string key, std::string value) const;
  template <typename T>
  Entry With(std::string key, const T& value) const {
    return With(std::move(key), fmt::format("{}", value));
  }
  // The field "error"; empty when there is no error.
  Entry WithError(const Error& err) const { return With("error", err ? err.message() : std::string()); }

  void Log(Level level, std::string_view msg) const;

  void Error(std::string_view m) const { Log(Level::Error, m); }
  void Warn(std::string_view m) const { Log(Level::Warning, m); }
  void Info(std::string_view m) const { Log(Level::Info, m); }
  void Debug(std::string_view m) const { Log(Level::Debug, m); }
  void Trace(std::string_view m) const { Log(Level::Trace, m); }

#define QV_LOG_FMT(Name, Lvl)                                                 \
  template <typename... A>                                                    \
  void Name(fmt::format_string<A...> f, A&&... a) const {                     \
    if (IsLevelEnabled(Lvl)) Log(Lvl, fmt::format(f, std::forward<A>(a)...)); \
  }
  QV_LOG_FMT(Errorf, Level::Error)
  QV_LOG_FMT(Warnf, Level::Warning)
  QV_LOG_FMT(Infof, Level::Info)
  QV_LOG_FMT(Debugf, Level::Debug)
  QV_LOG_FMT(Tracef, Level::Trace)
#undef QV_LOG_FMT

 private:
  Fields fields_;
};

inline Entry With(std::string key, std::string value) { return Entry().With(std::move(key), std::move(value)); }
template <typename T>
Entry With(std::string key, const T& value) {
  return Entry().With(std::move(key), value);
}
inline Entry WithError(const Error& err) { return Entry().WithError(err); }

inline void Error(std::string_view m) { Entry().Error(m); }
inline void Warn(std::string_view m) { Entry().Warn(m); }
inline void Info(std::string_view m) { Entry().Info(m); }
inline void Debug(std::string_view m) { Entry().Debug(m); }
inline void Trace(std::string_view m) { Entry().Trace(m); }

#define QV_LOG_FREE_FMT(Name, Lvl)                                                    \
  template <typename... A>                                                            \
  void Name(fmt::format_string<A...> f, A&&... a) {                                   \
    if (IsLevelEnabled(Lvl)) Entry().Log(Lvl, fmt::format(f, std::forward<A>(a)...)); \
  }
QV_LOG_FREE_FMT(Errorf, Level::Error)
QV_LOG_FREE_FMT(Warnf, Level::Warning)
QV_LOG_FREE_FMT(Infof, Level::Info)
QV_LOG_FREE_FMT(Debugf, Level::Debug)
QV_LOG_FREE_FMT(Tracef, Level::Trace)
#undef QV_LOG_FREE_FMT

}  // namespace qv::log
