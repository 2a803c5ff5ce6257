// Pull progress reporter: lists the content store's ingests and prints those
// of the running fetch.
#include "container/ctd/containerd_progress.h"

#include <algorithm>
#include <condition_variable>

#include "container/ctd/containerd_api.h"

namespace qv::container {

namespace {
constexpr size_t kRefPrefixLen = 13;  // "layer-sha256:"
}

// Takes the list by value, so the sort works on its own copy; ingests with the same start keep the
// listing's order. One ingest with ref "layer-sha256:ab12" and 50 of 200 bytes gives
// "[ab12:50/200=25.0%]" and a newline.
std::string FormatProgress(std::vector<IngestStatus> st) {
  if (st.empty()) return "";
  std::stable_sort(st.begin(), st.end(),
                   [](const IngestStatus& a, const IngestStatus& b) { return a.startedNanos < b.startedNanos; });
  std::string out = "[";
  for (size_t i = 0; i < st.size(); ++i) {
    const auto& s = st[i];
    // An ingest whose total is not known yet has received nothing countable.
    float pct =
        s.total > 0 ? static_cast<float>(static_cast<double>(s.offset) * 100.0 / static_cast<double>(s.total)) : 0.0f;
    if (i) out += ",";
    out += fmt::format("{}:{}/{}={:.1f}%", s.ref.size() > kRefPrefixLen ? s.ref.substr(kRefPrefixLen) : "", s.offset,
                       s.total, pct);
  }
  return out + "]\n";
}

// The string built here has to equal the ref that Puller::store gives its ingest, or status()
// filters that transfer out. Layer workers call this in parallel while the reporter reads the set,
// hence the lock.
void ProgressTracker::registerCb(const registry::Descriptor& desc) {
  if (desc.mediaType == registry::kMediaDockerSchema1) return;
  std::lock_guard lk(lock_);
  layerIDs_.insert("layer-" + desc.digest);
}

std::string ProgressTracker::status() {
  ctdapi::content::ListStatusesRequest req;
  ctdapi::content::ListStatusesResponse resp;
  auto ctx = cli_->ctx();
  ctx->set_deadline(std::chrono::system_clock::now() + listingTimeout_);
  if (auto e = ToError(cli_->content->ListStatuses(ctx.get(), req, &resp))) return fmt::format("ERROR: {}\n", e.err);
  std::vector<IngestStatus> mine;
  {
    // Taken only once the listing is back, so a slow daemon does not block registerCb and with it
    // the layer workers.
    std::lock_guard lk(lock_);
    for (const auto& s : resp.statuses()) {
      if (!layerIDs_.count(s.ref())) continue;
      mine.push_back(
          {s.ref(), s.offset(), s.total(), s.started_at().seconds() * 1000000000LL + s.started_at().nanos()});
    }
  }
  return FormatProgress(std::move(mine));
}

void ProgressTracker::startReporing(Writer& w, double periodSeconds) {
  auto period = std::chrono::milliseconds(static_cast<int64_t>(periodSeconds * 1000));
  task_ = std::jthread([this, &w, period](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!stop.stop_requested()) {
      // The predicate never holds, so a timeout and a stop both return false and the check below
      // tells them apart. The wait comes before the first listing: a fetch shorter than one period
      // prints nothing.
      if (cv.wait_for(lk, stop, period, [] { return false; })) break;
      if (stop.stop_requested()) break;
      std::string line = status();
      if (!line.empty()) w.Write(line);
    }
  });
}

void ProgressTracker::stop() {
  if (task_.joinable()) {
    // This wakes the wait but does not interrupt a listing under way; the join then waits for that
    // call, which the deadline in status() bounds.
    task_.request_stop();
    task_.join();
  }
}

}  // namespace qv::container
