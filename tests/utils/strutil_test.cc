// List, text and map helpers.
#include "utils/strutil.h"

#include <gtest/gtest.h>

#include "common/gofmt.h"
#include "testing/testing.h"
#include "utils/maputils.h"

namespace qv::utils {
namespace {

// RE2 objects cannot be copied, so the list holds shared pointers to them.
std::vector<std::shared_ptr<RE2>> Patterns(std::initializer_list<const char*> texts) {
  std::vector<std::shared_ptr<RE2>> out;
  for (const char* t : texts) out.push_back(std::make_shared<RE2>(t));
  return out;
}

TEST(StringMatchAny, Unanchored) {
  // The first pattern carries its own "^" and the second does not. That is why
  // "/x/var/lib/kubelet/pods/" fails while "secrets" is found in the middle of a path.
  auto res = Patterns({"^/var/lib/kubelet/pods/", "secrets"});
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"/var/lib/kubelet/pods/1234/volumes", true},
      {"/x/var/lib/kubelet/pods/", false},
      {"/run/secrets/kubernetes.io", true},
      {"/etc/qvn", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StringMatchAny(c.text, res), c.want) << c.text;
  // With no patterns there is nothing to match, so the answer is false for a non-empty text too.
  EXPECT_FALSE(StringMatchAny("anything", {}));
}

// The key of "KEY=value" entries.
Result<std::string> EnvKey(const std::string& e) { return {Split(e, "=")[0], {}}; }

TEST(SortAndUniq, LastWinsOneWarningPerCollisionSortedByKey) {
  std::vector<std::string> warnings;
  // The callback gets its message in five pieces; joining them lets the test compare whole
  // sentences.
  auto collect = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                     std::string_view e) {
    warnings.push_back(std::string(a) + std::string(b) + std::string(c) + std::string(d) + std::string(e));
  };
  // Warnings follow input order, the result follows key order. B=2 replaces B=1, B=3 then replaces
  // B=2, and A=a comes last, so each warning names the value held at that moment.
  auto r = SortAndUniq({"B=1", "A=z", "B=2", "C=0", "B=3", "A=a"}, EnvKey, collect);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, (std::vector<std::string>{"A=a", "B=3", "C=0"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "SortAndUniq detected duplicate entry -- replacing 'B=1' with 'B=2'",
                          "SortAndUniq detected duplicate entry -- replacing 'B=2' with 'B=3'",
                          "SortAndUniq detected duplicate entry -- replacing 'A=z' with 'A=a'",
                      }));
}

TEST(SortAndUniq, OrderIsByKeyNotValue) {
  // Mounts keyed by their container path.
  auto byTarget = [](const std::string& m) -> Result<std::string> { return {Split(m, ":")[1], {}}; };
  // The keys are /z, /a, /é and /Z. They sort by unsigned byte, so Z (0x5A) precedes a (0x61) and
  // z (0x7A), and the UTF-8 lead byte 0xC3 goes last.
  auto r = SortAndUniq({"/a:/z", "/z:/a", "/m:/\xc3\xa9", "/n:/Z"}, byTarget);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, (std::vector<std::string>{"/n:/Z", "/z:/a", "/a:/z", "/m:/\xc3\xa9"}));
}

TEST(SortAndUniq, KeyErrorAborts) {
  static const Error bad = Error::New("bad entry");
  int calls = 0;
  auto key = [&](const std::string& e) -> Result<std::string> {
    ++calls;
    if (e == "x") return {"", bad};
    return {e, {}};
  };
  // "a" gets its key, "x" fails, and "b" is not reached, hence two calls. The already accepted "a"
  // is discarded with the error.
  auto r = SortAndUniq({"a", "x", "b"}, key);
  EXPECT_EQ(r.err, bad);
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(calls, 2);
}

TEST(SortAndUniq, WarnDuplicateLogsOneLine) {
  testing::LogCapture cap;
  auto r = SortAndUniq({"K=1", "K=2"}, EnvKey, WarnDuplicate);
  EXPECT_EQ(r.value, std::vector<std::string>{"K=2"});
  auto lines = cap.Lines();
  // This must be an ASSERT: it ends the test before lines[0] is read from an empty list.
  ASSERT_EQ(lines.size(), 1u) << cap.Text();
  EXPECT_NE(lines[0].find("level=warning msg=\"SortAndUniq detected duplicate entry -- replacing 'K=1' with 'K=2'\""),
            std::string::npos)
      << lines[0];
}

TEST(InArray, ExactMatchOnly) {
  std::vector<std::string> list{"dbus", "nssysd"};
  EXPECT_TRUE(InArray("dbus", list));
  // A prefix and a different letter case both count as misses.
  EXPECT_FALSE(InArray("dbu", list));
  EXPECT_FALSE(InArray("DBUS", list));
  EXPECT_FALSE(InArray("", {}));
}

TEST(CopyStrMap, IndependentCopy) {
  StrMap orig{{"a", "1"}, {"b", "2"}};
  StrMap copy = CopyStrMap(orig);
  // Writing to the copy and then reading the original would expose shared storage.
  copy["a"] = "changed";
  EXPECT_EQ(orig.at("a"), "1");
  EXPECT_EQ(copy.size(), 2u);
  // A null argument is accepted and gives an empty map.
  EXPECT_TRUE(CopyStrMap(nullptr).empty());
}

}  // namespace
}  // namespace qv::utils
