// The termination-log copier.
#include "monitor/termlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "common/fd.h"
#include "common/gofmt.h"
#include "common/io.h"
#include "common/log.h"
#include "servlet/servlet.h"

namespace qv::monitor {
namespace {

using std::chrono::nanoseconds;

// Turns the service's termination message into one sentence in the pod's log, stamped with how
// long ago the service stopped. Registration hands the REST server a callback, and each call of it
// makes one copy run. A run keeps no state of its own: the two files' modification times decide
// whether there is anything new, so a finished write normally silences later runs until the input
// changes again.
nanoseconds MtimeOf(const struct stat& st) {
  return std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
}

// Truncates and rewrites the file in place; a write error wins over a later close error.
Error WriteAll(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return ErrnoError("open " + path, errno);
  Error err = WriteFd(fd.get(), text, path).err;
  if (fd.Close() != 0 && !err) err = ErrnoError("close " + path, errno);
  return err;
}

std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

void termLogSync(const std::string& input, const std::string& output) {
  struct stat in {
  }, out{};
  if (::stat(input.c_str(), &in) != 0) {
    log::WithError(ErrnoError("stat " + input, errno)).Debugf("termSync - could not stat {}", input);
    return;
  }
  // An output that does not exist yet ends the run too, so the pod's log must already be there for
  // a copy to happen.
  if (::stat(output.c_str(), &out) != 0) {
    log::WithError(ErrnoError("stat " + output, errno)).Debugf("termSync - could not stat {}", output);
    return;
  }
  // Equal times still copy, since only a strictly newer output shows that the input was handled.
  if (in.st_size == 0 || MtimeOf(out) > MtimeOf(in)) {
    if (log::IsLevelEnabled(log::Level::Trace)) {
      log::Tracef("termSync - input {} size {} last copied {} ago", input, in.st_size,
                  FormatDuration(MtimeOf(out) - MtimeOf(in)));
    }
    return;
  }
  auto [content, err] = ReadWhole(input);
  if (err) {
    log::WithError(err).Debugf("termSync - could not read {}", input);
    return;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto since = std::chrono::duration_cast<nanoseconds>(now) - MtimeOf(in);
  // A tenth of a second is precise enough for people.
  constexpr auto tenth = std::chrono::milliseconds(100);
  // Rounds to the nearest tenth: 1.26 s divided by 0.1 s is 12.6, which rounds to 13 and becomes
  // 1.3 s.
  since = std::chrono::duration_cast<nanoseconds>(
      tenth * std::llround(static_cast<double>(since.count()) / static_cast<double>(nanoseconds(tenth).count())));
  std::string text =
      fmt::format("QV stopped working {} ago.  Last status: {}\n", FormatDuration(since), TrimBlanks(content));
  if (Error werr = WriteAll(output, text)) log::WithError(werr).Debugf("Could not write to {}", output);
  log::Debugf("termSync update - {}", Quote(text));
}

void initTerminationLogSync(const std::string& input, const std::string& output, const std::string& schedulerName,
                            servlet::OciRESTServlet* restServer) {
  if (schedulerName != "kubernetes" || restServer == nullptr) return;
  // The paths are captured by value because the callback outlives this call.
  restServer->SetHealthConnRefusedCallback([input, output] { termLogSync(input, output); });
}

}  // namespace qv::monitor
