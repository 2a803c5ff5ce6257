// System-call errors in the text form the monitor's messages use.
#include "common/errors.h"

#include <cctype>
#include <cstring>

namespace qv {

std::string ErrnoText(int errnum) {
  std::string text = ::strerror(errnum);
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error ErrnoError(std::string_view op_and_path, int errnum) {
  return Error::FromErrno(std::string(op_and_path) + ": " + ErrnoText(errnum), errnum);
}

}  // namespace qv
