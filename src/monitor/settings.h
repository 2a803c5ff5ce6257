// The monitor's process-wide settings: command-line options, the argument list
// for the product's installer, the mount pattern lists and the version.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::monitor {

// Pull policies as the options and pod specs spell them ("" means unset).
using PullPolicyText = std::string;

struct Settings {
  std::string schedulerName;
  int restPort = 9001;
  std::string restEndpoint;
  // The read-only status listener ("/metrics", "/livez", "/readyz"); empty:
  // "0.0.0.0:" and the REST port + 15.
  std::string statusEndpoint;
  PullPolicyText pullPolicy;
  std::string cntHandlerType;
  std::string svcHandlerType;
  int maxLogLines = 20000;
  bool doSync = false;
  bool ignorePreexecFail = false;
  bool forceQvctlHcProbe = false;
  bool disableServiceLog = false;
  bool disableReaper = false;
  bool disableRsyncMounts = false;
  bool cleanupImage = false;
  bool ignoreQvDown = false;
  // Upgrades: from these flags, else the environment (see
  // ResolveUpgradeSettings), else the defaults.
  std::optional<int> upgradeSlots;
  std::optional<std::chrono::seconds> upgradeSettle;
  std::optional<std::chrono::seconds> upgradeLeaseDuration;
  std::optional<std::chrono::seconds> failedUpgradeBackoff;
  std::optional<std::chrono::seconds> failedUpgradeBackoffMax;
  std::vector<std::string> installOpts{"--upgrade"};
  std::vector<std::shared_ptr<RE2>> podMountsIgnore;
  std::vector<std::shared_ptr<RE2>> podMountsVolatile;

  // The passthrough list: program path, then the arguments for `qv-runc install`.
  std::vector<std::string> args;

  // Version inputs and the image name part of the default image.
  std::string qvVersion;
  std::string buildRevision;
  std::string imageName = "qv-enterprise";

  std::string versionText() const { return qvVersion + "-" + buildRevision; }
};

// A record with every default in place (pattern lists compiled, build version).
Settings NewSettings();

// The initial pattern lists and the OEM table.
std::vector<std::string> DefaultPodMountsIgnore();
std::vector<std::string> DefaultPodMountsVolatile();
const std::map<std::string, std::string>& OemImages();

// The monitor's own required mounts ("host:container"), never passed on to the service.
const std::vector<std::string>& OciPrivateMounts();

}  // namespace qv::monitor
