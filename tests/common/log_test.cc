// The log line format and the Go text forms it relies on.
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/errors.h"
#include "common/gofmt.h"
#include "testing/testing.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Exact-text checks of the log formatter, of the duration, quoting and path helpers, and of Error
// values. Formatting is tested directly through FormatLine and FormatValue, and again through the
// logging calls, whose output a LogCapture collects for later reading. Error tests separate three
// things that are easy to confuse: identity, message text and the errno an error carries. The log
// level is set on the log namespace, not on a logger object, so the level test sets it before each
// group of calls.
TEST(LogLine, FieldsSortedAndQuotedOnlyWhenNeeded) {
  std::string line = log::FormatLine("2026-12-15T02:42:43+01:00", log::Level::Warning, "Could not reload services",
                                     {{"out", "a b"}, {"error", "exit status 1"}, {"bare", "x-1.2_/@^+Z"}});
  EXPECT_EQ(line,
            "time=\"2026-12-15T02:42:43+01:00\" level=warning msg=\"Could not reload services\" bare=x-1.2_/@^+Z "
            "error=\"exit status 1\" out=\"a b\"\n");
}

TEST(LogLine, ValueQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"with space", "\"with space\""},
      {"q\"uote", "\"q\\\"uote\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"a=b", "\"a=b\""},
      {"\x01", "\"\\x01\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  // Empty text stays bare, while a space, quote, control character or equals sign forces quotes.
  // Valid UTF-8 is quoted but kept as it is; the stray byte 0xff is written out as the four
  // characters \xff.
  for (const auto& c : cases) EXPECT_EQ(log::FormatValue(c.in), c.out) << c.in;
}

TEST(LogLine, LevelsFilterAndErrorField) {
  testing::LogCapture cap;
  log::SetLevel(log::Level::Info);
  log::Debug("hidden");
  log::WithError(Error::New("boom")).Warnf("Could not {}", "x");
  // An empty Error still adds the error field, so the field's presence alone does not mean a
  // failure.
  log::WithError(Error()).Info("no error");
  auto lines = cap.Lines();
  // Debug ranks below Info and leaves no line, so three calls give two lines. The assertion also
  // guards the indexing below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=warning msg=\"Could not x\" error=boom"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("msg=\"no error\" error="), std::string::npos) << lines[1];
  log::SetLevel(log::Level::Trace);
  log::Trace("shown");
  EXPECT_TRUE(cap.Contains("level=trace msg=shown"));
}

TEST(LogLine, TimeIsLocalRfc3339) {
  std::string t = log::NowRFC3339();
  // 2006-01-02T15:04:05Z or with a numeric zone
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  // The shortest form, ending in Z, has 20 characters, which keeps these indexes in range. A zone
  // such as +01:00 has its colon third from the end.
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
}

TEST(LogLine, ConcurrentLinesStayWhole) {
  testing::LogCapture cap;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([i] {
      for (int k = 0; k < 200; ++k) log::With("task", i).Infof("line {} of task {}", k, i);
    });
  }
  // Joining first ensures that all 4 x 200 = 800 lines are written before they are read.
  for (auto& t : ts) t.join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start, so a line that begins in
    // the middle of another fails.
    ASSERT_EQ(l.rfind("time=", 0), 0u) << l;
    ASSERT_NE(l.find(" task="), std::string::npos) << l;
  }
}

TEST(GoText, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* out;
  } cases[] = {
      {0ns, "0s"},       {2min, "2m0s"},   {62500ms, "1m2.5s"}, {15s, "15s"},       {1500ms, "1.5s"}, {300ms, "300ms"},
      {1500us, "1.5ms"}, {999ns, "999ns"}, {3723s, "1h2m3s"},   {-1500ms, "-1.5s"}, {10min, "10m0s"}, {1us, "1µs"},
  };
  // 62500ms is one minute and 2.5 seconds, hence 1m2.5s. Zero seconds are kept after minutes, as
  // in 2m0s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.out);
}

TEST(GoText, QuoteAndPaths) {
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\x7f"), "\"\\x7f\"");
  EXPECT_EQ(JoinPath({"/opt/qvn", "oci", "mounts"}), "/opt/qvn/oci/mounts");
  // A later absolute element does not restart the path.
  EXPECT_EQ(JoinPath({"/opt/qvn/", "/etc/hosts"}), "/opt/qvn/etc/hosts");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // The second .. would climb above the root and is dropped; in the relative path below it has to
  // stay.
  EXPECT_EQ(CleanPath("/a/../../b/./c//"), "/b/c");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(Split("a:b::c", ":"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitN("a:b:c", ":", 2), (std::vector<std::string>{"a", "b:c"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
}

TEST(Errors, IdentityAndWrapping) {
  static const Error kFixed = Error::New("fixed");
  Error same_text = Error::New("fixed");
  EXPECT_FALSE(same_text == kFixed);
  EXPECT_FALSE(same_text.Is(kFixed));
  Error wrapped = Error::Wrap("could not do it", kFixed);
  EXPECT_EQ(wrapped.message(), "could not do it: fixed");
  EXPECT_TRUE(wrapped.Is(kFixed));
  EXPECT_FALSE(Error());
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  EXPECT_EQ(ErrnoError("lstat /x", ENOENT).message(), "lstat /x: no such file or directory");
}

TEST(Errors, KeepTheErrnoThroughWrapping) {
  Error gone = ErrnoError("open /x", ENOENT);
  Error wrapped = Error::Wrap("Could not read the file", Error::Wrap("reading", gone));
  EXPECT_TRUE(IsErrno(wrapped, ENOENT));
  EXPECT_FALSE(IsErrno(wrapped, EEXIST));
  EXPECT_EQ(wrapped.message(), "Could not read the file: reading: open /x: no such file or directory");
  // Made from text alone, an error knows no errno, whatever its words.
  EXPECT_EQ(Error::New("open /x: no such file or directory").Errno(), 0);
  // An empty error matches no errno, not even 0.
  EXPECT_FALSE(IsErrno(Error(), 0));
}

}  // namespace
}  // namespace qv
