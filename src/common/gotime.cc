// Reference-moment time layouts: a layout is scanned into literal text and
// pieces ("2006", "Jan", "_2", ...), and each piece formats or parses one
// element of the time.
#include "common/gotime.h"

#include <ctime>

#include "common/gofmt.h"

namespace qv {
namespace {

// Formats and parses times by layouts written as a reference moment. NextChunk cuts a layout into
// literal text, one piece and the remainder; AppendTime and Parse both loop on it until no piece
// is left. AppendTime shifts the instant by its offset and splits it into calendar fields, while
// Parse gathers fields from the text, checks them together, turns them back into an instant and
// then settles the zone. Local offsets come from LocalZone, which keeps the last minute's answer
// per thread.
enum Std : int {
  kNone = 0,
  kLongMonth,              // "January"
  kMonth,                  // "Jan"
  kNumMonth,               // "1"
  kZeroMonth,              // "01"
  kLongWeekDay,            // "Monday"
  kWeekDay,                // "Mon"
  kDay,                    // "2"
  kUnderDay,               // "_2"
  kZeroDay,                // "02"
  kUnderYearDay,           // "__2"
  kZeroYearDay,            // "002"
  kHour,                   // "15"
  kHour12,                 // "3"
  kZeroHour12,             // "03"
  kMinute,                 // "4"
  kZeroMinute,             // "04"
  kSecond,                 // "5"
  kZeroSecond,             // "05"
  kLongYear,               // "2006"
  kYear,                   // "06"
  kPM,                     // "PM"
  kpm,                     // "pm"
  kTZ,                     // "MST"
  kISO8601TZ,              // "Z0700"
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700"
  kNumSecondsTz,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".0", ".00", ... (trailing zeros kept)
  kFracSecond9,            // ".9", ".99", ... (trailing zeros dropped)
};

// The zones written "Z" at offset zero.
constexpr bool IsISO8601Zone(Std s) {
  return s == kISO8601TZ || s == kISO8601ColonTZ || s == kISO8601SecondsTZ || s == kISO8601ShortTZ ||
         s == kISO8601ColonSecondsTZ;
}

// One step of a layout scan: the text before the piece, the piece, and what is still to be
// scanned. Both views point into the layout passed to NextChunk, so its text must outlive the
// chunk.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int frac_digits = 0;  // for the fractional pieces
  char frac_sep = '.';  // '.' or ','
  std::string_view suffix;
};

constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Tells a short name from the start of a longer word, so that "Janet" in a layout stays literal
// text.
bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
// A position past the end counts as no digit, so callers can probe ahead without checking the
// length.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Cuts the layout around a piece of len bytes that starts at i.
Chunk Make(std::string_view layout, size_t i, Std std, size_t len) {
  return Chunk{layout.substr(0, i), std, 0, '.', layout.substr(i + len)};
}

// Finds the first piece of `layout`; Chunk::std is kNone when there is none.
Chunk NextChunk(std::string_view layout) {
  // The leftmost piece wins, and at one position longer forms are tried before shorter ones that
  // they begin with. Otherwise "January" would be read as "Jan" followed by the literal "uary".
  for (size_t i = 0; i < layout.size(); i++) {
    std::string_view rest = layout.substr(i);
    auto has = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
    switch (layout[i]) {
      case 'J':
        if (has("Jan")) {
          if (has("January")) return Make(layout, i, kLongMonth, 7);
          if (!StartsWithLowerCase(rest.substr(3))) return Make(layout, i, kMonth, 3);
        }
        break;
      case 'M':
        if (has("Mon")) {
          if (has("Monday")) return Make(layout, i, kLongWeekDay, 6);
          if (!StartsWithLowerCase(rest.substr(3))) return Make(layout, i, kWeekDay, 3);
        }
        if (has("MST")) return Make(layout, i, kTZ, 3);
        break;
      case '0':
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          // The second digit picks the entry: "05" has index 4 and gives kZeroSecond.
          return Make(layout, i, k0x[rest[1] - '1'], 2);
        }
        if (has("002")) return Make(layout, i, kZeroYearDay, 3);
        break;
      case '1':
        if (has("15")) return Make(layout, i, kHour, 2);
        // A 1 not followed by 5 is the month, so "15" has to be ruled out first.
        return Make(layout, i, kNumMonth, 1);
      case '2':
        if (has("2006")) return Make(layout, i, kLongYear, 4);
        return Make(layout, i, kDay, 1);
      case '_':
        if (has("_2")) {
          // "_2006" is a literal underscore and the year.
          if (has("_2006")) return Chunk{layout.substr(0, i + 1), kLongYear, 0, '.', layout.substr(i + 5)};
          return Make(layout, i, kUnderDay, 2);
        }
        if (has("__2")) return Make(layout, i, kUnderYearDay, 3);
        break;
      case '3': return Make(layout, i, kHour12, 1);
      case '4': return Make(layout, i, kMinute, 1);
      case '5': return Make(layout, i, kSecond, 1);
      case 'P':
        if (has("PM")) return Make(layout, i, kPM, 2);
        break;
      case 'p':
        if (has("pm")) return Make(layout, i, kpm, 2);
        break;
      case '-':
        // All of these begin with "-07", so the order runs from longest to shortest; testing "-07"
        // first would leave ":00" behind as literal text.
        if (has("-07:00:00")) return Make(layout, i, kNumColonSecondsTZ, 9);
        if (has("-070000")) return Make(layout, i, kNumSecondsTz, 7);
        if (has("-07:00")) return Make(layout, i, kNumColonTZ, 6);
        if (has("-0700")) return Make(layout, i, kNumTZ, 5);
        if (has("-07")) return Make(layout, i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (has("Z07:00:00")) return Make(layout, i, kISO8601ColonSecondsTZ, 9);
        if (has("Z070000")) return Make(layout, i, kISO8601SecondsTZ, 7);
        if (has("Z07:00")) return Make(layout, i, kISO8601ColonTZ, 6);
        if (has("Z0700")) return Make(layout, i, kISO8601TZ, 5);
        if (has("Z07")) return Make(layout, i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) j++;
          // Only a run of one digit that ends here is a fraction.
          if (!IsDigitAt(rest, j)) {
            // The run length without the separator is the number of digits, so ",000" gives 3 and
            // keeps the comma for output. In "4.05" the run of zeros is followed by a 5, so the
            // point stays literal and "05" is found as the seconds.
            Chunk c{layout.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9, static_cast<int>(j - 1), layout[i],
                    layout.substr(i + j)};
            return c;
          }
        }
        break;
      default: break;
    }
  }
  // With no piece left, the whole layout is literal text and the suffix is empty, which ends the
  // callers' loops.
  return Chunk{layout, kNone, 0, '.', {}};
}

