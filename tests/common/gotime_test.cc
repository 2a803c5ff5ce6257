// Reference-moment layouts: formatting and parsing in a zone with daylight time.
#include "common/gotime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qv {
namespace {

// Runs the tests in a zone whose winter abbreviation is the reference's "MST".
class GoTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    ::setenv("TZ", "America/Denver", 1);
    ResetZoneCacheForTest();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ResetZoneCacheForTest();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

constexpr int64_t kReference = 1136239445;  // 2006-01-02T15:04:05-07:00

TEST_F(GoTimeTest, ReferenceMomentFormatsAsItsLayout) {
  GoTime ref = LocalTime(kReference);
  EXPECT_EQ(ref.zone, "MST");
  EXPECT_EQ(ref.offset, -7 * 3600);
  for (std::string_view layout : {
           "Mon Jan 2 15:04:05 MST 2006", "2006-01-02T15:04:05-07:00", "Monday, January 2, 2006 3:04:05 PM -0700",
           "02/01/06 03:04:05 pm -07:00", "-07 -070000 -07:00:00 -0700", "_2006 002", "Janet and Monica",
           "no pieces here",  // lowercase after Jan/Mon: plain text
       }) {
    EXPECT_EQ(FormatTime(ref, layout), layout);
  }
}

TEST_F(GoTimeTest, FormatPieces) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    std::string_view layout;
    std::string_view want;
  };
  const Case cases[] = {
      {kReference, 0, "Jan _2 15:04:05", "Jan  2 15:04:05"},
      {kReference, 0, "Z07|Z0700|Z070000|Z07:00|Z07:00:00", "-07|-0700|-070000|-07:00|-07:00:00"},
      {kReference, 0, "__2|2|02|_2", "  2|2|02| 2"},
      // summer: daylight abbreviation and offset; a one-digit day padded by _2
      {1720533903, 0, "Jan _2 15:04:05 MST -0700", "Jul  9 08:05:03 MDT -0600"},
      {1720533903, 0, "3:4:5 PM|03|pm|__2|002", "8:5:3 AM|08|am|191|191"},
      {1720533903 - 8 * 3600 - 5 * 60 - 3, 0, "3 03 PM", "12 12 AM"},  // midnight is 12 AM
      {1720533903, 0, "Monday January 06", "Tuesday July 24"},
      // fractions: zeros keep their width, nines drop trailing zeros, a comma stays a comma
      {kReference, 123456789, "05.000|05.999999999|05,000|05.0", "05.123|05.123456789|05,123|05.1"},
      {kReference, 120000000, "05.000000|05.999", "05.120000|05.12"},
      {kReference, 0, "05.999|05.000", "05|05.000"},
      {kReference, 0, ".0000000009", ".0000000009"},  // a run of digits that does not end is text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(LocalTime(c.sec, c.nsec), c.layout), c.want) << c.layout;
  }
}

TEST_F(GoTimeTest, FormatZonesOfUTCAndBareOffsets) {
  GoTime utc = UTCTime(kReference);
  EXPECT_EQ(FormatTime(utc, kLayoutRFC3339), "2006-01-02T22:04:05Z");
  EXPECT_EQ(FormatTime(utc, "-0700 -07:00 MST"), "+0000 +00:00 UTC");
  GoTime bare{kReference, 0, 5 * 3600 + 30 * 60, ""};
  EXPECT_EQ(FormatTime(bare, "15:04 MST Z07:00"), "03:34 +0530 +05:30");
}

