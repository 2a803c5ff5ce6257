// Alerts of fixed numbered types: rate limited per resource and type, written
// as JSON lines to the local alerts file and, under Kubernetes, reported as
// events and storage-node conditions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "alerts/types.h"
#include "common/errors.h"
#include "common/metrics.h"

namespace qv::alerts {

// Sink flags for Init; the monitor passes all three (42).
inline constexpr int SinkFile = 2;
inline constexpr int SinkScheduler = 8;
inline constexpr int SinkQvOperator = 32;

struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// One raise; also the alerts file's line.
struct Alert {
  int64_t id = 0;
  SeverityType severity = SeverityNone;
  AlertType alert_type = 0;
  std::string message;
  Timestamp timestamp;
  std::string resource_id;
  ResourceType resource = ResourceUnknown;
  bool cleared = false;
  uint64_t ttl = 0;
  std::string unique_tag;
  int64_t count = 0;
  Timestamp first_seen;
};
// The JSON line (without its line feed): keys in field order, zero values left out.
std::string AlertJSON(const Alert& a);

// What the cluster sinks hand to the scheduler alerter.
struct SchedAlert {
  alerts::AlertType AlertType = 0;
  std::string Name;
  std::string Message;
  std::string ResourceID;
  alerts::ResourceType ResourceType = ResourceUnknown;
  SeverityType Type = SeverityNone;
  std::chrono::system_clock::time_point FirstTimestamp;
  std::chrono::system_clock::time_point LastTimestamp;
  int64_t Count = 0;
};

class SchedAlerter {
 public:
  virtual ~SchedAlerter() = default;
  virtual Error CreateEvent(const SchedAlert& alert) = 0;
  virtual Error UpdateNodeCondition(const SchedAlert& alert) = 0;
};

class Sink;
class RateLimiterClassifier;

// What a manager is built with: the scheduler alerter, and where its file
// sink and its clock are.
struct ManagerOptions {
  // The cluster sinks' reporter; none: the cluster sinks do nothing.
  std::shared_ptr<SchedAlerter> alerter;
  // Put below the file sink's "/var" and "/var/vcap/store" (tests).
  std::string fileRoot;
  // The present time; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Where each raised alert is counted.
  metrics::RegistryPtr metrics = metrics::NewRegistry();
};

// The alert manager: the classifier, the sinks by flag value and the lock
// over them. Start-up builds one for the process and hands it down to
// whoever raises alerts; a test builds its own.
class Manager {
 public:
  explicit Manager(ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The first call sets up the classifier and the flagged sinks; later calls
  // do nothing. A sink that cannot be set up is left out and its error
  // returned.
  Error Init(const std::string& name, bool noAsync, int flags);
  // Before Init: "alerts not initialized".
  Error RaiseAlert(AlertType type, const std::string& message, const std::string& resourceID);

  // The alerts file for the present host: below "/var/vcap/store" when that
  // exists, else below "/var".
  std::string AlertsFilePath() const;

 private:
  const ManagerOptions opts_;
  std::mutex initMu_;  // over initialized_ and the classifier's making
  bool initialized_ = false;
  std::unique_ptr<RateLimiterClassifier> classifier_;
  // By flag value, so raising walks them in a fixed order with the file
  // first: a held-back alert is still written locally before a cluster sink
  // refuses it.
  std::map<int, std::unique_ptr<Sink>> sinks_;
  std::mutex providerLock_;
  bool noAsync_ = false;
};

}  // namespace qv::alerts
