// The alert manager, its table and its sinks.
#include "alerts/alerts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "alerts/ratelimit.h"
#include "common/fd.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"

namespace qv::alerts {

// Fields holding zero, an empty string or false are left out, so a reader must take a missing key
// as that default. Keys appear in the order they are assigned here, because ordered_json keeps
// insertion order.
std::string AlertJSON(const Alert& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto ts = [](const Timestamp& t) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (t.seconds) o["seconds"] = t.seconds;
    if (t.nanos) o["nanos"] = t.nanos;
    return o;
  };
  if (a.id) j["id"] = a.id;
  if (a.severity) j["severity"] = static_cast<int32_t>(a.severity);
  if (a.alert_type) j["alert_type"] = a.alert_type;
  if (!a.message.empty()) j["message"] = a.message;
  if (a.timestamp.seconds || a.timestamp.nanos) j["timestamp"] = ts(a.timestamp);
  if (!a.resource_id.empty()) j["resource_id"] = a.resource_id;
  if (a.resource) j["resource"] = static_cast<int32_t>(a.resource);
  if (a.cleared) j["cleared"] = true;
  if (a.ttl) j["ttl"] = a.ttl;
  if (!a.unique_tag.empty()) j["unique_tag"] = a.unique_tag;
  if (a.count) j["count"] = a.count;
  if (a.first_seen.seconds || a.first_seen.nanos) j["first_seen"] = ts(a.first_seen);
  // Indent -1 keeps the object on one line, and newlines inside a message are escaped, so FileSink
  // can write one alert per line. The replace handler turns invalid UTF-8 into U+FFFD; the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An empty Error means the alert was handled or deliberately ignored; any other result ends the
// delivery loop in Manager::RaiseAlert.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Raise(const Alert& a, const AlertSpec& spec, const Class& c) = 0;
};

namespace {

using Clock = std::chrono::system_clock;

// The node-condition types: the only ones the operator sink acts on.
const std::set<AlertType>& NodeConditionTypes() {
  static const std::set<AlertType> s = {9, 10, 22, 27, 96, 98, 99, 100, 107, 108, 109, 110, 111, 112};
  return s;
}

const Error& ErrUnrecognizedDisposition() {
  static const Error e = Error::New("unrecognized disposition");
  return e;
}

// Fractions of a second are cut off and nanos stays 0: 12.9 s after the epoch becomes {12, 0}.
Timestamp ToTimestamp(Clock::time_point t) {
  return {std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 0};
}

// The file is opened anew for each alert, so one that was moved or deleted in between is created
// again. O_APPEND places each write at the current end of the file.
class FileSink : public Sink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  Error Raise(const Alert& a, const AlertSpec&, const Class&) override {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return Error::Wrap("failed to open alerts file", ErrnoError("open " + path_, errno));
    std::string line = AlertJSON(a) + "\n";
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    // Saved before the descriptor is closed, since close may overwrite errno.
    int werr = errno;
    fd.reset();
    if (n < 0) return Error::Wrap("failed to write alert into file", ErrnoError("write " + path_, werr));
    // A partial line stays in the file; the rest is not retried.
    if (static_cast<size_t>(n) != line.size()) return Error::New("failed to write alert into file: short write");
    return {};
  }

 private:
  std::string path_;
};

SchedAlert ToSched(const Alert& a, const AlertSpec& spec, Clock::time_point first, Clock::time_point now) {
  SchedAlert s;
  s.AlertType = a.alert_type;
  s.Name = spec.Name;
  s.Message = a.message;
  s.ResourceID = a.resource_id;
  s.ResourceType = a.resource;
  s.Type = a.severity;
  s.FirstTimestamp = first;
  s.LastTimestamp = now;
  s.Count = a.count;
  return s;
}

class SchedulerSink : public Sink {
 public:
  explicit SchedulerSink(std::shared_ptr<SchedAlerter> alerter) : alerter_(std::move(alerter)) {}
  Error Raise(const Alert& a, const AlertSpec& spec, const Class& c) override {
    // Without an alerter the sink does nothing and reports success, so delivery goes on to other
    // sinks.
    if (!alerter_) return {};
    if (c.dispo > DispoRaise) return ErrUnrecognizedDisposition();
    return alerter_->CreateEvent(ToSched(a, spec, Clock::time_point(std::chrono::seconds(a.first_seen.seconds)),
                                         Clock::time_point(std::chrono::seconds(a.timestamp.seconds))));
  }

 private:
  std::shared_ptr<SchedAlerter> alerter_;
};

class QvOperatorSink : public Sink {
 public:
  explicit QvOperatorSink(std::shared_ptr<SchedAlerter> alerter) : alerter_(std::move(alerter)) {}
  Error Raise(const Alert& a, const AlertSpec& spec, const Class& c) override {
    // This test comes before the disposition check, so an alert type outside the set succeeds here
    // whatever its disposition.
    if (!alerter_ || !NodeConditionTypes().count(a.alert_type)) return {};
    if (c.dispo > DispoRaise) return ErrUnrecognizedDisposition();
    return alerter_->UpdateNodeCondition(ToSched(a, spec, Clock::time_point(std::chrono::seconds(a.first_seen.seconds)),
                                                 Clock::time_point(std::chrono::seconds(a.timestamp.seconds))));
  }

