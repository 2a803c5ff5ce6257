// Pull progress lines: layer states, throttling and the line text.
#include "container/progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace qv::container {

std::string formatBytes(double n) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return fmt::format("{} B", static_cast<int64_t>(n < 0 ? 0 : n));
  size_t u = 0;
  while (n >= 1024 && u + 1 < std::size(units)) {
    n /= 1024;
    u++;
  }
  return fmt::format("{:.1f} {}", n, units[u]);
}

std::string formatPullProgress(const std::vector<LayerProgress>& active, int64_t downloaded, int layersDone, int layers,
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
  double rate = seconds > 0 ? static_cast<double>(downloaded) / seconds : 0.0;
  out += fmt::format("{} downloaded, {}/{} layers done, {}/s\n", formatBytes(static_cast<double>(downloaded)),
                     layersDone, layers, formatBytes(rate));
  return out;
}

PullProgressLines::PullProgressLines(Writer& out, std::chrono::milliseconds period, Clock now)
    : out_(out), period_(period), now_(std::move(now)), start_(now_()), last_(start_) {}

PullProgressLines::Layer& PullProgressLines::find(const std::string& id) {
  auto it = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.id == id; });
  if (it != layers_.end()) return *it;
  layers_.push_back({id});
  return layers_.back();
}

void PullProgressLines::layer(const std::string& id) {
  find(id);
  maybeWrite();
}

void PullProgressLines::downloading(const std::string& id, int64_t current, int64_t total) {
  Layer& l = find(id);
  l.downloading = true;
  l.current = std::max<int64_t>(current, 0);
  if (total > 0) l.total = total;
  maybeWrite();
}

void PullProgressLines::downloaded(const std::string& id) {
  Layer& l = find(id);
  l.downloading = false;
  if (l.total > 0) l.current = l.total;
  maybeWrite();
}

void PullProgressLines::done(const std::string& id, bool present) {
  Layer& l = find(id);
  if (!present && l.total > 0) l.current = l.total;
  l.downloading = false;
  l.done = true;
  maybeWrite();
}

void PullProgressLines::finish() { write(); }

void PullProgressLines::maybeWrite() {
  auto now = now_();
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
    downloaded += l.current;
    done += l.done;
    if (l.downloading) active.push_back({l.id, l.current, l.total});
  }
  double seconds = std::chrono::duration<double>(now_() - start_).count();
  err_ = out_.Write(formatPullProgress(active, downloaded, done, static_cast<int>(layers_.size()), seconds)).err;
}

}  // namespace qv::container
