// Rate limiting of alerts per resource and type.
#include "alerts/ratelimit.h"

namespace qv::alerts {

Classification RateLimiterClassifier::Classify(const std::string& key, AlertType type,
                                               std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = history_.try_emplace({key, type});
  RateLimiterMeta& m = it->second;
  if (fresh) {
    m.firstSeen = m.lastSeen = m.lastPush = now;
    m.counts = 1;
    m.dispo = DispoRaise;
  } else {
    // Wrapping on purpose: an overflowed count lets the alert through again.
    m.counts = static_cast<int64_t>(static_cast<uint64_t>(m.counts) + 1);
    m.lastSeen = now;
    if (now - m.lastPush > kHoldBack || m.counts < 0) {
      m.lastPush = now;
      m.dispo = DispoRaise;
    } else {
      m.dispo = DispoHoldBack;
    }
  }
  return {{Class{m.dispo, 75}}, m};
}

}  // namespace qv::alerts
