// Pull progress lines: layer states, throttling and the line text; the
// daemon's pull messages read into them.
#include "container/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/gofmt.h"
#include "container/records.h"

namespace qv::container {

using nlohmann::json;

// Turns a stream of pull messages into progress lines. PullProgressScanner cuts the incoming bytes
// into JSON lines, remembers the first reported error, adds up fetched bytes, and passes layer
// states to PullProgressLines when it has one. That class updates its layer table on each event
// and writes a line once the period has passed. The scanner's finish must come last, since it
// reads the unterminated rest, writes the closing line and returns the error.
std::string FormatBytes(double n) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return fmt::format("{} B", static_cast<int64_t>(n < 0 ? 0 : n));
  size_t u = 0;
  // 12582912 is divided twice and prints as "12.0 MiB". The unit bound stops at TiB, so larger
  // values just grow in that unit.
  while (n >= 1024 && u + 1 < std::size(units)) {
    n /= 1024;
    u++;
  }
  return fmt::format("{:.1f} {}", n, units[u]);
}

std::string FormatPullProgress(const std::vector<LayerProgress>& active, int64_t downloaded, int layersDone, int layers,
                               double seconds) {
  std::string out;
  if (!active.empty()) {
    out.push_back('[');
    for (size_t i = 0; i < active.size(); ++i) {
      const auto& l = active[i];
      // A layer whose size is not known yet has nothing countable.
      double pct = l.total > 0 ? static_cast<double>(l.current) * 100.0 / static_cast<double>(l.total) : 0.0;
      if (i) out.push_back(',');
      out += fmt::format("{}:{}/{}={:.1f}%", l.id, l.current, l.total, pct);
    }
    out += "] ";
  }
  // The average since the start, not the current speed: 12582912 bytes in 3 seconds print as 4.0
  // MiB/s. No elapsed time gives 0 instead of a division by zero.
  double rate = seconds > 0 ? static_cast<double>(downloaded) / seconds : 0.0;
  out += fmt::format("{} downloaded, {}/{} layers done, {}/s\n", FormatBytes(static_cast<double>(downloaded)),
                     layersDone, layers, FormatBytes(rate));
  return out;
}

// start_ is set by calling now_, so now_ must stay declared before it. As last_ begins at start_,
// the first throttled line waits a full period. The writer is held by reference and must outlive
// this object.
PullProgressLines::PullProgressLines(Writer& out, std::chrono::milliseconds period, Clock now)
    : out_(out), period_(period), now_(std::move(now)), start_(now_()), last_(start_) {}

PullProgressLines::Layer& PullProgressLines::find(const std::string& id) {
  auto it = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.id == id; });
  if (it != layers_.end()) return *it;
  // Growing the vector can move its elements, so a reference from find holds only until the next
  // new layer is added.
  layers_.push_back({id});
  return layers_.back();
}

void PullProgressLines::layer(const std::string& id) {
  find(id);
  MaybeWrite();
}

void PullProgressLines::downloading(const std::string& id, int64_t current, int64_t total) {
  Layer& l = find(id);
  l.downloading = true;
  l.current = std::max<int64_t>(current, 0);
  // A message without a size keeps the size learned earlier.
  if (total > 0) l.total = total;
  MaybeWrite();
}

void PullProgressLines::downloaded(const std::string& id) {
  Layer& l = find(id);
  l.downloading = false;
  // With no known size, the bytes counted so far stand.
  if (l.total > 0) l.current = l.total;
  MaybeWrite();
}

void PullProgressLines::done(const std::string& id, bool present) {
  Layer& l = find(id);
  // A layer that was already present keeps its count, so it does not inflate the downloaded total.
  if (!present && l.total > 0) l.current = l.total;
  l.downloading = false;
  l.done = true;
  MaybeWrite();
}

// Bypasses the period, so even a short pull gets its closing line.
void PullProgressLines::finish() { write(); }

void PullProgressLines::MaybeWrite() {
  auto now = now_();
  // Time is checked only when an event arrives; no timer runs, so a stalled pull prints nothing.
  if (now - last_ < period_) return;
  last_ = now;
  write();
}

