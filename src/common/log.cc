// The levelled line logger, in its key=value and JSON forms.
#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/gofmt.h"
#include "common/io.h"

namespace qv::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<int> g_format{static_cast<int>(Format::Text)};
// The level of the last line each task logged: raw continuation lines (an
// object dump after its "(cont below)" line) carry it in JSON.
thread_local Level t_lastLevel = Level::Info;
std::mutex g_mu;  // one writer at a time keeps lines whole
Writer g_writer;

void Emit(std::string_view text) {
  std::lock_guard lock(g_mu);
  if (g_writer) {
    g_writer(text);
  } else {
    static_cast<void>(WriteFd(2, text));  // the log has nowhere to report its own failure
  }
}

bool IsBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }

const char* LevelName(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void SetFormat(Format format) { g_format.store(static_cast<int>(format)); }
Format GetFormat() { return static_cast<Format>(g_format.load()); }

bool ParseFormat(std::string_view name, Format* out) {
  if (name == "text") {
    *out = Format::Text;
  } else if (name == "json") {
    *out = Format::JSON;
  } else {
    return false;
  }
  return true;
}

void SetWriter(Writer w) {
  std::lock_guard lock(g_mu);
  g_writer = std::move(w);
}

namespace {

// Each whole line of `text` as a JSON object with "source"; returns what
// follows the last line feed.
std::string_view EmitJSONLines(std::string_view text, Level level, const std::string& source) {
  size_t nl;
  while ((nl = text.find('\n')) != std::string_view::npos) {
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Emit(FormatJSONLine(NowRFC3339(), level, line, {{"source", source}}));
    text.remove_prefix(nl + 1);
  }
  return text;
}

}  // namespace

void WriteRaw(std::string_view text) {
  if (!IsJSON()) {
    Emit(text);
    return;
  }
  std::string_view rest = EmitJSONLines(text, t_lastLevel, "dump");
  if (!rest.empty()) Emit(FormatJSONLine(NowRFC3339(), t_lastLevel, rest, {{"source", "dump"}}));
}

WriteResult RelayWriter::Write(std::string_view data) {
  if (!IsJSON()) {
    Flush();  // a change of form keeps the order
    return WriteFd(fd_, data);
  }
  if (partial_.empty()) {
    partial_ = EmitJSONLines(data, Level::Info, source_);
  } else {
    partial_.append(data);
    std::string whole = std::move(partial_);
    partial_ = EmitJSONLines(whole, Level::Info, source_);
  }
  return {data.size(), {}};
}

void RelayWriter::Flush() {
  if (partial_.empty()) return;
  std::string last = std::move(partial_);
  partial_.clear();
  if (!last.empty() && last.back() == '\r') last.pop_back();
  Emit(FormatJSONLine(NowRFC3339(), Level::Info, last, {{"source", source_}}));
}

void FlushForExit() {
  g_mu.lock();  // never released: the process ends next
  std::fflush(nullptr);
}

std::string FormatValue(std::string_view v) {
  if (std::all_of(v.begin(), v.end(), IsBare)) return std::string(v);
  return Quote(v);
}

std::string FormatLine(std::string_view time, Level level, std::string_view msg, Fields fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
  std::string line = "time=" + FormatValue(time) + " level=" + LevelName(level) + " msg=" + FormatValue(msg);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += FormatValue(f.value);
  }
  line += '\n';
  return line;
}

std::string FormatJSONLine(std::string_view time, Level level, std::string_view msg, Fields fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
  // Built as text, not as a JSON object, to keep this order: the reader of
  // a raw line sees the time, level and message first, as in the text form.
  auto str = [](std::string_view v) {
    return nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string line = "{\"time\":" + str(time) + ",\"level\":" + str(LevelName(level)) + ",\"msg\":" + str(msg);
  for (const auto& f : fields) {
    const bool reserved = f.key == "time" || f.key == "level" || f.key == "msg";
    line += ',';
    line += str(reserved ? "fields." + f.key : f.key);
    line += ':';
    line += str(f.value);
  }
  line += "}\n";
  return line;
}

std::string FormatCurrent(std::string_view time, Level level, std::string_view msg, Fields fields) {
  return IsJSON() ? FormatJSONLine(time, level, msg, std::move(fields))
                  : FormatLine(time, level, msg, std::move(fields));
}

std::string NowRFC3339() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

Entry Entry::With(std::string key, std::string value) const {
  Entry e = *this;
  for (auto& f : e.fields_) {
    if (f.key == key) {
      f.value = std::move(value);
      return e;
    }
  }
  e.fields_.push_back({std::move(key), std::move(value)});
  return e;
}

void Entry::Log(Level level, std::string_view msg) const {
  if (!IsLevelEnabled(level)) return;
  t_lastLevel = level;
  Emit(FormatCurrent(NowRFC3339(), level, msg, fields_));
}

}  // namespace qv::log
