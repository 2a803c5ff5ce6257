// Time layouts written as the reference moment "Mon Jan 2 15:04:05 MST 2006"
// (offset -0700): formatting and parsing of times in that notation, so that
// layouts given on command lines and read from host tools keep their meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace qv {

// An instant together with the zone it is shown in.
struct GoTime {
  int64_t unix_sec = 0;  // seconds since the Unix epoch
  int32_t nsec = 0;      // 0..999999999
  int32_t offset = 0;    // seconds east of UTC of the zone
  std::string zone;      // abbreviation ("UTC", "CET"); empty for a bare offset

  std::chrono::system_clock::time_point TimePoint() const;
  int64_t UnixMicro() const { return unix_sec * 1000000 + nsec / 1000; }
  bool Equal(const GoTime& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
};

// The instant in the process's local zone (TZ, /etc/localtime).
GoTime LocalTime(int64_t unix_sec, int32_t nsec = 0);
GoTime LocalTimeMicro(uint64_t unix_usec);
GoTime LocalTime(std::chrono::system_clock::time_point tp);
GoTime UTCTime(int64_t unix_sec, int32_t nsec = 0);
GoTime NowLocal();
// Forgets the remembered local zone after TZ was changed (this thread only).
void ResetZoneCacheForTest();

// Writes `t` the way `layout` shows the reference moment. Pieces understood:
// 2006 06 01 1 Jan January 02 2 _2 __2 002 Mon Monday 15 03 3 04 4 05 5 PM pm
// MST -0700 -07:00 -07 -070000 -07:00:00 Z0700 Z07:00 Z07 Z070000 Z07:00:00
// .000 .999 (any run of 0s or 9s, also after a comma); everything else is copied.
std::string FormatTime(const GoTime& t, std::string_view layout);
// Appends to `out` (the fast path for writers of many lines).
void AppendTime(std::string& out, const GoTime& t, std::string_view layout);

// Reads `value` written in `layout`. Without zone information in the value
// the result is in UTC (ParseTime) or in the local zone (ParseTimeLocal).
// Errors read like "parsing time "x" as "2006": cannot parse "x" as "2006"".
Result<GoTime> ParseTime(std::string_view layout, std::string_view value);
Result<GoTime> ParseTimeLocal(std::string_view layout, std::string_view value);

// Common layouts.
inline constexpr std::string_view kLayoutANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kLayoutUnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLayoutStamp = "Jan _2 15:04:05";

}  // namespace qv
