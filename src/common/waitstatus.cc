// The words for a process's end and the canceled-wait error.
#include "common/waitstatus.h"

#include <sys/wait.h>

#include <cctype>
#include <cstring>

namespace qv {

// Turns a wait status into words: WaitStatusText tells exit from signal, and SignalName supplies
// the signal's description or its number.
std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string text = d ? d : "signal " + std::to_string(sig);
  // A capital second letter marks an abbreviation, which stays as it is; otherwise "Killed"
  // becomes "killed".
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    // An empty text means success, so callers can tell it from "exit status 1".
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status unknown";
}

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

}  // namespace qv
