// The memory of a failed upgrade: after a switch-over rolled back to a whole
// build, its target (the image digest) is recorded beside the switch-over's
// journal, and later starts with the same target keep the restored build for
// a back-off instead of stopping the storage service on every restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/errors.h"
#include "monitor/settings.h"
#include "monitor/upgradesettings.h"

namespace qv::monitor {

struct InstallContext;

// The node label by which an operator asks for the failed target to be tried
// again at once (any value); the monitor removes it when it acts on it.
inline constexpr char kUpgradeRetryLabel[] = "qv/upgrade-retry";

struct FailedUpgrade {
  std::string digest;    // the image digest that failed
  std::string version;   // its build's version, for people
  int64_t failedAt = 0;  // the last failure, seconds since the epoch
  int failures = 1;      // failures of this digest in a row

  bool operator==(const FailedUpgrade&) const = default;
};

// Where the record lives under the product directory (beside the journal).
std::string FailedUpgradePath(const std::string& optQvn);
std::string FormatFailedUpgrade(const FailedUpgrade& f);
Result<FailedUpgrade> ParseFailedUpgrade(std::string_view text);
// No record is no error (an empty optional).
Result<std::optional<FailedUpgrade>> ReadFailedUpgrade(const std::string& path);
Error WriteFailedUpgrade(const std::string& path, const FailedUpgrade& f);
// A missing record is no error.
Error RemoveFailedUpgrade(const std::string& path);

// The back-off after the n-th failure in a row: `base` doubled n-1 times, at
// most `most`.
std::chrono::seconds FailedUpgradeBackoff(int failures, std::chrono::seconds base, std::chrono::seconds most);

// The digest the service's arguments carry ("QV_IMAGE_DIGEST=..."), or empty.
std::string DigestInArgs(const std::vector<std::string>& args);

// After a rollback that restored a whole build: the target is recorded, its
// failure count grown when it failed before. Failures are logged.
void RecordFailedUpgrade(const InstallContext& ctx, const std::string& digest, const std::string& version);
// After a switch-over that succeeded: no target is held back any more.
void ForgetFailedUpgrade(const InstallContext& ctx);

// The operator's word: when the node carries the retry label and a record
// exists, both are removed (the label through the API) and true is returned.
bool ConsumeUpgradeRetryLabel(InstallContext& ctx, const nlohmann::json& node);

// Whether an upgrade to `digest` is held back now; `reason` says why in the
// words of the log, the alert and "/readyz".
struct UpgradeHoldBack {
  bool skip = false;
  std::string reason;
  std::chrono::system_clock::time_point until;
};
// Under Kubernetes the retry label of the node (as last seen) clears the
// record and is removed. A skip is logged at warning, raised as an alert and
// counted by the metric; the upgrade gate, when there is one, reports it.
UpgradeHoldBack CheckFailedUpgrade(InstallContext& ctx, const std::string& digest,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qv::monitor