void PullProgressLines::write() {
  if (err_) return;
  std::vector<LayerProgress> active;
  int64_t downloaded = 0;
  int done = 0;
  for (const auto& l : layers_) {
    // The counts are the daemon's numbers: a sum past the type's range stays
    // at its top instead of overflowing.
    if (__builtin_add_overflow(downloaded, l.current, &downloaded)) downloaded = INT64_MAX;
    done += l.done;
    if (l.downloading) active.push_back({l.id, l.current, l.total});
  }
  double seconds = std::chrono::duration<double>(now_() - start_).count();
  // The layer total is the number named so far and can grow between lines.
  err_ = out_.Write(FormatPullProgress(active, downloaded, done, static_cast<int>(layers_.size()), seconds)).err;
}

// Chunks may end anywhere in a message. The piece after the last line feed waits in pending_ and
// is joined with the start of the next chunk.
void PullProgressScanner::feed(std::string_view data) {
  for (;;) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) break;
    if (!overflow_) {
      pending_.append(data.substr(0, nl));
      line(pending_);
    }
    pending_.clear();
    overflow_ = false;
    data.remove_prefix(nl + 1);
  }
  // The rest of an overlong line is dropped until its line feed arrives, which keeps pending_ from
  // growing without bound.
  if (overflow_) return;
  pending_.append(data);
  if (pending_.size() > (1 << 20)) {  // no progress message is this long
    pending_.clear();
    overflow_ = true;
  }
}

void PullProgressScanner::line(std::string_view l) {
  // Once an error is held, later messages are ignored, so the first one is what finish returns.
  if (err_) return;
  l = TrimSpace(l);
  if (l.empty() || l.front() != '{') return;
  auto j = json::parse(l, nullptr, false);
  if (!j.is_object()) return;
  // The detailed message wins, then the plain "error" text, then the raw errorDetail, so an error
  // of unfamiliar shape still fails the pull.
  std::string msg = jstr(jget(j, "errorDetail"), "message");
  if (msg.empty()) msg = jstr(j, "error");
  if (msg.empty() && j.contains("errorDetail") && !jget(j, "errorDetail").is_null())
    msg = jget(j, "errorDetail").dump();
  if (!msg.empty()) err_ = Error::New(msg);
  const std::string status = jstr(j, "status"), id = jstr(j, "id");
  const json& total = jget(jget(j, "progressDetail"), "total");
  if (status == "Downloading" && total.is_number_unsigned()) {
    layerSizes_[id] = total.get<uint64_t>();
  } else if (status == "Download complete") {
    // A layer that never announced a size adds 0 here.
    fetched_ += layerSizes_[id];
  }
  if (lines_ && !id.empty()) progress(status, id, jget(j, "progressDetail"));
}

// The daemon's per-layer statuses; the message that names the pulled tag
// ("Pulling from ...") is no layer.
void PullProgressScanner::progress(const std::string& status, const std::string& id, const json& detail) {
  if (HasPrefix(status, "Pulling from")) return;
  if (status == "Downloading") {
    const json& cur = jget(detail, "current");
    const json& total = jget(detail, "total");
    // A missing number becomes 0, which downloading takes as an unknown size when it is the total.
    lines_->downloading(id, cur.is_number_integer() ? cur.get<int64_t>() : 0,
                        total.is_number_integer() ? total.get<int64_t>() : 0);
  } else if (status == "Verifying Checksum" || status == "Download complete" || status == "Extracting") {
    lines_->downloaded(id);
  } else if (status == "Pull complete") {
    lines_->done(id, false);
  } else if (status == "Already exists") {
    lines_->done(id, true);
  } else {
    lines_->layer(id);
  }
}

Error PullProgressScanner::finish() {
  // Must run before the closing line is written, so that a last message without a line feed still
  // counts in it.
  if (!pending_.empty() && !overflow_) line(pending_);
  pending_.clear();
  if (lines_) lines_->finish();
  return err_;
}

}  // namespace qv::container
