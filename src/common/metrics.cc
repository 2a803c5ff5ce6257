// The metric families over prometheus-cpp's registry and text serializer.
#include "common/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>

namespace qv::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The first entry is the state a new registry shows as 1 until SetInstallState is called.
constexpr std::array kInstallStates = {"ST_UNKNOWN", "ST_INSTALL", "ST_FINISH"};
// The action label takes its values from this list; ServiceRequest counts other texts as "other".
constexpr std::array kServiceActions = {"start", "stop", "restart", "reload", "enable", "disable", "remove", "status"};

// Installs take from seconds (nothing to do) to many minutes (a slow pull and
// the switch-over); pulls from a cached layer check to a whole image.
const Histogram::BucketBoundaries& InstallBuckets() {
  // Upper bounds in seconds, which prometheus-cpp needs in ascending order. An install of 45 s
  // falls in the bucket up to 60; one beyond 1800 s is counted only in the implicit +Inf bucket.
  static const Histogram::BucketBoundaries b = {1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800};
  return b;
}
const Histogram::BucketBoundaries& PullBuckets() {
  static const Histogram::BucketBoundaries b = {0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600};
  return b;
}

const char* OkText(bool ok) { return ok ? "success" : "failure"; }

}  // namespace

// The names and labels are fixed and valid, so building the families cannot
// throw; label values are escaped by the serializer.
struct Registry::Families {
  // Must stay the first member: members are initialised in the order of declaration, and each
  // Register call below needs a registry that already exists. The registry owns the families, so
  // the references hold as long as it does.
  prometheus::Registry registry;
  Family<Gauge>& buildInfo = prometheus::BuildGauge()
                                 .Name("qv_oci_mon_build_info")
                                 .Help("The monitor's build and what it runs on; the value is always 1.")
                                 .Register(registry);
  Family<Gauge>& installState = prometheus::BuildGauge()
                                    .Name("qv_oci_mon_install_state")
                                    .Help("1 for the monitor's current install state, 0 for the others.")
                                    .Register(registry);
  Family<Counter>& installs = prometheus::BuildCounter()
                                  .Name("qv_oci_mon_installs_total")
                                  .Help("Installs by kind (first, upgrade, none) and result.")
                                  .Register(registry);
  // The buckets are not part of the family; they are handed over when a series is added, in
  // InstallDone.
  Family<Histogram>& installSeconds = prometheus::BuildHistogram()
                                          .Name("qv_oci_mon_install_duration_seconds")
                                          .Help("How long installs took, from the pull to the switch-over's end.")
                                          .Register(registry);
  Family<Counter>& rollbacks = prometheus::BuildCounter()
                                   .Name("qv_oci_mon_rollbacks_total")
                                   .Help("Rollbacks of a failed switch-over by result.")
                                   .Register(registry);
  Family<Counter>& serviceRequests = prometheus::BuildCounter()
                                         .Name("qv_oci_mon_service_requests_total")
                                         .Help("Service requests by source (label, rest), action and result.")
                                         .Register(registry);
  Family<Gauge>& serviceActive =
      prometheus::BuildGauge()
          .Name("qv_oci_mon_service_active")
          .Help("1 when the last health check found the storage service healthy, 0 when it did not.")
          .Register(registry);
  Family<Gauge>& upgradeWaiting =
      prometheus::BuildGauge()
          .Name("qv_oci_mon_upgrade_waiting")
          .Help(
              "1 for why a switch-over waits (reason slots: every upgrade slot is held; paused: the pause switch), "
              "0 for the other reason.")
          .Register(registry);
  Family<Gauge>& upgradeSlotHeld = prometheus::BuildGauge()
                                       .Name("qv_oci_mon_upgrade_slot_held")
                                       .Help("1 while this node holds an upgrade slot.")
                                       .Register(registry);
  Family<Gauge>& upgradeSkipped =
      prometheus::BuildGauge()
          .Name("qv_oci_mon_upgrade_skipped")
          .Help("1 while an upgrade to a target that failed is held back and the restored build serves.")
          .Register(registry);
  Family<Counter>& alerts = prometheus::BuildCounter()
                                .Name("qv_oci_mon_alerts_total")
                                .Help("Alerts raised by alert type.")
                                .Register(registry);
  Family<Gauge>& nodeWatch = prometheus::BuildGauge()
                                 .Name("qv_oci_mon_node_watch_active")
                                 .Help("1 while the watch on the monitor's node is open, 0 while it fails.")
                                 .Register(registry);
  Family<Counter>& pulls =
      prometheus::BuildCounter().Name("qv_oci_mon_image_pulls_total").Help("Image pulls by result.").Register(registry);
  Family<Counter>& pullBytes = prometheus::BuildCounter()
                                   .Name("qv_oci_mon_image_pull_bytes_total")
                                   .Help("Bytes fetched by image pulls, as the container runtime reported them.")
                                   .Register(registry);
  Family<Histogram>& pullSeconds = prometheus::BuildHistogram()
                                       .Name("qv_oci_mon_image_pull_duration_seconds")
                                       .Help("How long image pulls took.")
                                       .Register(registry);
  Family<Counter>& restRequests = prometheus::BuildCounter()
                                      .Name("qv_oci_mon_rest_requests_total")
                                      .Help("REST requests by route and status code.")
                                      .Register(registry);

