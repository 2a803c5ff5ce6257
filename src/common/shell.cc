// Shell quoting for command texts run by the host's shell.
#include "common/shell.h"

#include <algorithm>

namespace qv {
namespace {

// Builds shell words by single-quoting text; ShellWord leaves the quotes out when IsShellLiteral
// accepts each character of a non-empty text.
bool IsShellLiteral(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '%' ||
         c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-' || c == '_';
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellWord(std::string_view s) {
  // An empty text must be quoted, or the word would vanish from the command line.
  if (!s.empty() && std::all_of(s.begin(), s.end(), IsShellLiteral)) return std::string(s);
  return ShellQuote(s);
}

}  // namespace qv
