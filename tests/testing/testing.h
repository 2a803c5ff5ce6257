// Shared test helpers: captured log lines, temporary directories, lab paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace qv::testing {

// Captures every log line while alive and restores standard error, the level
// and the line form after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text() const;
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

 private:
  struct State;
  State* state_;
};

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object and puts the old
// value back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::string& path);

// The lab cluster a cluster test runs against (lab/leases-cluster.sh exports
// both): its kubeconfig, and an empty namespace of the run's own. None when
// either is unset, and the test skips with kNoLabCluster.
struct LabCluster {
  std::string kubeconfig;
  std::string nameSpace;
};
std::optional<LabCluster> LabClusterFromEnv();
inline constexpr const char* kNoLabCluster = "no lab cluster (QVLAB_KUBECONFIG, QVLAB_LEASE_NS)";

// The source and build trees (tests find fixtures and the built programs there).
std::string SourceDir();
std::string BinaryDir();

}  // namespace qv::testing

#include <chrono>

namespace qv::testing {

struct ProgramResult {
  int status = -1;      // exit status, or 128+signal
  bool killed = false;  // stopped by us (stop text seen or time-out)
  bool timedOut = false;
  std::string out, err;
};

// Runs a program with its standard output and error collected. When `stopWhen`
// appears in either, or the time-out passes, the program is killed.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& stopWhen = "");

}  // namespace qv::testing
