// Pull progress of image content on containerd: the ingests of one fetch,
// written as one line every period while the fetch runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "container/registry.h"

namespace qv::container {

class CtdClient;

// One ingest of the content store: reference, bytes received, total bytes,
// and its start (for ordering).
struct IngestStatus {
  std::string ref;
  int64_t offset = 0;
  int64_t total = 0;
  int64_t startedNanos = 0;
};

// The progress line for the tracked ingests, earliest start first; empty
// when none is active. A total not yet known (0) shows as 0.0%.
std::string FormatProgress(std::vector<IngestStatus> statuses);

class ProgressTracker {
 public:
  // A listing that takes longer than `listingTimeout` fails, so a daemon
  // that never answers cannot hold the reporter's task (nor its stop).
  explicit ProgressTracker(const CtdClient* cli, std::chrono::milliseconds listingTimeout = std::chrono::seconds(5))
      : cli_(cli), listingTimeout_(listingTimeout) {}
  ~ProgressTracker() { stop(); }

  // Tracks "layer-" + the descriptor's digest (legacy signed manifests aside).
  void registerCb(const registry::Descriptor& desc);
  // The current line, or "ERROR: <cause>\n" when the listing fails.
  std::string status();
  // Writes status() to w every period until stop(); a stop ends the task at once.
  void startReporing(Writer& w, double periodSeconds);
  void stop();

 private:
  const CtdClient* cli_;
  std::chrono::milliseconds listingTimeout_;
  std::mutex lock_;
  std::set<std::string> layerIDs_;
  std::jthread task_;
};

}  // namespace qv::container
