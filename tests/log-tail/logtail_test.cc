// The entry line and the journal directory search.
#include "log-tail/logtail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/gotime.h"
#include "testing/testing.h"

namespace qv::logtail {
namespace {

// Checks how a journal entry is turned into one line of text, and how the journal directory is
// picked from a list of candidates. The formatting tests build entries by hand and compare the
// whole resulting line, so spacing and punctuation count too. The fixture sets TZ to UTC around
// its tests because the expected strings hold UTC clock times.
class EntryLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    // The reset comes after the change of TZ, so that a zone cached under the earlier value can't
    // shift the expected times.
    ResetZoneCacheForTest();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ResetZoneCacheForTest();
  }

  // Makes one field for each name in FormatterFields(), in that order. A name not given keeps an
  // empty value and false as its last member; a given name outside that list is dropped, and the
  // last of duplicates wins.
  static JournalEntry Entry(std::vector<std::pair<std::string, std::string>> fields, uint64_t realtime) {
    JournalEntry e;
    for (const auto& name : FormatterFields()) {
      JournalEntry::Field f{name, "", false};
      for (const auto& [k, v] : fields) {
        if (k == name) f = {name, v, true};
      }
      e.Fields.push_back(f);
    }
    e.RealtimeTimestamp = realtime;
    return e;
  }
};

// In microseconds: 1136239445 whole seconds, hence the ".000" in the row with milliseconds.
constexpr uint64_t kTime = 1136239445000000;  // Jan 2 22:04:05 UTC

TEST_F(EntryLineTest, Pieces) {
  const std::vector<std::pair<std::string, std::string>> full = {
      {"_HOSTNAME", "node-a"}, {"SYSLOG_IDENTIFIER", "storaged"}, {"_PID", "4000"}, {"MESSAGE", "hello world"}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    uint64_t realtime;
    std::string prefix, layout, want;
  };
  const Case cases[] = {
      {full, kTime, "", kDefaultTimeLayout, "Jan  2 22:04:05 node-a storaged[4000]: hello world\n"},
      // the monitor's form: a prefix and no time
      {full, kTime, "@", "", "@node-a storaged[4000]: hello world\n"},
      {full, kTime, "", "2006-01-02T15:04:05.000Z07:00",
       "2006-01-02T22:04:05.000Z node-a storaged[4000]: hello world\n"},
      // an unknown time prints none
      {full, 0, "", kDefaultTimeLayout, "node-a storaged[4000]: hello world\n"},
      // only a message
      {{{"MESSAGE", "alone"}}, kTime, "@", kDefaultTimeLayout, "@Jan  2 22:04:05 : alone\n"},
      {{{"MESSAGE", "alone"}}, kTime, "", "", ": alone\n"},
      // missing pieces leave no trace
      {{{"_HOSTNAME", "h"}, {"_PID", "7"}}, kTime, "", "", "h [7]\n"},
      {{}, kTime, "", "", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEntryLine(Entry(c.fields, c.realtime), c.prefix, c.layout), c.want);
  }
}

TEST_F(EntryLineTest, DebugLevelDumpsTheWholeEntry) {
  testing::LogCapture capture;
  // Set after the capture is made, which puts the earlier level back when it ends.
  log::SetLevel(log::Level::Debug);
  JournalEntry e;
  e.Fields = {{"MESSAGE", "hi \"there\"", true}, {"A", "1", true}, {"_PID", "", false}};
  e.Cursor = "s=1;i=2";
  e.RealtimeTimestamp = 5;
  e.MonotonicTimestamp = 6;
  // At debug level the prefix "@" and the layout don't show. The fields come out sorted by name,
  // quotes are escaped, and _PID is left out because its last member is false.
  EXPECT_EQ(FormatEntryLine(e, "@", kDefaultTimeLayout),
            "> JournalEntry{Fields:map[string]string{\"A\":\"1\", \"MESSAGE\":\"hi \\\"there\\\"\"}, "
            "Cursor:\"s=1;i=2\", RealtimeTimestamp:5, MonotonicTimestamp:6}\n");
}

TEST(FindJournalDirTest, FirstNonEmptyDirectoryWins) {
  testing::TempDir tmp;
  testing::LogCapture capture;
  log::SetLevel(log::Level::Debug);
  ::mkdir(tmp.Join("empty").c_str(), 0755);
  tmp.Write("file", "x");
  // The only thing directly in "full" is a subdirectory, which is enough to count as non-empty.
  tmp.Write("full/0123/system.journal", "x");
  tmp.Write("also/x.journal", "x");
  const std::vector<std::string> dirs = {tmp.Join("missing"), tmp.Join("file"), tmp.Join("empty"), tmp.Join("full"),
                                         tmp.Join("also")};
  EXPECT_EQ(FindJournalDir(dirs), tmp.Join("full"));
  // One line for "empty" and one for "full": "missing" and "file" are passed over silently, and
  // the search stops before "also".
  EXPECT_EQ(capture.Lines().size(), 2u) << capture.Text();
  EXPECT_TRUE(capture.Contains("msg=\"Directory " + tmp.Join("empty") + " is empty\"")) << capture.Text();
  EXPECT_TRUE(capture.Contains("msg=\"Found non-empty " + tmp.Join("full") + " directory\"")) << capture.Text();

  EXPECT_EQ(FindJournalDir({tmp.Join("missing"), tmp.Join("empty")}), "");
}

}  // namespace
}  // namespace qv::logtail
