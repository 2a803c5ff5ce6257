// Runtime-neutral helpers: the monitor's own container ID from its cgroups,
// environment values of an OCI runtime configuration, non-recursive binds.
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "container/handler.h"

namespace qv::container {

namespace {

// The whole file, or the Go-style error of the step that failed.
struct FileText {
  std::string text;
  Error openErr;
  Error readErr;
};

FileText readWhole(const std::string& path) {
  FileText r;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    r.openErr = ErrnoError("open " + path, errno);
    return r;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.readErr = ErrnoError("read " + path, errno);
      break;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<size_t>(n));
  }
  return r;
}

}  // namespace

Result<std::string> GetContainerIDFromCgroupFile(const std::string& path) {
  FileText f = readWhole(path);
  if (f.openErr) return {"", Error::Format("unable to open {}: {}", path, f.openErr)};
  if (f.readErr) return {"", Error::Format("unable to read {}: {}", path, f.readErr)};
  if (log::IsLevelEnabled(log::Level::Trace)) {
    log::Tracef("> Parsing {} to determine containerID ...", path);
    log::WriteRaw(f.text);
  }
  static const RE2 v1(R"([0-9]+:(?:name=systemd|cpu|cpu,cpuacct|cpuset|freezer):.*[:/-]([0-9a-f]{64}))");
  static const RE2 v2(R"(0::/kubepods\.slice/.*containerd-([0-9a-f]{64}))");
  std::string id;
  if (RE2::PartialMatch(f.text, v1, &id)) return {id, {}};
  if (RE2::PartialMatch(f.text, v2, &id)) return {id, {}};
  return {"", ErrContainerNotFound()};
}

Result<std::string> GetMyContainerID() { return GetContainerIDFromCgroupFile("/proc/self/cgroup"); }

Result<std::string> ExtractEnvFromOciConfig(const std::string& path, const std::string& name) {
  FileText f = readWhole(path);
  if (f.openErr) return {"", f.openErr};
  if (f.readErr) return {"", f.readErr};
  auto doc = nlohmann::json::parse(f.text, nullptr, false);
  if (doc.is_discarded()) return {"", Error::Format("invalid OCI configuration {}: not JSON", path)};
  if (!doc.is_object()) return {"", Error::Format("invalid OCI configuration {}: not a JSON object", path)};
  auto proc = doc.find("process");
  if (proc == doc.end() || proc->is_null()) return {"", {}};
  if (!proc->is_object())
    return {"", Error::Format("invalid OCI configuration {}: \"process\" is not an object", path)};
  std::string value;
  auto env = proc->find("env");
  if (env == proc->end() || env->is_null()) return {"", {}};
  if (!env->is_array())
    return {"", Error::Format("invalid OCI configuration {}: \"process\".\"env\" is not a list", path)};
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
    if (o == "rshared" || o == "rbind" || o == "rprivate") o.erase(0, 1);
  }
  return parts[0] + ":" + parts[1] + ":" + Join(opts, ",");
}

}  // namespace qv::container
