// Shared test helpers.
#include "testing/testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace qv::testing {

// Gives the tests captured logs, temporary directories, changed environment variables and runs of
// outside programs. LogCapture replaces the process-wide log writer with one that appends to this
// State; the writer holds a bare pointer to it, so the destructor takes the writer out before it
// frees the State. RunProgram forks, gathers both output pipes until they close or time runs out,
// and then reaps the child.
struct LogCapture::State {
  mutable std::mutex mu;
  std::string text;
  log::Level level;
  log::Format format;
};

LogCapture::LogCapture() : state_(new State) {
  state_->level = log::GetLevel();
  state_->format = log::GetFormat();
  State* s = state_;
  log::SetWriter([s](std::string_view t) {
    std::lock_guard lock(s->mu);
    s->text.append(t);
  });
}

LogCapture::~LogCapture() {
  log::SetWriter({});
  log::SetLevel(state_->level);
  log::SetFormat(state_->format);
  delete state_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TempDir::TempDir() {
  // An array, not a pointer to the literal: mkdtemp writes the new name into it.
  char tmpl[] = "/tmp/qvtest.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the mode changes, even to a read-only one.
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SourceDir() { return QV_SOURCE_DIR; }
std::string BinaryDir() { return QV_BINARY_DIR; }

}  // namespace qv::testing

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

namespace qv::testing {

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& stopWhen) {
  ProgramResult r;
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(outp[1]);
  ::close(errp[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends the run; poll never gets a
    // negative time, which would mean no limit.
    if (left.count() <= 0) {
      r.timedOut = r.killed = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[k].fd, buf, sizeof(buf));
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
        continue;
      }
      (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
    // Searches all the text so far, so a stop text split over two reads is found. The loop goes on
    // after the kill to collect what the pipes still hold.
    if (!stopWhen.empty() && !r.killed &&
        (r.out.find(stopWhen) != std::string::npos || r.err.find(stopWhen) != std::string::npos)) {
      r.killed = true;
      ::kill(pid, SIGKILL);
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A normal exit keeps its status, 127 when exec failed; SIGKILL gives 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may change the string getenv points to; old_ stays empty when the
  // variable was unset, and the destructor then removes it.
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

std::optional<LabCluster> LabClusterFromEnv() {
  const char* kc = std::getenv("QVLAB_KUBECONFIG");
  const char* ns = std::getenv("QVLAB_LEASE_NS");
  if (!kc || !ns || !*kc || !*ns) return std::nullopt;
  return LabCluster{kc, ns};
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace qv::testing
