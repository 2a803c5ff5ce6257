// Shell words: what is quoted, and how a quote inside is written.
#include "common/shell.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Passes each input to ShellWord, which leaves plain words bare, and to ShellQuote, which adds
// quotes in every case listed.
TEST(ShellWordTest, QuotesOnlyWhatTheShellWouldChange) {
  struct Case {
    std::string in, word, quoted;
  } cases[] = {
      {"quvenor.service", "quvenor.service", "'quvenor.service'"},
      {"/var/log/upstart/a-b_c@1.log", "/var/log/upstart/a-b_c@1.log", "'/var/log/upstart/a-b_c@1.log'"},
      {"quvenor*", "'quvenor*'", "'quvenor*'"},
      {"a b", "'a b'", "'a b'"},
      {"$(reboot)", "'$(reboot)'", "'$(reboot)'"},
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"/a'b", "'/a'\\''b'", "'/a'\\''b'"},
      {"", "''", "''"},
  };
  // An inner single quote closes the quoting, appears escaped, and opens it again. Empty text
  // becomes '' so that it remains an argument.
  for (const auto& c : cases) {
    EXPECT_EQ(ShellWord(c.in), c.word) << c.in;
    EXPECT_EQ(ShellQuote(c.in), c.quoted) << c.in;
  }
}

}  // namespace
}  // namespace qv
