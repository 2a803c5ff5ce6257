// Real journal files for the tests: entries written in the journal's export
// form and turned into journal files by systemd-journal-remote (which appends
// when the file exists), and a program run in the background whose output
// lines are watched while the journal changes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::testing::journal {

inline constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";
inline constexpr const char* kBootID = "4c6f6754a1c94e5e9d1c0a33b0d31e01";

inline bool HaveJournalRemote() { return ::access(kJournalRemote, X_OK) == 0; }

struct ExportEntry {
  uint64_t realtime = 0;  // microseconds since the epoch
  std::vector<std::pair<std::string, std::string>> fields;
};

// The export form of the entries (single-line values only).
inline std::string ExportText(const std::vector<ExportEntry>& entries) {
  std::string out;
  static uint64_t monotonic = 1000000;
  for (const auto& e : entries) {
    out += "__REALTIME_TIMESTAMP=" + std::to_string(e.realtime) + "\n";
    out += "__MONOTONIC_TIMESTAMP=" + std::to_string(monotonic++) + "\n";
    out += std::string("_BOOT_ID=") + kBootID + "\n";
    for (const auto& [k, v] : e.fields) out += k + "=" + v + "\n";
    out += "\n";
  }
  return out;
}

// A syslog-like entry of a unit's process.
inline ExportEntry UnitEntry(uint64_t realtime, const std::string& unit, int pid, const std::string& message,
                             const std::string& host = "node-a", const std::string& ident = "storaged") {
  return ExportEntry{realtime,
                     {{"_SYSTEMD_UNIT", unit},
                      {"_PID", std::to_string(pid)},
                      {"_HOSTNAME", host},
                      {"SYSLOG_IDENTIFIER", ident},
                      {"PRIORITY", "6"},
                      {"MESSAGE", message}}};
}

// Writes (appends) the entries to the journal file `file` (a name ending in
// ".journal"); false when systemd-journal-remote fails.
inline bool AppendJournal(const std::string& file, const std::string& export_text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  std::string cmd = std::string(kJournalRemote) + " -o '" + file + "' - 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (p == nullptr) return false;
  std::fwrite(export_text.data(), 1, export_text.size(), p);
  return ::pclose(p) == 0;
}
inline bool AppendJournal(const std::string& file, const std::vector<ExportEntry>& entries) {
  return AppendJournal(file, ExportText(entries));
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A program running in the background with its standard output collected
// line by line (standard error collected apart).
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int outp[2], errp[2];
    if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(outp[1], 1);
      ::dup2(errp[1], 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> cargv;
      for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(outp[1]);
    ::close(errp[1]);
    reader_ = std::thread([this, o = outp[0], e = errp[0]] { Pump(o, e); });
  }
  ~Background() { Stop(); }

  // Waits until `pred(lines)` holds or the time-out passes.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(lines_) || done_; }) && pred(lines_);
  }
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout) {
    return WaitFor([n](const std::vector<std::string>& l) { return l.size() >= n; }, timeout);
  }
  // Waits until standard error holds `text`.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || done_; }) &&
           err_.find(text) != std::string::npos;
  }
  // Waits for the program to end by itself; its exit status, or -1.
  int Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return -1;
    lock.unlock();
    return Reap();
  }
  // Kills the program and returns its status.
  int Stop() {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, SIGKILL);
    return Reap();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  int Reap() {
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0 && status_ < 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

  void Pump(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    std::string partial;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int k = 0; k < 2; k++) {
        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
        char buf[8192];
        ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[k].fd);
          fds[k].fd = -1;
          open--;
          continue;
        }
        std::lock_guard lock(mu_);
        if (k == 1) {
          err_.append(buf, static_cast<size_t>(n));
          cv_.notify_all();
          continue;
        }
        partial.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = partial.find('\n')) != std::string::npos) {
          lines_.push_back(partial.substr(0, pos));
          partial.erase(0, pos + 1);
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    done_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string err_;
  bool done_ = false;
};

}  // namespace qv::testing::journal
