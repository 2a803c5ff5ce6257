// The option parser: dash forms, values, the stop at the first non-option,
// the messages and the usage text.
#include "common/goflag.h"

#include <gtest/gtest.h>

namespace qv::flag {
namespace {

struct Opts {
  FlagSet set{"prog"};
  bool* follow = set.Bool("follow", false, "Follow log");
  std::string* prefix = set.String("P", "", "Specify log prefix");
  std::string* tf = set.String("tf", "Jan _2 15:04:05", "Specify time format");
  uint64_t* n = set.Uint("n", 10, "Number of \"history\" lines to show from the log");
  int64_t* delta = set.Int("delta", 0, "A signed number");
  std::vector<std::string> units;
  std::string out;

  Opts() {
    set.Func("u", "Units to track", [this](std::string_view v) {
      units.emplace_back(v);
      return Error();
    });
    set.SetOutput([this](std::string_view t) { out.append(t); });
  }
};

TEST(GoFlagTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    bool follow;
    std::string prefix, tf;
    uint64_t n;
    std::vector<std::string> units, rest;
  };
  const Case cases[] = {
      {{}, false, "", "Jan _2 15:04:05", 10, {}, {}},
      // one or two dashes; "=" or the next argument; an empty next argument is a value
      {{"--follow", "-P", "@", "-tf", "", "-n=3"}, true, "@", "", 3, {}, {}},
      {{"-follow=false", "--P=x=y", "--tf", "15"}, false, "x=y", "15", 10, {}, {}},
      {{"-follow=1", "-n", "0x10"}, true, "", "Jan _2 15:04:05", 16, {}, {}},
      // a repeated option keeps every occurrence
      {{"-u", "a.service", "--u=", "-u", "init.scope"},
       false,
       "",
       "Jan _2 15:04:05",
       10,
       {"a.service", "", "init.scope"},
       {}},
      // the first non-option ends parsing; so does "--"; a lone "-" is an argument
      {{"-n", "1", "rest", "-follow"}, false, "", "Jan _2 15:04:05", 1, {}, {"rest", "-follow"}},
      {{"--", "-follow"}, false, "", "Jan _2 15:04:05", 10, {}, {"-follow"}},
      {{"-", "-follow"}, false, "", "Jan _2 15:04:05", 10, {}, {"-", "-follow"}},
      // a switch never takes the next argument
      {{"-follow", "true"}, true, "", "Jan _2 15:04:05", 10, {}, {"true"}},
  };
  for (const auto& c : cases) {
    Opts o;
    Error err = o.set.Parse(c.args);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(*o.follow, c.follow);
    EXPECT_EQ(*o.prefix, c.prefix);
    EXPECT_EQ(*o.tf, c.tf);
    EXPECT_EQ(*o.n, c.n);
    EXPECT_EQ(o.units, c.units);
    EXPECT_EQ(o.set.Args(), c.rest);
    EXPECT_EQ(o.out, "");
  }
}

TEST(GoFlagTest, BadOptionsPrintTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "-1"}, "invalid value \"-1\" for flag -n: parse error"},
      {{"-n", "18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -n: value out of range"},
      {{"-delta", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -delta: value out of range"},
      {{"-follow=maybe"}, "invalid boolean value \"maybe\" for -follow: parse error"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Opts o;
    Error err = o.set.Parse(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_NE(err, ErrHelp());
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(o.out, c.message + "\n" + o.set.Usage());
  }
}

TEST(GoFlagTest, HelpAndUsage) {
  for (std::string help : {"-h", "--help"}) {
    Opts o;
    EXPECT_EQ(o.set.Parse({"-n", "2", help}), ErrHelp());
    EXPECT_EQ(o.out, o.set.Usage());
  }
  Opts o;
  EXPECT_EQ(o.set.Usage(),
            "Usage of prog:\n"
            "  -P string\n"
            "    \tSpecify log prefix\n"
            "  -delta int\n"
            "    \tA signed number\n"
            "  -follow\n"
            "    \tFollow log\n"
            "  -n uint\n"
            "    \tNumber of \"history\" lines to show from the log (default 10)\n"
            "  -tf string\n"
            "    \tSpecify time format (default \"Jan _2 15:04:05\")\n"
            "  -u value\n"
            "    \tUnits to track\n");
}

TEST(GoFlagTest, OneLetterSwitchKeepsItsHelpOnItsLine) {
  FlagSet set("t");
  set.Bool("v", true, "Verbose");
  EXPECT_EQ(set.Defaults(), "  -v\tVerbose (default true)\n");
}

}  // namespace
}  // namespace qv::flag
