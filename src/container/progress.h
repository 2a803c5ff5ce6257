// Readable image pull progress: per-layer byte counts turned into one line at
// most every period while a pull runs, and one line when it ends; and the
// reader of the daemon's pull messages that feeds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/io.h"

namespace qv::container {

// A layer still coming in: its short ID, the bytes received and its size
// (0 while the size is not known).
struct LayerProgress {
  std::string id;
  int64_t current = 0;
  int64_t total = 0;
};

// "[id:current/total=pct%,...] 12.0 MiB downloaded, 2/5 layers done, 4.0 MiB/s"
// and a line feed; the bracketed list, in the containerd handler's form, only
// while layers are downloading.
std::string FormatPullProgress(const std::vector<LayerProgress>& active, int64_t downloaded, int layersDone, int layers,
                               double seconds);

// Byte counts for people: "512 B", "1.5 KiB", "12.0 MiB".
std::string FormatBytes(double n);

// Enough for a person to see the pull move; a pull from a near registry takes
// less and prints only its last line.
inline constexpr std::chrono::milliseconds kPullProgressPeriod{3000};

// Keeps the state of every layer of one pull and writes the lines.
class PullProgressLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PullProgressLines(Writer& out, std::chrono::milliseconds period = kPullProgressPeriod,
                             Clock now = std::chrono::steady_clock::now);

  // A layer of the image, announced before it comes (or found present).
  void layer(const std::string& id);
  // Bytes received so far of a layer, and its size when known.
  void downloading(const std::string& id, int64_t current, int64_t total);
  // All of the layer is here; its size counts as downloaded.
  void downloaded(const std::string& id);
  // The layer is in place, downloaded now or present before (which adds no bytes).
  void done(const std::string& id, bool present);
  // Writes the last line.
  void finish();

  // The first failed write; later lines are not attempted.
  const Error& err() const { return err_; }

 private:
  struct Layer {
    std::string id;
    int64_t current = 0;
    int64_t total = 0;
    bool downloading = false;
    bool done = false;
  };
  Layer& find(const std::string& id);
  void MaybeWrite();
  void write();

  Writer& out_;
  std::chrono::milliseconds period_;
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  std::vector<Layer> layers_;  // in the order they were first named
  Error err_;
};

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
  uint64_t FetchedBytes() const { return fetched_; }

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
