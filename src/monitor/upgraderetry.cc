// The failed-upgrade record and the back-off it imposes.
#include "monitor/upgraderetry.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "common/gofmt.h"
#include "common/io.h"
#include "common/log.h"
#include "common/metrics.h"
#include "monitor/context.h"
#include "monitor/switchjournal.h"
#include "monitor/upgradebudget.h"

namespace qv::monitor {
namespace {

// Remembers a failed upgrade in a small JSON file, so that a restarted monitor does not run
// straight into the same failure. RecordFailedUpgrade writes the digest, time and count;
// CheckFailedUpgrade reads them back at a later attempt and holds the target until a doubling
// back-off has passed. A success or the retry label removes the record. The upgrade gate and a
// metric mirror the file, so the paths that drop the record also clear those two.
constexpr size_t kMaxRecordSize = 4096;
constexpr size_t kMaxDigestSize = 256;

int64_t EpochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string ShortDigest(const std::string& digest) {
  return digest.size() > 19 ? digest.substr(0, 19) : digest;  // "sha256:" and 12 digits
}

}  // namespace

std::string FailedUpgradePath(const std::string& optQvn) { return JoinPath({optQvn, "oci", "failed-upgrade.json"}); }

std::string FormatFailedUpgrade(const FailedUpgrade& f) {
  nlohmann::json j = {{"digest", f.digest}, {"version", f.version}, {"failedAt", f.failedAt}, {"failures", f.failures}};
  return j.dump() + "\n";
}

// Refuses a record without a usable digest, time or count, since the back-off is worked out from
// these.
Result<FailedUpgrade> ParseFailedUpgrade(std::string_view text) {
  auto bad = [](const std::string& why) {
    return Result<FailedUpgrade>{{}, Error::New("damaged failed-upgrade record: " + why)};
  };
  if (text.size() > kMaxRecordSize) return bad("too long");
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next check
  // turns into an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  auto digest = j.find("digest");
  auto failedAt = j.find("failedAt");
  auto failures = j.find("failures");
  if (digest == j.end() || !digest->is_string() || digest->get<std::string>().empty() ||
      digest->get<std::string>().size() > kMaxDigestSize) {
    return bad("no digest");
  }
  if (failedAt == j.end() || !failedAt->is_number_integer()) return bad("no failure time");
  if (failures == j.end() || !failures->is_number_integer() || failures->get<int64_t>() < 1) return bad("no count");
  FailedUpgrade f;
  f.digest = digest->get<std::string>();
  f.version = j.value("version", "");
  f.failedAt = failedAt->get<int64_t>();
  // The cap leaves room for the increment in RecordFailedUpgrade: a stored 5000 is read as 1000
  // and the next failure makes it 1001.
  f.failures = static_cast<int>(std::min<int64_t>(failures->get<int64_t>(), 1000));
  return {f, {}};
}

// Keeps three outcomes apart: no file is an empty value without an error, an unreadable or damaged
// one is an error, and otherwise the record is returned.
Result<std::optional<FailedUpgrade>> ReadFailedUpgrade(const std::string& path) {
  auto [text, rerr] = ReadWhole(path, kMaxRecordSize);  // the parser says what is wrong with a longer one
  if (rerr.Errno() == ENOENT) return {std::nullopt, {}};
  if (rerr) return {std::nullopt, rerr};
  auto [f, err] = ParseFailedUpgrade(text);
  if (err) return {std::nullopt, Error::Wrap(path, err)};
  return {std::move(f), {}};
}

Error WriteFailedUpgrade(const std::string& path, const FailedUpgrade& f) {
  return WriteFileDurably(path, FormatFailedUpgrade(f), 0644);
}

// A record that is already gone counts as removed, so repeated calls succeed.
Error RemoveFailedUpgrade(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  return {};
}

// The first failure waits the base time and each further one doubles it, up to the maximum. With a
// base of 10 min, a maximum of 60 min and 4 failures, 10 grows to 20, 40 and 80 and is cut to 60.
// The loop stops once the maximum is reached, so a high count cannot overflow the duration.
std::chrono::seconds FailedUpgradeBackoff(int failures, std::chrono::seconds base, std::chrono::seconds most) {
  std::chrono::seconds d = base;
  for (int i = 1; i < failures && d < most; ++i) d *= 2;
  return std::min(d, most);
}

// Returns an empty string when no argument sets the digest or the last one sets it to nothing;
// RecordFailedUpgrade then records nothing.
std::string DigestInArgs(const std::vector<std::string>& args) {
  static constexpr std::string_view kKey = "QV_IMAGE_DIGEST=";
  std::string digest;
  for (const auto& a : args) {
    if (HasPrefix(a, kKey)) digest = a.substr(kKey.size());  // the last one counts, as in the environment
  }
  return digest;
}

void RecordFailedUpgrade(const InstallContext& ctx, const std::string& digest, const std::string& version) {
  if (digest.empty()) {
    log::Debug("The failed target has no digest - not recorded");
    return;
  }
  const std::string path = FailedUpgradePath(ctx.paths.optQvn);
  FailedUpgrade f{digest, version, EpochSeconds(std::chrono::system_clock::now()), 1};
  auto [old, err] = ReadFailedUpgrade(path);
  if (err) log::WithError(err).Warn("Replacing the damaged failed-upgrade record");
  // Only failures of the same digest in a row add up: a third failure stores 3, while another
  // digest starts again at 1. A damaged record yields no old value, so it restarts the count too.
  if (old && old->digest == digest) f.failures = old->failures + 1;
  if (Error werr = WriteFailedUpgrade(path, f)) {
    log::WithError(werr).Error("Could not record the failed upgrade (the next start tries it again)");
    // Without a stored record no back-off will apply, so the message below must not promise one.
    return;
  }
  const UpgradeSettings u = ResolveUpgradeSettings(ctx.settings, *ctx.env);
  log::Warnf("Upgrade to {} ({}) failed {} time(s) in a row - the next start keeps the restored build for {}",
             ShortDigest(digest), version, f.failures,
             FormatDuration(FailedUpgradeBackoff(f.failures, u.retryBackoff, u.retryBackoffMax)));
}

// Clears the file, the gate's reason and the metric together; a file that cannot be removed does
// not keep the other two from being cleared.
void ForgetFailedUpgrade(const InstallContext& ctx) {
  if (Error err = RemoveFailedUpgrade(FailedUpgradePath(ctx.paths.optQvn))) {
    log::WithError(err).Warn("Could not remove the failed-upgrade record");
  }
  if (ctx.upgradeGate) ctx.upgradeGate->ClearSkip();
  ctx.metrics->UpgradeSkipped(false);
}

bool ConsumeUpgradeRetryLabel(InstallContext& ctx, const nlohmann::json& node) {
  if (!k8s::LabelsOf(node).count(kUpgradeRetryLabel)) return false;
  const std::string path = FailedUpgradePath(ctx.paths.optQvn);
  auto [rec, err] = ReadFailedUpgrade(path);
  // With no record there is nothing to retry, and the label stays on the node. An unreadable
  // record goes on, so that the label can clear it away.
  if (!rec && !err) return false;
  // Taken whatever the target, the label goes with the record: it never asks twice.
  log::Warnf("Trying the failed upgrade to {} again at once, as the {} label asks",
             rec ? ShortDigest(rec->digest) : std::string("its target"), kUpgradeRetryLabel);
  // The record goes before the label: if the process ends between the two steps, the upgrade is
  // still free to run. The other order could lose the request and keep the hold-back.
  if (Error rerr = RemoveFailedUpgrade(path)) {
    log::WithError(rerr).Warn("Could not remove the failed-upgrade record");
  }
  if (Error lerr = ctx.k8s->RemoveLabelOnNode(k8s::NameOf(node), kUpgradeRetryLabel)) {
    log::WithError(lerr).Warnf("Could not remove label {}", kUpgradeRetryLabel);
  }
  if (ctx.upgradeGate) ctx.upgradeGate->ClearSkip();
  ctx.metrics->UpgradeSkipped(false);
  return true;
}

UpgradeHoldBack CheckFailedUpgrade(InstallContext& ctx, const std::string& digest,
                                   std::chrono::system_clock::time_point now) {
  const std::string path = FailedUpgradePath(ctx.paths.optQvn);
  auto [rec, err] = ReadFailedUpgrade(path);
  if (err) {
    // A record that cannot be read holds nothing back: the upgrade is tried.
    log::WithError(err).Warn("Ignoring the failed-upgrade record");
    return {};
  }
  if (!rec) return {};
  // The label is looked at before the digests are compared, so it also drops a record that belongs
  // to another target.
  if (ctx.settings.schedulerName == "kubernetes" && ConsumeUpgradeRetryLabel(ctx, ctx.WatchedNode())) return {};
  if (rec->digest != digest) return {};
  const UpgradeSettings u = ResolveUpgradeSettings(ctx.settings, *ctx.env);
  const auto backoff = FailedUpgradeBackoff(rec->failures, u.retryBackoff, u.retryBackoffMax);
  // With a failure at second 1000 and a back-off of 600 s, the hold ends at 1600; a check at 1300
  // holds the target with 300 s left.
  const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(rec->failedAt)) + backoff;
  // The record stays on disk when its time is up, so another failure of this digest raises the
  // count and lengthens the next back-off.
  if (now >= until) {
    log::Infof("Back-off of the failed upgrade to {} has passed - trying it again", ShortDigest(digest));
    ctx.metrics->UpgradeSkipped(false);
    return {};
  }
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - now);
  UpgradeHoldBack hold{
      true,
      fmt::format("upgrade to {} ({}) skipped after {} failed attempt(s), serving the restored build; "
                  "next try in {} (or label the node {})",
                  ShortDigest(digest), rec->version, rec->failures, FormatDuration(left), kUpgradeRetryLabel),
      until};
  log::Warn("Upgrade held back: " + hold.reason);
  ctx.alert(alerts::QuvenorMonitorUpgradeSkipped, "Upgrade held back: " + hold.reason);
  ctx.metrics->UpgradeSkipped(true);
  // The gate gets the same end time, so its retry timer fires when this check would let the target
  // through.
  if (ctx.upgradeGate) ctx.upgradeGate->ReportSkip(digest, until);
  return hold;
}

}  // namespace qv::monitor