  // Guards the pointer below, so that two concurrent SetBuildInfo calls cannot both remove the
  // same gauge.
  std::mutex infoMu;
  Gauge* info = nullptr;  // the build info's one series, once set
  // A scrape sees the install state gauges change together.
  std::mutex stateMu;

  Families() {
    // The state gauges exist from the start, so a scrape before any event
    // already shows where the monitor stands.
    for (const char* s : kInstallStates) installState.Add({{"state", s}}).Set(s == kInstallStates[0] ? 1 : 0);
    // Adding without labels creates the family's single series at 0, so this gauge and the byte
    // counter below appear in a scrape before their first update. Series not added in this
    // constructor appear with their first event.
    serviceActive.Add({});
    pullBytes.Add({});
  }
};

Registry::Registry() : f_(std::make_unique<Families>()) {}
// Defined after Families, because the owning pointer needs the complete type to delete it.
Registry::~Registry() = default;

void Registry::SetBuildInfo(const BuildInfo& info) {
  auto* s = f_.get();
  // One series: new labels replace the old ones.
  std::lock_guard lk(s->infoMu);
  // The old series has to go before the new one is added. Add returns the existing gauge when the
  // labels are unchanged, so in the reverse order Remove would delete the gauge just obtained and
  // leave the pointer dangling.
  if (s->info) s->buildInfo.Remove(s->info);
  s->info = &s->buildInfo.Add({{"monitor_version", info.monitorVersion},
                               {"product_version", info.productVersion},
                               {"runtime", info.runtime},
                               {"service_controller", info.serviceController}});
  s->info->Set(1);
}

// Exactly one gauge becomes 1 when the text is one of kInstallStates; with an unlisted text they
// all become 0. Add finds the series made by the constructor and creates no second one.
void Registry::SetInstallState(std::string_view current) {
  auto* s = f_.get();
  // Serialize takes the same lock. Without it, a scrape during a change from ST_FINISH to
  // ST_INSTALL could show both at 1, as the loop sets ST_INSTALL before it clears ST_FINISH.
  std::lock_guard lk(s->stateMu);
  for (const char* st : kInstallStates) s->installState.Add({{"state", st}}).Set(current == st ? 1 : 0);
}