// Civil calendar arithmetic (proleptic Gregorian), valid far beyond any
// journal's range.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so that a leap day falls at the very end of a year. January
  // and February therefore belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year. Months count from March as 0, and (153 * month + 2) / 5
  // gives the days before each: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last constant moves day 0 to 1970-01-01. That
  // date gives era 4 and doe 135080, hence 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The inverse of DaysFromCivil, using the same eras and March-based years. Day 0 gives doe 135080,
// yoe 369, doy 306 and mp 10, which is day 1 of month 1; the year 1969 then goes up by one to
// 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days passed so far out of doe before dividing by 365, so that the last day of
  // an era does not spill over: doe 146096 becomes 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

// Rounds toward minus infinity, where the language's own division rounds toward zero: -1 over
// 86400 gives -1, not 0. Times before 1970 need this for their remainders to stay non-negative.
// The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
// The month must be within 1 to 12, since it indexes the table.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The local zone's offset and name at an instant. Zone changes happen on whole
// minutes, so one lookup serves a whole minute of entries.
struct ZoneAt {
  // Seconds to add to UTC to get local time; negative west of Greenwich.
  int32_t offset;
  std::string name;
};

// The starting value equals no real minute, so the first lookup misses. The cache is per thread
// and needs no lock; minute and zone must change together.
thread_local int64_t cached_minute = INT64_MIN;
thread_local ZoneAt cached{0, ""};

