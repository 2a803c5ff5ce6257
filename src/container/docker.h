// The Docker handler's entry points beyond the Handler interface: a
// constructor on a chosen socket (the default is "/var/run/docker.sock"), and
// the pure pieces of its work that callers and tests use on their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "container/base.h"
#include "container/progress.h"

namespace qv::container {

inline constexpr const char* kDockerSocket = "/var/run/docker.sock";

// The Docker handler on the given socket; newDockerInstaller uses kDockerSocket.
// Pull progress lines go to pullProgress, or to standard output when none. An
// API version (DOCKER_API_VERSION) replaces the client's highest, 1.32.
Result<std::unique_ptr<Base>> newDockerInstallerAt(const std::string& socketPath, Writer* pullProgress = nullptr,
                                                   const std::string& apiVersion = "");

// The bind strings of an inspected container (the daemon's inspect record).
std::vector<std::string> formatMounts(const nlohmann::json& inspected);

// Watches a pull's progress messages (JSON objects, one a line) for the error
// that the daemon reports inside a successful answer, and hands the layers'
// progress to `lines` when given.
class PullProgressScanner {
 public:
  explicit PullProgressScanner(PullProgressLines* lines = nullptr) : lines_(lines) {}
  void feed(std::string_view data);
  // The first reported error (after the last, possibly unterminated, line);
  // the last progress line is written first.
  Error finish();
  // Bytes of the layers whose download completed, by their announced sizes.
  uint64_t fetchedBytes() const { return fetched_; }

 private:
  void line(std::string_view l);
  void progress(const std::string& status, const std::string& id, const nlohmann::json& detail);
  PullProgressLines* lines_;
  std::map<std::string, uint64_t> layerSizes_;
  uint64_t fetched_ = 0;
  std::string pending_;
  bool overflow_ = false;
  Error err_;
};

}  // namespace qv::container