const char* InstallKindName(InstallKind kind) {
  switch (kind) {
    case InstallKind::First: return "first";
    case InstallKind::Upgrade: return "upgrade";
    case InstallKind::None: return "none";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a case.
  return "none";
}

void Registry::InstallDone(InstallKind kind, bool ok, std::chrono::duration<double> took) {
  auto* s = f_.get();
  s->installs.Add({{"kind", InstallKindName(kind)}, {"result", OkText(ok)}}).Increment();
  // The duration is labelled by kind alone, so failed installs count in it too. The bounds take
  // effect only when the series is first created. The parameter type converts to seconds: 90000 ms
  // is observed as 90 and falls in the bucket up to 120.
  s->installSeconds.Add({{"kind", InstallKindName(kind)}}, InstallBuckets()).Observe(took.count());
}

void Registry::RollbackDone(bool ok) { f_->rollbacks.Add({{"result", OkText(ok)}}).Increment(); }

// Maps the action onto the fixed list before it becomes a label, so arbitrary request text cannot
// add series: "reboot" is counted as "other". With 2 sources, 9 action values and 2 results the
// family holds at most 36 series.
void Registry::ServiceRequest(RequestSource source, std::string_view action, bool ok) {
  std::string known = "other";
  for (const char* a : kServiceActions) {
    if (action == a) known = a;
  }
  f_->serviceRequests
      .Add({{"source", source == RequestSource::Label ? "label" : "rest"}, {"action", known}, {"result", OkText(ok)}})
      .Increment();
}

void Registry::ServiceActive(bool active) { f_->serviceActive.Add({}).Set(active ? 1 : 0); }

// Sets both reasons on each call, so a new reason clears the previous one: "paused" gives slots 0
// and paused 1. A text that is neither, such as an empty one, sets both to 0.
void Registry::UpgradeWaiting(std::string_view reason) {
  auto* s = f_.get();
  for (const char* r : {"slots", "paused"}) s->upgradeWaiting.Add({{"reason", r}}).Set(reason == r ? 1 : 0);
}

// Without labels, Add returns the same gauge on each call, so this overwrites one value; the first
// call creates it.
void Registry::UpgradeSlotHeld(bool held) { f_->upgradeSlotHeld.Add({}).Set(held ? 1 : 0); }

void Registry::UpgradeSkipped(bool skipped) { f_->upgradeSkipped.Add({}).Set(skipped ? 1 : 0); }

void Registry::AlertRaised(int64_t alertType) {
  // The number becomes the label in decimal, one series for each distinct alert type.
  f_->alerts.Add({{"alert_type", std::to_string(alertType)}}).Increment();
}

void Registry::NodeWatchActive(bool watching) { f_->nodeWatch.Add({}).Set(watching ? 1 : 0); }

void Registry::ImagePulled(bool ok, std::chrono::duration<double> took) {
  auto* s = f_.get();
  s->pulls.Add({{"result", OkText(ok)}}).Increment();
  // Failed pulls are timed in the same series as successful ones; only the counter above separates
  // them. A failed pull of 2 s adds to "failure" and to the bucket up to 2, as the bounds are
  // inclusive.
  s->pullSeconds.Add({}, PullBuckets()).Observe(took.count());
}

// Adds an amount, not a running total: a caller that has reported 100 bytes and then sees 150 must
// pass 50. Counters hold doubles, which are exact for whole numbers up to 2^53.
void Registry::ImageBytesFetched(uint64_t bytes) { f_->pullBytes.Add({}).Increment(static_cast<double>(bytes)); }

// Each distinct pair of path and code makes a series that stays as long as the registry, so the
// path has to be a fixed route, not one with variable parts.
void Registry::RestRequest(std::string_view path, int code) {
  f_->restRequests.Add({{"path", std::string(path)}, {"code", std::to_string(code)}}).Increment();
}

Result<std::string> Registry::Serialize() const {
  auto* s = f_.get();
  // Held while the values are collected, so the state gauges come from before or after a
  // SetInstallState call, not from its middle.
  std::lock_guard lk(s->stateMu);
  try {
    std::ostringstream out;
    // Collect copies the current values of the families, and the serializer writes that copy as
    // Prometheus text.
    prometheus::TextSerializer().Serialize(out, s->registry.Collect());
    return {out.str(), {}};
  } catch (const std::exception& e) {
    // An exception becomes an error result with an empty text, so a caller gets no half-written
    // metrics.
    return {"", Error::Format("could not serialize the metrics: {}", e.what())};
  }
}

}  // namespace qv::metrics