ZoneAt LocalZone(int64_t unix_sec) {
  // Floor division keeps the minutes on both sides of 1970 apart; plain division would put seconds
  // -59 to 59 into one cache entry.
  int64_t minute = FloorDiv(unix_sec, 60);
  if (minute == cached_minute) return cached;
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // A failed conversion falls back to UTC and leaves the cache as it was, so the next call tries
  // again.
  if (::localtime_r(&t, &tm) == nullptr) return ZoneAt{0, "UTC"};
  cached = ZoneAt{static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
  cached_minute = minute;
  return cached;
}

// Appends x in decimal, padded with zeros to width digits. The sign is not counted in the width:
// -5 with width 4 gives "-0005". Width 0 means no padding, and zero still prints one digit.
void AppendInt(std::string& b, int64_t x, int width) {
  if (x < 0) {
    b += '-';
    x = -x;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + x % 10);
    x /= 10;
  } while (x > 0);
  for (int i = n; i < width; i++) b += '0';
  while (n > 0) b += buf[--n];
}

// Appends the first digits of nsec, cut off and not rounded. For 120000000 and three digits this
// is ".120", or ".12" with trim. nsec must lie within 0 to 999999999, since exactly nine digits
// are taken from it.
void AppendFrac(std::string& b, int32_t nsec, int digits, bool trim, char sep) {
  char buf[9];
  int32_t v = nsec;
  for (int i = 8; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  if (digits > 9) digits = 9;
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') n--;
    // A fraction of zeros vanishes along with its separator, so whole seconds print as if the
    // layout had no fraction.
    if (n == 0) return;
  }
  b += sep;
  b.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::chrono::system_clock::time_point GoTime::TimePoint() const {
  // The clock's own unit may be coarser than a nanosecond, in which case the cast cuts off the
  // last digits.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(unix_sec) + std::chrono::nanoseconds(nsec)));
}

GoTime LocalTime(int64_t unix_sec, int32_t nsec) {
  ZoneAt z = LocalZone(unix_sec);
  return GoTime{unix_sec, nsec, z.offset, std::move(z.name)};
}

GoTime LocalTimeMicro(uint64_t unix_usec) {
  // 1500000 becomes second 1 and 500000000 nanoseconds. The remainder is below 1000000, so its
  // product with 1000 still fits in 32 bits.
  return LocalTime(static_cast<int64_t>(unix_usec / 1000000), static_cast<int32_t>(unix_usec % 1000000) * 1000);
}

GoTime LocalTime(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Floor division keeps the nanoseconds non-negative before 1970: -1 ns becomes second -1 and
  // 999999999 ns.
  int64_t sec = FloorDiv(ns, 1000000000);
  return LocalTime(sec, static_cast<int32_t>(ns - sec * 1000000000));
}

// Has the C library read TZ again and then drops the cached minute. The cache is per thread, so
// other threads keep theirs until they look up a different minute.
void ResetZoneCacheForTest() {
  ::tzset();
  cached_minute = INT64_MIN;
}

GoTime UTCTime(int64_t unix_sec, int32_t nsec) { return GoTime{unix_sec, nsec, 0, "UTC"}; }

GoTime NowLocal() { return LocalTime(std::chrono::system_clock::now()); }

void AppendTime(std::string& b, const GoTime& t, std::string_view layout) {
  // The offset is added once, and from here on the result is split as if it were UTC; unix_sec
  // itself stays the true instant.
  const int64_t local = t.unix_sec + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  const int hour = static_cast<int>(secs / 3600);
  const int min = static_cast<int>(secs % 3600 / 60);
  const int sec = static_cast<int>(secs % 60);
  // The remainder may be as low as -6, so 11 is added before the second one. Day 0 gives 11 % 7 =
  // 4, the index of Thursday in tables that start with Sunday, and day -1 gives 3, Wednesday.
  const int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  auto yday = [&] { return static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1); };

  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b.append(ch.prefix);
    // The literal text is appended before this test, so text after the last piece is not lost.
    if (ch.std == kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      // The added 100 keeps the two digits non-negative for years before 0.
      case kYear: AppendInt(b, ((c.year % 100) + 100) % 100, 2); break;
      case kLongYear: AppendInt(b, c.year, 4); break;
      case kMonth: b.append(kShortMonths[c.month - 1]); break;
      case kLongMonth: b.append(kLongMonths[c.month - 1]); break;
      case kNumMonth: AppendInt(b, c.month, 0); break;
      case kZeroMonth: AppendInt(b, c.month, 2); break;
      case kWeekDay: b.append(kShortDays[wday]); break;
      case kLongWeekDay: b.append(kLongDays[wday]); break;
      case kDay: AppendInt(b, c.day, 0); break;
      case kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay: AppendInt(b, c.day, 2); break;
      case kUnderYearDay: {
        int yd = yday();
        if (yd < 100) b += ' ';
        if (yd < 10) b += ' ';
        AppendInt(b, yd, 0);
        break;
      }
      case kZeroYearDay: AppendInt(b, yday(), 3); break;
      case kHour: AppendInt(b, hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1; the kPM or kpm piece tells them apart.
      case kHour12: AppendInt(b, hour % 12 == 0 ? 12 : hour % 12, 0); break;
      case kZeroHour12: AppendInt(b, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case kMinute: AppendInt(b, min, 0); break;
      case kZeroMinute: AppendInt(b, min, 2); break;
      case kSecond: AppendInt(b, sec, 0); break;
      case kZeroSecond: AppendInt(b, sec, 2); break;
      case kPM: b.append(hour >= 12 ? "PM" : "AM"); break;
      case kpm: b.append(hour >= 12 ? "pm" : "am"); break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        const bool iso = IsISO8601Zone(ch.std);
        // The "Z" layouts print the letter at offset zero, whereas "-07:00" prints "+00:00" there.
        if (iso && t.offset == 0) {
          b += 'Z';
          break;
        }
        // The offset is kept in whole minutes for hours and minutes, and in seconds for the
        // layouts that show them. For -12600 the zone is -210 minutes, which prints as a minus
        // sign, 03 and 30.
        int zone = t.offset / 60;
        int absoffset = t.offset;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        if (ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ || ch.std == kISO8601ColonSecondsTZ ||
            ch.std == kNumColonSecondsTZ) {
          b += ':';
        }
        // The two short forms stop after the hour, even when the offset has minutes.
        if (ch.std != kNumShortTZ && ch.std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz || ch.std == kNumColonSecondsTZ ||
            ch.std == kISO8601ColonSecondsTZ) {
          if (ch.std == kNumColonSecondsTZ || ch.std == kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case kTZ:
        // The name is empty when Parse read a numeric offset that the local zone does not share;
        // such a time prints its offset here.
        if (!t.zone.empty()) {
          b.append(t.zone);
          break;
        }
        {
          // No zone name: show the offset as -0700 does.
          int zone = t.offset / 60;
          if (zone < 0) {
            b += '-';
            zone = -zone;
          } else {
            b += '+';
          }
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case kFracSecond0: AppendFrac(b, t.nsec, ch.frac_digits, false, ch.frac_sep); break;
      case kFracSecond9: AppendFrac(b, t.nsec, ch.frac_digits, true, ch.frac_sep); break;
      case kNone: break;
    }
  }
}

std::string FormatTime(const GoTime& t, std::string_view layout) {
  std::string out;
  // The extra room is a guess at how far the names and numbers outgrow the layout; the string
  // still grows if it has to.
  out.reserve(layout.size() + 10);
  AppendTime(out, t, layout);
  return out;
}

namespace {

struct ParseFailure {
  bool failed = false;
  std::string message;  // set for range errors and extra text
  // The unread text and the layout piece it failed on. Both are views into the strings being
  // parsed, so the error text must be built before those go away.
  std::string_view value_elem;
  std::string_view layout_elem;
};

Error MakeParseError(std::string_view layout, std::string_view value, const ParseFailure& f) {
  // A message replaces the pair of elements. Without one, the value "x" for the layout "2006"
  // reads: parsing time "x" as "2006": cannot parse "x" as "2006".
  if (!f.message.empty()) return Error::New("parsing time " + Quote(value) + f.message);
  return Error::New("parsing time " + Quote(value) + " as " + Quote(layout) + ": cannot parse " + Quote(f.value_elem) +
                    " as " + Quote(f.layout_elem));
}

// Matches literal layout text; a space in the layout matches any run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A space in the layout needs at least one space in the value, or the value's end; text
      // after that space in the layout then fails on the empty value.
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    // What matched so far has already been removed from value, so the caller's error shows the
    // text from the point of the mismatch.
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure s and out are left as they were. Two digits are taken whenever both are there: "7:"
  // gives 7 and "12:" gives 12, while with fixed set "7:" is refused.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Up to three digits (exactly three when `fixed`).
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); i++) n = n * 10 + (s[i] - '0');
  // The text is shortened only after this check, so a failure consumes nothing.
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Finds the first name that value starts with, ignoring ASCII case, and removes it from value.
// Text after the name is not looked at: with the short names, "January" gives index 0 and leaves
// "uary". On failure value and idx are unchanged.
bool LookupName(const std::string_view* names, size_t n, std::string_view& value, int& idx) {
  for (size_t i = 0; i < n; i++) {
    std::string_view v = names[i];
    if (value.size() < v.size()) continue;
    bool eq = true;
    for (size_t k = 0; k < v.size(); k++) {
      char a = value[k], b = v[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) {
        eq = false;
        break;
      }
    }
    if (eq) {
      idx = static_cast<int>(i);
      value.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

// The nanoseconds of a fraction "<sep>ddd" of `n` bytes.
bool ParseNanoseconds(std::string_view value, size_t n, int32_t& ns) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  // n includes the separator, so 10 means nine digits; further digits are dropped without being
  // checked.
  if (n > 10) n = 10;
  int64_t v = 0;
  size_t i = 1;
  for (; i < n; i++) {
    if (!IsDigitAt(value, i)) return false;
    v = v * 10 + (value[i] - '0');
  }
  // Scales to nanoseconds by filling up the missing digits: ".25" has v = 25 with i at 3, and
  // seven multiplications make it 250000000.
  for (; i < 10; i++) v *= 10;
  ns = static_cast<int32_t>(v);
  return true;
}

// A zone abbreviation: "UTC", three upper-case letters, four or five ending in
// 'T', or "GMT" with an optional signed hour offset. Returns its length or 0.
size_t ParseTimeZone(std::string_view v) {
  if (v.size() < 3) return 0;
  // These two contain lower-case letters, which the scan for capitals below would not get through.
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  if (v.substr(0, 3) == "GMT") {
    size_t n = 3;
    if (v.size() > 3 && (v[3] == '+' || v[3] == '-')) {
      size_t k = 4;
      while (IsDigitAt(v, k)) k++;
      // One or two digits belong to the name, so "GMT+3" has length 5. With more digits, or none,
      // just "GMT" is taken and the sign is left for the layout to match.
      if (k > 4 && k - 4 <= 2) n = k;
    }
    return n;
  }
  // Some zones have a signed number in place of letters, such as "+03"; one or two digits are
  // accepted.
  if (v[0] == '+' || v[0] == '-') {
    size_t k = 1;
    while (IsDigitAt(v, k)) k++;
    return (k > 1 && k - 1 <= 2) ? k : 0;
  }
  // The count stops at six, which is enough to see that a word is too long. "CET" and "CEST" are
  // accepted, while "ABCD" is not because it does not end in T.
  size_t n = 0;
  while (n < v.size() && n < 6 && v[n] >= 'A' && v[n] <= 'Z') n++;
  switch (n) {
    case 3: return 3;
    case 4:
      if (v[3] == 'T' || v.substr(0, 4) == "WITA") return 4;
      return 0;
    case 5:
      if (v[4] == 'T') return 5;
      return 0;
    default: return 0;
  }
}

// The local zone's offset when `name` was in effect around `utc_clock` (the
// wall clock read as if it were UTC).
bool LocalOffsetByName(std::string_view name, int64_t utc_clock, int32_t& offset) {
  // The two probes about half a year away find the name of the other season, so a summer name is
  // recognised for a winter date as well.
  for (int64_t probe : {utc_clock, utc_clock - 86400 * 182, utc_clock + 86400 * 182}) {
    ZoneAt z = LocalZone(probe);
    if (z.name != name) continue;
    // The probe read the wall clock as UTC, so the zone is looked up again at the corrected
    // instant. If another name is in force there, the offset that goes with the given name is
    // used: "CEST" on a January date still means 7200 where the local zone has that name in
    // summer.
    ZoneAt at = LocalZone(utc_clock - z.offset);
    if (at.name == name) {
      offset = at.offset;
      return true;
    }
    offset = z.offset;
    return true;
  }
  return false;
}

Result<GoTime> Parse(std::string_view layout, std::string_view value, bool local) {
  // The loop below eats both views from the front, so the full texts are kept for the error
  // message.
  const std::string_view alayout = layout, avalue = value;
  int64_t year = 0;
  // For month, day and yday, -1 means not given. The year defaults to 0, which IsLeap counts as a
  // leap year, so "Feb 29" without a year is accepted.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int32_t nsec = 0;
  bool pm_set = false, am_set = false, utc = false;
  int32_t zone_offset = 0;
  bool have_offset = false;
  std::string zone_name;
  ParseFailure f;

  auto bad = [&](std::string_view value_elem, std::string_view layout_elem) -> Result<GoTime> {
    f.value_elem = value_elem;
    f.layout_elem = layout_elem;
    return {GoTime{}, MakeParseError(alayout, avalue, f)};
  };
  // For a field that was read but lies outside its limits; the message names the field and quotes
  // the whole value.
  auto range = [&](std::string what) -> Result<GoTime> {
    f.message = ": " + what + " out of range";
    return {GoTime{}, MakeParseError(alayout, avalue, f)};
  };

  for (;;) {
    Chunk ch = NextChunk(layout);
    // The piece as written in the layout, which is what lies between prefix and suffix; it is used
    // in error messages.
    std::string_view std_str = layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    if (!Skip(value, ch.prefix)) return bad(value, ch.prefix);
    if (ch.std == kNone) {
      // The layout is used up, so anything left in the value is an error and not silently ignored.
      if (!value.empty()) {
        f.message = ": extra text: " + Quote(value);
        return {GoTime{}, MakeParseError(alayout, avalue, f)};
      }
      break;
    }
    layout = ch.suffix;
    // The cases may shorten value before they fail, so the error reports this copy, taken before
    // the piece was read.
    const std::string_view hold = value;
    bool ok = true;
    switch (ch.std) {
      case kYear: {
        if (value.size() < 2 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1)) {
          ok = false;
          break;
        }
        int y = (value[0] - '0') * 10 + (value[1] - '0');
        value.remove_prefix(2);
        // Two digits cover 1969 to 2068: 69 gives 1969 and 68 gives 2068.
        year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case kLongYear: {
        if (value.size() < 4 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1) || !IsDigitAt(value, 2) ||
            !IsDigitAt(value, 3)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
        value.remove_prefix(4);
        break;
      }
      case kMonth: {
        int idx;
        ok = LookupName(kShortMonths, 12, value, idx);
        if (ok) month = idx + 1;
        break;
      }
      case kLongMonth: {
        int idx;
        ok = LookupName(kLongMonths, 12, value, idx);
        if (ok) month = idx + 1;
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, ch.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) return range("month");
        break;
      case kWeekDay: {
        int idx;
        // The name must be a real weekday, but it is not kept or compared with the date.
        ok = LookupName(kShortDays, 7, value, idx);
        break;
      }
      case kLongWeekDay: {
        int idx;
        ok = LookupName(kLongDays, 7, value, idx);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (ch.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's limits depend on month and year, which may come later in the layout, so they
        // are checked after the loop.
        ok = GetNum(value, ch.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // The padded form may have up to two spaces before a one-digit day, as kUnderYearDay
        // writes it.
        for (int i = 0; i < 2; i++) {
          if (ch.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, ch.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (ok && (hour < 0 || hour >= 24)) return range("hour");
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, ch.std == kZeroHour12, hour);
        // Both 0 and 12 are accepted here; an AM or PM mark may stand anywhere in the layout and
        // is applied after the loop.
        if (ok && (hour < 0 || hour > 12)) return range("hour");
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, ch.std == kZeroMinute, min);
        if (ok && (min < 0 || min >= 60)) return range("minute");
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, ch.std == kZeroSecond, sec);
        if (!ok) break;
        // A leap second written as 60 is refused as out of range.
        if (sec < 0 || sec >= 60) return range("second");
        // A fraction in the value that the layout does not show is taken too.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          Chunk next = NextChunk(layout);
          // If the next piece of the layout is a fraction, the digits are left for it. Taking them
          // here would make that piece fail or find nothing.
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) n++;
          ok = ParseNanoseconds(value, n, nsec);
          // All the digits are removed, although ParseNanoseconds counts no more than nine of
          // them.
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        // The layout's case is the value's: "PM"/"AM" or "pm"/"am".
        const bool upper = ch.std == kPM;
        if (value.size() < 2) {
          ok = false;
          break;
        }
        if (value.substr(0, 2) == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (value.substr(0, 2) == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        if (ok) value.remove_prefix(2);
        break;
      }
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        const bool iso = IsISO8601Zone(ch.std);
        // A "Z" layout also accepts a numeric offset, which goes on below.
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // Forms without minutes or seconds keep these zeros, so one check and one sum serve every
        // form.
        std::string_view hh, mm = "00", ss = "00";
        char sign;
        if (ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value[0], hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (ch.std == kNumShortTZ || ch.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value[0], hh = value.substr(1, 2);
          value.remove_prefix(3);
        } else if (ch.std == kISO8601ColonSecondsTZ || ch.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value[0], hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value[0], hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value[0], hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        // Each part needs exactly two digits, so a colon or letter in the wrong place fails here.
        // The text has already been removed from value, but the error uses the copy in hold.
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s) && (sign == '+' || sign == '-');
        if (!ok) break;
        if (h > 24) return range("time zone offset hour");
        if (m > 60) return range("time zone offset minute");
        if (s > 60) return range("time zone offset second");
        // "-03:30" gives (3 * 60 + 30) * 60 = 12600, and the sign makes it -12600.
        zone_offset = (h * 60 + m) * 60 + s;
        if (sign == '-') zone_offset = -zone_offset;
        have_offset = true;
        break;
      }
      case kTZ: {
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          utc = true;
          break;
        }
        size_t n = ParseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        // Just the name is stored; its offset depends on the date, which may not be complete yet.
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // The separator and exactly as many digits as the layout shows. For ".000", the value
        // ".12" is too short, and ".1234" leaves a "4" that the rest of the layout must match.
        size_t ndigit = 1 + static_cast<size_t>(ch.frac_digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, nsec);
        if (ok) value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;  // omitted
        // Counts up to nine digits, however many nines the layout has; a tenth stays in value.
        size_t i = 0;
        while (i + 1 < value.size() && IsDigitAt(value, i + 1) && i < 9) i++;
        ok = ParseNanoseconds(value, 1 + i, nsec);
        if (ok) value.remove_prefix(1 + i);
        break;
      }
      case kNone: break;
    }
    if (!ok) return bad(hold, std_str);
  }

  // 12 PM stays 12 and 12 AM becomes 0; every other PM hour below 12 moves up by 12.
  if (pm_set && hour < 12) hour += 12;
  if (am_set && hour == 12) hour = 0;

  if (yday >= 0) {
    int d = 0, m = 0;
    // Has to wait for the year, which the layout may give after the day. The table below is for
    // 365 days, so in a leap year day 60 is set to February 29 here and later days move down by
    // one: day 61 becomes 60, March 1.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    // Day 366 of a leap year is 365 by now and passes; in any other year it is refused, as is day
    // 0.
    if (yday < 1 || yday > 365) return range("day-of-year");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, and the table corrects it. Day
      // 60 gives month 2; kBefore[2] is 59, below 60, so it becomes month 3 with day 60 - 59 = 1.
      m = (yday - 1) / 31 + 1;
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      if (kBefore[m] < yday) m++;
      d = yday - kBefore[m - 1];
    }
    // A month or day given alongside the day of the year must name the same date.
    if (month >= 0 && month != m) return range("day-of-year");
    month = m;
    if (day >= 0 && day != d) return range("day-of-year");
    day = d;
  } else {
    // Fields missing from the layout take the first month and the first day, so a layout with just
    // a year means its January 1.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // DaysIn knows the month and the year, so February 29 passes in leap years and February 30 is
  // refused in all.
  if (day < 1 || day > DaysIn(month, year)) {
    f.message = ": day out of range";
    return {GoTime{}, MakeParseError(alayout, avalue, f)};
  }

  // The wall clock as if it were UTC. Each branch below turns it into an instant with the zone
  // information it has: "Z" or "UTC" first, then a numeric offset, then a zone name, then the
  // caller's default.
  const int64_t clock = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + min * 60 + sec;
  if (utc) return {UTCTime(clock, nsec), Error()};
  if (have_offset) {
    int64_t unix = clock - zone_offset;
    ZoneAt z = LocalZone(unix);
    // When the local zone has the same offset at that instant, its name is taken over; otherwise
    // the name stays empty. A zone name read next to a numeric offset is not used.
    if (z.offset == zone_offset) return {GoTime{unix, nsec, z.offset, z.name}, Error()};
    return {GoTime{unix, nsec, zone_offset, ""}, Error()};
  }
  if (!zone_name.empty()) {
    int32_t off = 0;
    if (LocalOffsetByName(zone_name, clock, off)) {
      int64_t unix = clock - off;
      return {GoTime{unix, nsec, off, zone_name}, Error()};
    }
    // An unknown zone: the clock is kept as if it were UTC, named after the zone.
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") off = std::stoi(zone_name.substr(3)) * 3600;
    return {GoTime{clock, nsec, off, zone_name}, Error()};
  }
  // Reached when the value named no zone, the one case in which ParseTime and ParseTimeLocal
  // differ.
  if (!local) return {UTCTime(clock, nsec), Error()};
  // The local zone: find the offset in effect at that wall clock.
  ZoneAt z = LocalZone(clock);
  // A first guess, since the zone was looked up with the wall clock read as UTC. Near a change of
  // offset the guess can fall on the other side of it.
  int64_t unix = clock - z.offset;
  ZoneAt z2 = LocalZone(unix);
  // Suppose the offset goes from 3600 to 7200 at 01:00 UTC. A wall clock of 01:30 first finds 7200
  // and gives 23:30 the day before, where 3600 holds; the second offset then gives the right 00:30
  // UTC.
  if (z2.offset != z.offset) unix = clock - z2.offset;
  // LocalTime looks the zone up once more, so the offset and name in the result belong to the
  // final instant.
  return {LocalTime(unix, nsec), Error()};
}

}  // namespace

Result<GoTime> ParseTime(std::string_view layout, std::string_view value) { return Parse(layout, value, false); }
Result<GoTime> ParseTimeLocal(std::string_view layout, std::string_view value) { return Parse(layout, value, true); }

}  // namespace qv
