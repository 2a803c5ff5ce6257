// The settings of upgrades that the budget and the failed-upgrade memory
// share: slots, settle delay, lease duration and the retry back-off.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/env.h"
#include "monitor/settings.h"

namespace qv::monitor {

// The settings of upgrades: the flag, else the environment, else the default.
struct UpgradeSettings {
  int slots = 1;
  std::chrono::seconds settle{60};
  std::chrono::seconds leaseDuration{90};
  std::chrono::seconds retryBackoff{600};
  std::chrono::seconds retryBackoffMax{6 * 3600};
};
UpgradeSettings ResolveUpgradeSettings(const Settings& s, const Environment& env);

// "90s", "10m", "1h30m", or a number of seconds; empty on nonsense.
std::optional<std::chrono::seconds> ParseSeconds(std::string_view text);

}  // namespace qv::monitor
