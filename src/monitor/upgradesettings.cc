// The upgrade settings from the flags and the environment.
#include "monitor/upgradesettings.h"

#include <cctype>
#include <cstdint>
#include <string>

#include "common/gofmt.h"
#include "common/log.h"

namespace qv::monitor {

// Turns upgrade settings given as flags or environment text into numbers. ParseSeconds adds up
// groups of digits with their units, so "1h30m" gives 3600 + 1800 = 5400 seconds, and it rejects
// text it cannot read to the end. ResolveUpgradeSettings starts from the defaults, lets a flag win
// over the environment and reads the latter through ParseSeconds. The limits between settings are
// applied last, when both sources have been read.
std::optional<std::chrono::seconds> ParseSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  bool unitSeen = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int64_t n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      n = n * 10 + (text[i] - '0');
      // Checked after each digit, the cap keeps n * 3600 well inside int64_t and lets a slot count
      // fit in an int.
      if (n > 100000000) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i == text.size()) {
      if (unitSeen) return std::nullopt;  // "1m30" is nonsense
      total += n;
      break;
    }
    unitSeen = true;
    switch (text[i++]) {
      case 'h': total += n * 3600; break;
      case 'm': total += n * 60; break;
      case 's': total += n; break;
      default: return std::nullopt;
    }
  }
  return std::chrono::seconds(total);
}

UpgradeSettings ResolveUpgradeSettings(const Settings& s, const Environment& env) {
  UpgradeSettings u;
  // `out` still holds the default here, so a missing or unreadable variable leaves it in place and
  // the warning can print it.
  auto duration = [&](const std::optional<std::chrono::seconds>& flag, const char* name, std::chrono::seconds& out) {
    if (flag) {
      out = *flag;
      return;
    }
    std::string v = env.Get(name);
    if (v.empty()) return;
    if (auto d = ParseSeconds(v)) {
      out = *d;
    } else {
      log::Warnf("Could not parse {}={}, will continue with {} default", name, v, FormatDuration(out));
    }
  };
  if (s.upgradeSlots) {
    u.slots = *s.upgradeSlots;
  } else if (std::string v = env.Get("QV_UPGRADE_SLOTS"); !v.empty()) {
    auto n = ParseSeconds(v);  // a plain number
    // ParseSeconds would also accept "2m" as 120, so a slot count must consist of digits alone.
    if (n && v.find_first_not_of("0123456789") == std::string::npos) {
      u.slots = static_cast<int>(n->count());
    } else {
      log::Warnf("Could not parse {}={}, will continue with {} default", "QV_UPGRADE_SLOTS", v, u.slots);
    }
  }
  duration(s.upgradeSettle, "QV_UPGRADE_SETTLE", u.settle);
  duration(s.upgradeLeaseDuration, "QV_UPGRADE_LEASE_DURATION", u.leaseDuration);
  duration(s.failedUpgradeBackoff, "QV_FAILED_UPGRADE_BACKOFF", u.retryBackoff);
  duration(s.failedUpgradeBackoffMax, "QV_FAILED_UPGRADE_BACKOFF_MAX", u.retryBackoffMax);
  if (u.leaseDuration < std::chrono::seconds(3)) u.leaseDuration = std::chrono::seconds(3);
  // Needs the final base: a base of 8 hours with the default maximum of 6 hours raises the maximum
  // to 8.
  if (u.retryBackoffMax < u.retryBackoff) u.retryBackoffMax = u.retryBackoff;
  return u;
}

}  // namespace qv::monitor
