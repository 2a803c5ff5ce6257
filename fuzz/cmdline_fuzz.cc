// Feeds arbitrary argument vectors (NUL-separated) to the option parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"
#include "monitor/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    qv::log::SetWriter([](std::string_view) {});
    return true;
  }();
  (void)init;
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

  qv::monitor::Settings s = qv::monitor::NewSettings();
  qv::monitor::ParseEnv env;
  env.out = [](std::string_view) {};
  env.err = [](std::string_view) {};
  env.oemPause = std::chrono::milliseconds(0);
  env.setLogfile = [](const std::string&) { return qv::Error(); };
  qv::monitor::ParseOutcome out = qv::monitor::ParseArgs(argv, s, env);
  if (!out.exit && (s.args.empty() || s.args[0] != "/qv-oci-mon")) __builtin_trap();
  qv::log::SetLevel(qv::log::Level::Info);
  return 0;
}