 private:
  std::shared_ptr<SchedAlerter> alerter_;
};

// cls means something only when err is empty; on failure it is default-constructed.
struct BestDisposition {
  Class cls;
  RateLimiterMeta meta;
  Error err;
};

BestDisposition GetBestDisposition(RateLimiterClassifier* c, const std::string& key, AlertType type,
                                   Clock::time_point now) {
  if (!c) return {{}, {}, Error::New("classifier is not instantiated and is nil")};
  auto r = c->Classify(key, type, now);
  // Only the first class is examined, and its confidence must exceed 74. With confidences 70 and
  // 90 in that order the result is an error.
  if (r.classes.empty() || r.classes[0].Conf <= 74) {
    return {{}, r.meta, Error::New("could not classify with at least minimum conf level")};
  }
  return {r.classes[0], r.meta, {}};
}

}  // namespace

Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)) {}

Manager::~Manager() = default;

std::string Manager::AlertsFilePath() const {
  const std::string& root = opts_.fileRoot;
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be checked counts as absent and
  // selects the /var location below.
  if (std::filesystem::exists(root + "/var/vcap/store", ec)) {
    return root + JoinPath({"/var/vcap/store", "cores/.alerts/alerts.log"});
  }
  return root + JoinPath({"/var", "cores/.alerts/alerts.log"});
}

// Only the first call has an effect: later ones return success and ignore their arguments, even if
// the first returned an error. Locks are taken in the order initMu_, then providerLock_.
Error Manager::Init(const std::string& name, bool noAsync, int flags) {
  std::lock_guard lock(initMu_);
  if (initialized_) return {};
  classifier_ = std::make_unique<RateLimiterClassifier>();
  noAsync_ = noAsync;
  Error err;
  {
    std::lock_guard pl(providerLock_);
    if (flags & SinkScheduler) sinks_[SinkScheduler] = std::make_unique<SchedulerSink>(opts_.alerter);
    if (flags & SinkQvOperator) sinks_[SinkQvOperator] = std::make_unique<QvOperatorSink>(opts_.alerter);
    if (flags & SinkFile) {
      std::string path = AlertsFilePath();
      std::string dir = path.substr(0, path.rfind('/'));
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      // Traversable, so the file below it can be opened.
      if (!ec) std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
      // Covers a failure of either step above. Only the file sink is then left out: the other
      // requested sinks stay registered and the manager still counts as initialized.
      if (ec) {
        err = Error::Wrap("failed to create alerts file location: mkdir " + dir,
                          Error::FromErrno(ec.message(), ec.value()));
      } else {
        sinks_[SinkFile] = std::make_unique<FileSink>(path);
      }
    }
  }
  initialized_ = true;
  return err;
}

// Looks up the type's fixed properties, asks the classifier for a disposition and counts, then
// hands one filled-in alert to each registered sink in turn until one fails.
Error Manager::RaiseAlert(AlertType type, const std::string& message, const std::string& resourceID) {
  {
    std::lock_guard lock(initMu_);
    if (!initialized_) return Error::New("alerts not initialized");
  }
  auto spec = AlertTable().find(type);
  if (spec == AlertTable().end()) return Error::New("undefined AlertType and SeverityType");
  // The resource kind is part of the key, so equal IDs of different kinds are classified apart.
  // The message is not, so changing its text does not start a new count.
  std::string key = JoinPath({resourceID, ResourceTypeName(spec->second.Resource)});
  // Read once, so the classifier and the alert's timestamp use the same instant.
  Clock::time_point now = opts_.now ? opts_.now() : Clock::now();
  auto best = GetBestDisposition(classifier_.get(), key, type, now);
  // Returning here means that neither the metric nor any sink sees the alert.
  if (best.err) return best.err;
  const RateLimiterMeta& meta = best.meta;

  Alert a;
  a.severity = spec->second.Severity;
  a.alert_type = type;
  a.message = message;
  a.timestamp = ToTimestamp(now);
  a.resource_id = resourceID;
  a.resource = spec->second.Resource;
  a.ttl = TTLFor(spec->second.Severity);
  a.count = meta.counts;
  a.first_seen = ToTimestamp(meta.firstSeen);
  // Counted before delivery, so an alert whose sink fails is still included. opts_.metrics must be
  // set, as it is dereferenced unchecked.
  opts_.metrics->AlertRaised(type);

  // Held during all sink calls, so concurrent alerts are delivered one after another and a slow
  // sink delays the others.
  std::lock_guard pl(providerLock_);
  for (auto& [flag, s] : sinks_) {
    // The first failure ends delivery: sinks already called keep the alert, later ones in the map
    // never get it.
    if (Error e = s->Raise(a, spec->second, best.cls)) return e;
  }
  return {};
}

}  // namespace qv::alerts
