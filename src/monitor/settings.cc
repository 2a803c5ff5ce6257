// The settings record and its fixed tables.
#include "monitor/settings.h"

#include "common/version.h"

namespace qv::monitor {
namespace {

// Holds the built-in mount patterns, OEM names and private mounts, and builds a Settings record
// with its defaults from them. The pattern lists are returned as fresh text and compiled for each
// new record, while the other two tables are built once and handed out by reference. RE2 objects
// cannot be copied, so they sit behind shared pointers, and copies of a record share the compiled
// patterns.
std::vector<std::shared_ptr<RE2>> Compile(const std::vector<std::string>& patterns) {
  std::vector<std::shared_ptr<RE2>> out;
  for (const auto& p : patterns) out.push_back(std::make_shared<RE2>(p));
  return out;
}

}  // namespace

// The last entry is the host's run directory, where the monitor finds the
// runtime's socket: the service has no use for the whole of it.
std::vector<std::string> DefaultPodMountsIgnore() {
  // Entries are regular expressions over "host:container". "[^:]+" takes any host path up to the
  // colon, and the closing "(:|$)" lets "/run:/host/run" match but not "/run:/host/run/x".
  return {"/var/log:/var/log",
          "/var/run/log:/var/run/log",
          "/var/run/docker.sock:/var/run/docker.sock",
          "/run/containerd:/run/containerd",
          "/var/run/crio:/var/run/crio",
          "/etc/crictl.yaml:/etc/crictl.yaml",
          "/proc:/host_proc",
          "/[^:]+:/dev/shm",
          "^/[^:]+:/host/run(:|$)"};
}

std::vector<std::string> DefaultPodMountsVolatile() {
  return {"/[^:]+:/etc/resolv.conf", "/[^:]+:/etc/hosts", "/[^:]+:/etc/hostname", "/[^:]+:/tmp/qv-termination-log",
          "/[^:]+:/var/run/secrets/kubernetes.io/serviceaccount"};
}

const std::map<std::string, std::string>& OemImages() {
  static const std::map<std::string, std::string> table = {
      {"yes", "qv-enterprise-oem"},
      {"marvo", "qv-enterprise-marvo-oem"},
      {"jqo", "qv-enterprise-jqo-rwf-oem"},
      {"jqo-rw7f", "qv-enterprise-jqo-rw7f-oem"},
      {"esse", "qv-essentials"},
  };
  return table;
}

const std::vector<std::string>& OciPrivateMounts() {
  // Start-up cuts each entry after its first colon to get the path that must be mounted:
  // "/proc/1/ns:/host_proc/1/ns" gives "/host_proc/1/ns". A new entry must keep this form.
  static const std::vector<std::string> mounts = {"/etc/qvn:/etc/qvn", "/opt/qvn:/opt/qvn",
                                                  "/etc/systemd/system:/etc/systemd/system",
                                                  "/proc/1/ns:/host_proc/1/ns"};
  return mounts;
}

Settings NewSettings() {
  Settings init;
  init.podMountsIgnore = Compile(DefaultPodMountsIgnore());
  init.podMountsVolatile = Compile(DefaultPodMountsVolatile());
  init.qvVersion = QV_BUILD_VERSION;
  init.buildRevision = QV_BUILD_REVISION_TAG;
  return init;
}

}  // namespace qv::monitor
