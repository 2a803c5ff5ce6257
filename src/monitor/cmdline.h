// The monitor's command line: options of its own, and everything else passed
// on, in order, to the product's installer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/errors.h"
#include "monitor/settings.h"

namespace qv::monitor {

// What the parser needs from its surroundings; tests replace the pause and
// collect standard output.
struct ParseEnv {
  std::function<void(std::string_view)> out;            // standard output (usage text)
  std::function<void(std::string_view)> err;            // standard error (the empty line after a usage message)
  std::chrono::milliseconds oemPause{15000};            // pause before exiting on an unknown OEM key
  std::function<Error(const std::string&)> setLogfile;  // "--log"
};
ParseEnv DefaultParseEnv();

// The parse ends the process (exit set) or lets start-up go on.
struct ParseOutcome {
  bool exit = false;
  int status = 0;
};

// Parses `argv` (element 0 is the program path) into `s`; `s.args` becomes the
// passthrough list. Failures are logged with their messages; the caller exits
// with `status` when `exit` is set.
ParseOutcome ParseArgs(const std::vector<std::string>& argv, Settings& s, const ParseEnv& env);

// The environment variable that chooses the log form when "--log-format" is
// not given.
inline constexpr std::string_view kLogFormatVar = "QV_LOG_FORMAT";

// Chooses the log form before anything is logged: "--log-format" among
// `argv` (the last one, found by the parser's own walk), else the variable
// in `env`, else text. A bad option value is left to ParseArgs; a bad
// variable is logged ("Invalid QV_LOG_FORMAT '%s' parameter") and ends the
// process with status 1.
ParseOutcome ApplyLogFormat(const std::vector<std::string>& argv, const Environment& env);

// The usage text with the program path in place.
std::string UsageText(std::string_view program);

// Prints the usage (after logging the joined message parts, if any) and
// returns the exit status 1 for the caller to exit with.
int Usage(const std::vector<std::string>& message, std::string_view program, const ParseEnv& env);

// Redirects standard output, standard error and the log to `path` (append,
// created 0600).
Error SetLogfile(const std::string& path);

// The version rule: default "2.5.0", intermediate builds switch to the base image.
void ComputeVersion(Settings& s);

// The documentation address shown at the end of the usage text.
inline constexpr std::string_view kDocsURL = "https://docs.quvenor.io/oci-monitor";

}  // namespace qv::monitor
