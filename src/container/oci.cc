// Runtime-neutral helpers: the monitor's own container ID from its cgroups,
// environment values of an OCI runtime configuration, non-recursive binds.
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/gofmt.h"
#include "common/io.h"
#include "common/log.h"
#include "container/handler.h"

namespace qv::container {

// Reads what a container runtime leaves in files and strings: a container ID from cgroup lines,
// one variable from an OCI configuration's process environment, and the options of a bind. The
// functions share no state and can be called in any order. The two file readers return failures as
// errors, while the bind conversion is plain text work.
Result<std::string> GetContainerIDFromCgroupFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {"", Error::Wrap("unable to open " + path, ErrnoError("open " + path, errno))};
  auto f = ReadAll(fd.get(), path);
  if (f.err) return {"", Error::Wrap("unable to read " + path, f.err)};
  if (log::IsLevelEnabled(log::Level::Trace)) {
    log::Tracef("> Parsing {} to determine containerID ...", path);
    log::WriteRaw(f.value);
  }
  // The dot does not cross a line end, so prefix and ID come from the same line. The greedy part
  // before the separator picks the last 64-digit ID on it, which for nested paths is the innermost
  // container.
  static const RE2 v1(R"([0-9]+:(?:name=systemd|cpu|cpu,cpuacct|cpuset|freezer):.*[:/-]([0-9a-f]{64}))");
  // The unified hierarchy has an empty controller field ("0::"), which the first expression cannot
  // match.
  static const RE2 v2(R"(0::/kubepods\.slice/.*containerd-([0-9a-f]{64}))");
  std::string id;
  if (RE2::PartialMatch(f.value, v1, &id)) return {id, {}};
  if (RE2::PartialMatch(f.value, v2, &id)) return {id, {}};
  return {"", ErrContainerNotFound()};
}

Result<std::string> GetMyContainerID() { return GetContainerIDFromCgroupFile("/proc/self/cgroup"); }

Result<std::string> ExtractEnvFromOciConfig(const std::string& path, const std::string& name) {
  auto f = ReadWhole(path);
  if (f.err) return {"", f.err};
  // With exceptions off, bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(f.value, nullptr, false);
  if (doc.is_discarded()) return {"", Error::Format("invalid OCI configuration {}: not JSON", path)};
  if (!doc.is_object()) return {"", Error::Format("invalid OCI configuration {}: not a JSON object", path)};
  auto proc = doc.find("process");
  // A missing or null "process" or "env" means no value and no error, so the caller cannot tell an
  // unset variable from an empty one. A member of the wrong kind is an error.
  if (proc == doc.end() || proc->is_null()) return {"", {}};
  if (!proc->is_object())
    return {"", Error::Format("invalid OCI configuration {}: \"process\" is not an object", path)};
  std::string value;
  auto env = proc->find("env");
  if (env == proc->end() || env->is_null()) return {"", {}};
  if (!env->is_array())
    return {"", Error::Format("invalid OCI configuration {}: \"process\".\"env\" is not a list", path)};
  // The "=" keeps a search for PATH from matching PATH_EXTRA=1.
  const std::string prefix = name + "=";
  for (const auto& e : *env) {
    if (!e.is_string())
      return {"", Error::Format("invalid OCI configuration {}: environment entry is not a string", path)};
    const auto& s = e.get_ref<const std::string&>();
    if (HasPrefix(s, prefix)) value = s.substr(prefix.size());  // the last one wins
  }
  return {value, {}};
}

std::string MountConvertToNonRecursive(const std::string& bind) {
  auto parts = Split(bind, ":");
  if (parts.size() < 2) return bind;
  if (parts.size() == 2) return bind + ":bind";
  auto opts = Split(parts[2], ",");
  for (auto& o : opts) {
    // Dropping the leading "r" gives the non-recursive option: "/a:/b:rshared,ro" becomes
    // "/a:/b:shared,ro".
    if (o == "rshared" || o == "rbind" || o == "rprivate") o.erase(0, 1);
  }
  return parts[0] + ":" + parts[1] + ":" + Join(opts, ",");
}

}  // namespace qv::container
