// OCI runtime specs on containerd: reading the monitor's own container's spec
// into the runtime-neutral config, and building the spec of a one-shot
// container from its image and a config.
#include <fstream>
#include <sstream>

#include "common/gofmt.h"
#include "common/log.h"
#include "container/ctd/containerd.h"
#include "container/records.h"

namespace qv::container::ctd {

using json = nlohmann::json;

namespace {

// Capability names by bit number.
const char* const kCapNames[] = {
    "CAP_CHOWN",
    "CAP_DAC_OVERRIDE",
    "CAP_DAC_READ_SEARCH",
    "CAP_FOWNER",
    "CAP_FSETID",
    "CAP_KILL",
    "CAP_SETGID",
    "CAP_SETUID",
    "CAP_SETPCAP",
    "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE",
    "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",
    "CAP_NET_RAW",
    "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",
    "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT",
    "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",
    "CAP_SYS_ADMIN",
    "CAP_SYS_BOOT",
    "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",
    "CAP_SYS_TTY_CONFIG",
    "CAP_MKNOD",
    "CAP_LEASE",
    "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",
    "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",
    "CAP_MAC_ADMIN",
    "CAP_SYSLOG",
    "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",
    "CAP_AUDIT_READ",
    "CAP_PERFMON",
    "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};

// The base that BuildSpec refines: root user, a fixed capability set, masked paths and one rule
// denying all devices. BuildSpec later overwrites the capabilities, empties the masked and
// read-only paths, and replaces the cgroups path built here from the ID when the config brings a
// format of its own.
json DefaultSpec(const std::string& id) {
  json caps = json::array({"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FSETID", "CAP_FOWNER", "CAP_MKNOD", "CAP_NET_RAW",
                           "CAP_SETGID", "CAP_SETUID", "CAP_SETFCAP", "CAP_SETPCAP", "CAP_NET_BIND_SERVICE",
                           "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE"});
  auto mnt = [](const char* dst, const char* type, const char* src, std::vector<std::string> opts) {
    return json{{"destination", dst}, {"type", type}, {"source", src}, {"options", opts}};
  };
  return json{
      {"ociVersion", "1.0.2-dev"},
      {"root", {{"path", "rootfs"}}},
      {"process",
       {{"cwd", "/"},
        {"noNewPrivileges", true},
        {"user", {{"uid", 0}, {"gid", 0}}},
        {"capabilities", {{"bounding", caps}, {"permitted", caps}, {"effective", caps}}},
        {"rlimits", json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", 1024}, {"soft", 1024}}})}}},
      {"mounts", json::array({
                     mnt("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}),
                     mnt("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
                     mnt("/dev/pts", "devpts", "devpts",
                         {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}),
                     mnt("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
                     mnt("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
                     mnt("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}),
                     mnt("/run", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
                 })},
      {"linux",
       {{"maskedPaths",
         {"/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys", "/proc/latency_stats", "/proc/timer_list",
          "/proc/timer_stats", "/proc/sched_debug", "/sys/firmware", "/proc/scsi"}},
        {"readonlyPaths", {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}},
        {"cgroupsPath", JoinPath({"/", "k8s.io", id})},
        {"resources", {{"devices", json::array({{{"allow", false}, {"access", "rwm"}}})}}},
        {"namespaces",
         json::array(
             {{{"type", "pid"}}, {{"type", "ipc"}}, {{"type", "uts"}}, {{"type", "mount"}}, {{"type", "network"}}})}}},
  };
}

// Device rules take effect in order, the later one winning, so these have to come after the
// deny-all rule of DefaultSpec.
void AddDefaultDevices(json& spec) {
  struct Dev {
    int major, minor;
  };
  // null, random, full, tty, zero, urandom, and the pseudo-terminals.
  for (Dev d : {Dev{1, 3}, Dev{1, 8}, Dev{1, 7}, Dev{5, 0}, Dev{1, 5}, Dev{1, 9}, Dev{136, -1}, Dev{5, 2}}) {
    json rule{{"allow", true}, {"type", "c"}, {"major", d.major}, {"access", "rwm"}};
    // A minor of -1 leaves the field out, which the runtime spec reads as any minor; major 136
    // thus covers all terminals under /dev/pts.
    if (d.minor >= 0) rule["minor"] = d.minor;
    spec["linux"]["resources"]["devices"].push_back(rule);
  }
}

// Without a "=", find gives npos and substr returns the whole entry, so "A" and "A=1" count as the
// same name.
std::string EnvName(const std::string& e) { return e.substr(0, e.find('=')); }

// Entries replace those of the same name, the others are appended.
void MergeEnv(json& list, const std::vector<std::string>& add) {
  // A replaced entry keeps its place: PATH=/a, HOME=/ merged with PATH=/b gives PATH=/b, HOME=/.
  // The scan goes on after a hit, so duplicates of that name already in the list are overwritten
  // too.
  for (const auto& e : add) {
    bool replaced = false;
    for (auto& cur : list) {
      if (EnvName(cur.get<std::string>()) == EnvName(e)) {
        cur = e;
        replaced = true;
      }
    }
    if (!replaced) list.push_back(e);
  }
}

}  // namespace

// Parses this process's effective capability mask from hexadecimal. Bit i stands for kCapNames[i],
// so the table's order must not change: 421 has bits 0, 5 and 10 set and gives CAP_CHOWN, CAP_KILL
// and CAP_NET_BIND_SERVICE. Bits beyond the table are dropped, and an unreadable file gives an
// empty list.
std::vector<std::string> CurrentCapabilities() {
  std::ifstream in("/proc/self/status");
  std::string line;
  uint64_t eff = 0;
  while (std::getline(in, line)) {
    if (HasPrefix(line, "CapEff:")) eff = std::strtoull(std::string(TrimSpace(line.substr(7))).c_str(), nullptr, 16);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(kCapNames); ++i) {
    if (eff & (uint64_t{1} << i)) out.push_back(kCapNames[i]);
  }
  return out;
}

// Turns bind mounts back into the "source:destination:options" strings that bindsToContainerdMount
// reads. Of the options only ro and shared propagation survive: /srv on /data with rbind, ro and
// rshared becomes "/srv:/data:ro,shared". A mount without a type counts as a bind.
std::vector<std::string> formatMounts(const json& spec) {
  std::vector<std::string> out;
  const json& mounts = jget(spec, "mounts");
  if (!mounts.is_array()) return out;
  for (const auto& m : mounts) {
    std::string type = jget(m, "type").is_string() ? m["type"].get<std::string>() : "";
    if (!type.empty() && type != "bind") {
      log::Debugf("Skipping non-bind mount {}", m.dump());
      continue;
    }
    std::vector<std::string> kept;
    const json& opts = jget(m, "options");
    if (opts.is_array()) {
      for (const auto& o : opts) {
        std::string s = o.is_string() ? o.get<std::string>() : "";
        if (s == "ro" || s == "shared") kept.push_back(s);
        if (s == "rshared") kept.push_back("shared");
      }
    }
    std::string b = jget(m, "source").is_string() ? m["source"].get<std::string>() : "";
    b += ":" + (jget(m, "destination").is_string() ? m["destination"].get<std::string>() : "");
    if (!kept.empty()) b += ":" + Join(kept, ",");
    out.push_back(b);
  }
  return out;
}

// "/a:/b" gets rbind and rprivate. A third field takes the place of the rprivate default, so
// "/a:/b:ro,shared" gives rbind, ro and shared. An entry with a single field is logged and left
// out, and the rest are still converted.
json bindsToContainerdMount(const std::vector<std::string>& binds) {
  json out = json::array();
  for (const auto& b : binds) {
    auto f = Split(b, ":");
    if (f.size() < 2) {
      log::Warnf("Invalid mount {} - skipped!", b);
      continue;
    }
    json opts = json::array({"rbind"});
    if (f.size() == 2) {
      opts.push_back("rprivate");
    } else {
      for (const auto& o : Split(f[2], ",")) opts.push_back(o);
    }
    out.push_back({{"destination", f[1]}, {"type", "bind"}, {"source", f[0]}, {"options", opts}});
  }
  return out;
}

// Copies only the limits it finds; a value of the wrong type counts as absent, and the matching
// field of cfg keeps what the caller set.
void copyResourceLimits(const json& spec, SimpleContainerConfig& cfg) {
  const json& res = jget(jget(spec, "linux"), "resources");
  if (!res.is_object()) {
    log::Info("No resources limits detected");
    return;
  }
  const json& cpu = jget(res, "cpu");
  if (cpu.is_object()) {
    std::string cpus = jget(cpu, "cpus").is_string() ? cpu["cpus"].get<std::string>() : "";
    if (!cpus.empty()) {
      auto f = ParseFloat32(cpus);
      if (f.err) {
        log::WithError(f.err).Warnf("could not parse Linux.Resources.CPU.Cpus='{}' (float32)", cpus);
      } else {
        cfg.Limits.Cpus = f.value;
      }
    }
    const json& quota = jget(cpu, "quota");
    const json& period = jget(cpu, "period");
    // Quota over period is the fallback when no positive CPU count is set: a quota of 50000 in a
    // period of 100000 gives 0.5. The test on the period prevents a division by zero.
    if (!(cfg.Limits.Cpus > 0) && quota.is_number() && period.is_number() && period.get<double>() > 0) {
      cfg.Limits.Cpus = static_cast<float>(quota.get<double>() / period.get<double>());
    }
    if (jget(cpu, "shares").is_number()) cfg.Limits.CPUShares = cpu["shares"].get<int64_t>();
  }
  const json& mem = jget(res, "memory");
  if (mem.is_object()) {
    if (jget(mem, "swap").is_number()) cfg.Limits.MemorySwap = mem["swap"].get<int64_t>();
    if (jget(mem, "limit").is_number()) cfg.Limits.Memory = mem["limit"].get<int64_t>();
  }
}

// Fails only when the bytes are not a JSON object. Without namespace_options the flag keeps the
// caller's value; with them it is true for a network value of 2 and false for another number or
// none.
Error extractCriMetadata(const std::string& bytes, SimpleContainerConfig& cfg) {
  json j = json::parse(bytes, nullptr, false);
  if (!j.is_object()) return Error::Format("unmarshall error: {}", "invalid JSON");
  const json& ns =
      jget(jget(jget(jget(jget(j, "Metadata"), "Config"), "linux"), "security_context"), "namespace_options");
  if (ns.is_object()) {
    const json& net = jget(ns, "network");
    cfg.IsHostNetworkMode = net.is_number() && net.get<int>() == 2;
  } else {
    log::Info("No CRI metadata to inspect");
  }
  return {};
}

// Makes a template from a container's cgroups path, into which BuildSpec puts another ID.
// "/kubepods/pod1/abc" with ID "abc" becomes "/kubepods/pod1/%s"; only the first occurrence is
// replaced. If the ID is empty or not found, "/x" becomes "/x-%s", so the new container still gets
// a path of its own.
std::string CgroupFormatOf(const std::string& path, const std::string& id) {
  if (auto p = path.find(id); !id.empty() && p != std::string::npos) {
    return path.substr(0, p) + "%s" + path.substr(p + id.size());
  }
  return path + "-%s";
}

// Starts from DefaultSpec, then applies the image's settings, then cfg, then the privileged
// changes. A later step overwrites an earlier one, so their order decides who wins: an environment
// variable set by both image and cfg ends up with cfg's value.
json BuildSpec(const ImageConfig& img, const SimpleContainerConfig& cfg, const std::string& id) {
  json spec = DefaultSpec(id);
  AddDefaultDevices(spec);
  // The image's configuration.
  json env = json::array({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
  MergeEnv(env, img.env);
  spec["process"]["env"] = env;
  json args = json::array();
  for (const auto& a : img.entrypoint) args.push_back(a);
  for (const auto& a : img.cmd) args.push_back(a);
  spec["process"]["args"] = args;
  if (!img.workingDir.empty()) spec["process"]["cwd"] = img.workingDir;
  if (!img.user.empty()) {
    // Numeric users only: names would need the image's passwd file.
    auto parts = Split(img.user, ":");
    char* end = nullptr;
    long uid = std::strtol(parts[0].c_str(), &end, 10);
    // A number counts only if strtol stopped at the end of the string: "1000:100" gives uid 1000
    // and gid 100, while for "app" it stops at the first letter and the default uid stays.
    if (end && *end == '\0') spec["process"]["user"]["uid"] = uid;
    if (parts.size() > 1) {
      long gid = std::strtol(parts[1].c_str(), &end, 10);
      if (end && *end == '\0') spec["process"]["user"]["gid"] = gid;
    }
  }
  // The config's arguments replace the image's.
  json pargs = json::array();
  for (const auto& a : cfg.Entrypoint) pargs.push_back(a);
  for (const auto& a : cfg.Args) pargs.push_back(a);
  spec["process"]["args"] = pargs;
  MergeEnv(spec["process"]["env"], cfg.Env);
  for (auto& m : bindsToContainerdMount(cfg.Binds)) spec["mounts"].push_back(m);
  // Privileged: every capability the monitor holds, nothing masked or
  // read-only, writable sysfs and cgroup file system, no LSM labels.
  json caps = json::array();
  for (const auto& c : CurrentCapabilities()) caps.push_back(c);
  for (const char* set : {"bounding", "permitted", "effective", "inheritable"}) {
    spec["process"]["capabilities"][set] = caps;
  }
  spec["linux"]["maskedPaths"] = json::array();
  spec["linux"]["readonlyPaths"] = json::array();
  for (auto& m : spec["mounts"]) {
    std::string t = m.value("type", "");
    // The config's binds have the type "bind" and are passed over, so a bind asked for as ro stays
    // read-only.
    if (t != "sysfs" && t != "cgroup") continue;
    json opts = json::array();
    // The options are rebuilt without ro, then rw is added: /sys goes from nosuid, noexec, nodev,
    // ro to nosuid, noexec, nodev, rw.
    for (const auto& o : m["options"]) {
      if (o != "ro") opts.push_back(o);
    }
    opts.push_back("rw");
    m["options"] = opts;
  }
  spec["process"].erase("selinuxLabel");
  spec["process"].erase("apparmorProfile");
  spec["linux"].erase("seccomp");
  // The cgroups path of the monitor's own container, with this one's ID.
  if (!cfg.CgroupFormat.empty()) {
    const std::string& f = cfg.CgroupFormat;
    auto p = f.find("%s");
    // The ID takes the place of the two characters "%s", so "/kubepods/pod1/%s" with ID "xyz"
    // gives "/kubepods/pod1/xyz". A format without the placeholder is used as it is.
    std::string want = p == std::string::npos ? f : f.substr(0, p) + id + f.substr(p + 2);
    std::string cur = spec["linux"].value("cgroupsPath", "");
    if (want != cur) {
      log::Warnf("Overriding cgroupsPath from {} to {}", cur, want);
      spec["linux"]["cgroupsPath"] = want;
    }
  } else {
    log::Warn("INTERNAL ERROR -- containerdInstaller.withUpdatedCgroups() got empty params");
  }
  return spec;
}

}  // namespace qv::container::ctd
