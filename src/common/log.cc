// The key=value line logger.
#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/gofmt.h"
#include "common/io.h"

namespace qv::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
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

void SetWriter(Writer w) {
  std::lock_guard lock(g_mu);
  g_writer = std::move(w);
}

void WriteRaw(std::string_view text) { Emit(text); }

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
  Emit(FormatLine(NowRFC3339(), level, msg, fields_));
}

}  // namespace qv::log
