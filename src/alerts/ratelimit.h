// The rate-limiting classifier: the first raise of a resource and type goes
// out, repeats within 30 seconds of the last one that went out are held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alerts/types.h"

namespace qv::alerts {

enum Disposition : int { DispoRaise = 1, DispoHoldBack = 2 };

struct Class {
  Disposition dispo = DispoRaise;
  int Conf = 0;
};

struct RateLimiterMeta {
  std::chrono::system_clock::time_point firstSeen, lastSeen, lastPush;
  int64_t counts = 0;
  Disposition dispo = DispoRaise;
};

struct Classification {
  std::vector<Class> classes;
  RateLimiterMeta meta;
};

class RateLimiterClassifier {
 public:
  static constexpr std::chrono::seconds kHoldBack{30};
  Classification Classify(const std::string& key, AlertType type, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, AlertType>, RateLimiterMeta> history_;
};

}  // namespace qv::alerts
