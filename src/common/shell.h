// Words for a POSIX shell: text that the host's shell reads back exactly as
// it was given, whatever characters it holds.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The text in single quotes, each single quote inside written as '\''.
// Always quoted, even when nothing in it is special.
std::string ShellQuote(std::string_view s);

// The text unchanged when it holds only characters the shell takes literally
// (letters, digits and @%+=:,./-_), else ShellQuote's form.
std::string ShellWord(std::string_view s);

}  // namespace qv