TEST_F(GoTimeTest, ParseValues) {
  struct Case {
    std::string_view layout;
    std::string_view value;
    bool local;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    std::string_view zone;
  };
  const Case cases[] = {
      {kLayoutRFC3339, "2006-01-02T15:04:05-07:00", false, kReference, 0, -25200, "MST"},
      {kLayoutRFC3339, "2006-01-02T22:04:05Z", false, kReference, 0, 0, "UTC"},
      {kLayoutRFC3339, "2006-01-02T22:04:05+01:00", false, kReference - 3600, 0, 3600, ""},
      {kLayoutUnixDate, "Mon Jan  2 15:04:05 MST 2006", false, kReference, 0, -25200, "MST"},
      // the form systemctl prints, in summer time
      {"Mon 2006-01-02 15:04:05 MST", "Tue 2024-07-09 08:05:03 MDT", false, 1720533903, 0, -21600, "MDT"},
      // an unknown abbreviation keeps the clock as UTC under that name
      {"15:04 MST 2006-01-02", "10:00 XYZ 2020-01-01", false, 1577872800, 0, 0, "XYZ"},
      // no zone: UTC, or the local zone on request
      {"2006-01-02 15:04:05", "2006-01-02 15:04:05", false, kReference - 7 * 3600, 0, 0, "UTC"},
      {"2006-01-02 15:04:05", "2006-01-02 15:04:05", true, kReference, 0, -25200, "MST"},
      {"2006-01-02 3:04PM", "2024-07-09 8:05AM", true, 1720533900, 0, -21600, "MDT"},
      {"2006-01-02 3:04PM", "2024-07-09 12:00AM", true, 1720504800, 0, -21600, "MDT"},
      {"2006-01-02 3:04pm", "2024-07-09 12:30pm", true, 1720549800, 0, -21600, "MDT"},
      // fractions, also when the layout has none; case does not matter in names
      {"15:04:05.000 2006", "10:11:12.345 2000", false, 946721472, 345000000, 0, "UTC"},
      {"15:04:05 2006", "10:11:12.5 2000", false, 946721472, 500000000, 0, "UTC"},
      {"15:04:05.999 2006", "10:11:12 2000", false, 946721472, 0, 0, "UTC"},
      {"Jan _2 2006", "FEB  9 2000", false, 950054400, 0, 0, "UTC"},
      {"Jan _2 2006", "Feb 29 2000", false, 951782400, 0, 0, "UTC"},
      {"002 2006", "060 2000", false, 951782400, 0, 0, "UTC"},
      {"06-1-2", "99-1-2", false, 915235200, 0, 0, "UTC"},
      // spaces in the layout match any run of spaces
      {"Jan 2  2006", "Jan   2 2006", false, 1136160000, 0, 0, "UTC"},
  };
  for (const auto& c : cases) {
    auto r = c.local ? ParseTimeLocal(c.layout, c.value) : ParseTime(c.layout, c.value);
    ASSERT_FALSE(r.err) << c.value << ": " << r.err.message();
    EXPECT_EQ(r.value.unix_sec, c.sec) << c.value;
    EXPECT_EQ(r.value.nsec, c.nsec) << c.value;
    EXPECT_EQ(r.value.offset, c.offset) << c.value;
    EXPECT_EQ(r.value.zone, c.zone) << c.value;
  }
}

TEST_F(GoTimeTest, ParseErrors) {
  struct Case {
    std::string_view layout;
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"2006-01-02", "x", R"(parsing time "x" as "2006-01-02": cannot parse "x" as "2006")"},
      {"2006-01-02", "2006-1-02", R"(parsing time "2006-1-02" as "2006-01-02": cannot parse "1-02" as "01")"},
      {"2006-01-02", "2006-13-01", R"(parsing time "2006-13-01": month out of range)"},
      {"2006-01-02", "2006-02-30", R"(parsing time "2006-02-30": day out of range)"},
      {"2006-01-02", "2006-01-02 x", R"(parsing time "2006-01-02 x": extra text: " x")"},
      {"15:04", "24:00", R"(parsing time "24:00": hour out of range)"},
      {"Jan 2", "Foo 2", R"(parsing time "Foo 2" as "Jan 2": cannot parse "Foo 2" as "Jan")"},
      {"15:04 MST", "10:00 xyz", R"(parsing time "10:00 xyz" as "15:04 MST": cannot parse "xyz" as "MST")"},
      {"Z07:00", "+0100", R"(parsing time "+0100" as "Z07:00": cannot parse "+0100" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto r = ParseTime(c.layout, c.value);
    ASSERT_TRUE(r.err) << c.value;
    EXPECT_EQ(r.err.message(), c.want);
  }
}

TEST_F(GoTimeTest, FormatThenParseKeepsTheInstant) {
  for (int64_t sec : {int64_t{0}, kReference, int64_t{1720533903}, int64_t{4102444799}}) {
    GoTime t = LocalTime(sec, 987654321);
    auto r = ParseTime(kLayoutRFC3339Nano, FormatTime(t, kLayoutRFC3339Nano));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(r.value.Equal(t)) << sec;
    EXPECT_EQ(r.value.offset, t.offset);
  }
}

}  // namespace
}  // namespace qv
