// The shared readers of runtime records and Go's float parsing of their
// number texts.
#include "container/records.h"

#include <gtest/gtest.h>

namespace qv::container {
namespace {

TEST(ParseFloat32, ReadsWholeNumbersAndGivesGoErrorTexts) {
  // The whole text must be a number: "0-1" is refused although it starts with a readable 0. 1e40
  // would fit a double but exceeds the largest float, about 3.4e38. Failures leave the value at 0.
  struct Case {
    std::string in;
    float want;
    std::string err;
  } cases[] = {
      {"1.5", 1.5f, ""},
      {"2", 2.0f, ""},
      {"0-1", 0, "strconv.ParseFloat: parsing \"0-1\": invalid syntax"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1e40", 0, "strconv.ParseFloat: parsing \"1e40\": value out of range"},
  };
  for (const auto& c : cases) {
    auto f = ParseFloat32(c.in);
    EXPECT_EQ(f.err.message(), c.err) << c.in;
    EXPECT_EQ(f.value, c.want) << c.in;
  }
}

TEST(Records, OddOrMissingMembersReadAsEmpty) {
  // Members of the wrong type sit beside good ones. A number read as a string gives "", 2.7 read
  // as an integer drops to 2, and lists and maps leave out their non-string entries.
  auto j = nlohmann::json::parse(R"({"s":"x","n":3,"f":2.7,"b":true,"l":["a",1,"b"],"m":{"k":"v","i":1}})");
  EXPECT_EQ(jstr(j, "s"), "x");
  EXPECT_EQ(jstr(j, "n"), "");
  EXPECT_EQ(jint(j, "n"), 3);
  EXPECT_EQ(jint(j, "f"), 2);
  EXPECT_TRUE(jbool(j, "b"));
  EXPECT_FALSE(jbool(j, "s"));
  EXPECT_EQ(jstrs(j, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(jstrs(j, "s").empty());
  EXPECT_EQ(jmap(j, "m"), (std::map<std::string, std::string>{{"k", "v"}}));
  // Looking up a name in an array gives null instead of throwing.
  EXPECT_TRUE(jget(j["l"], "s").is_null());
  EXPECT_TRUE(jget(j, "none").is_null());
}

}  // namespace
}  // namespace qv::container
