// Feeds arbitrary argument vectors (NUL-separated) to the option parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"
#include "monitor/cmdline.h"

namespace {

// The defaults hold 13 compiled patterns: compiling them took most of each
// run, so they are compiled once and each input parses into a copy (the
// parser only adds patterns, it never changes the shared ones).
const qv::monitor::Settings& defaults() {
  static const qv::monitor::Settings s = [] {
    qv::log::SetWriter([](std::string_view) {});
    return qv::monitor::NewSettings();
  }();
  return s;
}

// Below errors, lines are not even formatted: an input of many empty
// arguments made a dated, quoted line for each, most of a run's time.
constexpr qv::log::Level kLevel = qv::log::Level::Error;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::log::SetLevel(kLevel);
  std::vector<std::string> argv{"/qv-oci-mon"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(cur);

  qv::monitor::Settings s = defaults();
  qv::monitor::ParseEnv env;
  env.out = [](std::string_view) {};
  env.err = [](std::string_view) {};
  env.oemPause = std::chrono::milliseconds(0);
  env.setLogfile = [](const std::string&) { return qv::Error(); };
  qv::monitor::ParseOutcome out = qv::monitor::ParseArgs(argv, s, env);
  if (!out.exit && (s.args.empty() || s.args[0] != "/qv-oci-mon")) __builtin_trap();
  return 0;
}
