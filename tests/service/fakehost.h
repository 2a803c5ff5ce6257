// The namespace "host" of the controller and executor tests: a process in new
// mount, network and IPC namespaces (lab/nshost.sh) with fake systemctl,
// service, initctl, qvctl and runc inside, entered through /proc/PID/ns with
// the real nsenter. Also the private file system the monitor side of a test
// writes in ("/etc/init", "/etc/systemd/system", "/opt/qvn" on tmpfs).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/testing.h"

extern char** environ;

namespace qv::testing {

class FakeHost {
 public:
  // init: "systemd" or "upstart" (which fake init system answers).
  explicit FakeHost(const std::string& init = "systemd") {
    state_.Write("init", init + "\n");
    std::string script = SourceDir() + "/lab/nshost.sh";
    std::string fakes = SourceDir() + "/tests/fixtures/service/fakehost";
    const char* argv[] = {script.c_str(), fakes.c_str(), state_.path().c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawn(&pid_, script.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start nshost.sh");
    for (int i = 0; i < 400 && !std::filesystem::exists(state_.Join("ready")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!std::filesystem::exists(state_.Join("ready"))) throw std::runtime_error("nshost.sh did not come up");
  }
  ~FakeHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);  // the reaper may have been first
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  pid_t pid() const { return pid_; }
  std::string NsDir() const { return "/proc/" + std::to_string(pid_) + "/ns"; }
  // A state file of the fakes (seen inside as /run/fakehost/<rel>).
  void Set(const std::string& rel, const std::string& content) const { state_.Write(rel, content); }
  void Unset(const std::string& rel) const { std::filesystem::remove(state_.Join(rel)); }
  // Every call the fakes received, one line each.
  std::string Calls() const { return ReadFile(state_.Join("calls")); }
  void ClearCalls() const { Unset("calls"); }

 private:
  TempDir state_;
  pid_t pid_ = -1;
};

// Puts the calling thread (and the threads and children it makes later) in
// a private mount namespace where "/opt", "/etc/init" and
// "/etc/systemd/system" are empty tmpfs (the rest of /etc an overlay), so
// that what the controllers write in the monitor's own file system never
// reaches the machine. Idempotent.
inline void EnterPrivateRoot() {
  static bool entered = false;
  if (entered) return;
  auto must = [](int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string("private root: ") + what + ": " + strerror(errno));
  };
  must(::unshare(CLONE_NEWNS), "unshare");
  must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make private");
  must(::mount("qvtest", "/opt", "tmpfs", 0, "mode=0755"), "tmpfs /opt");
  std::filesystem::create_directories("/opt/.root/up");
  std::filesystem::create_directories("/opt/.root/work");
  must(::mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/opt/.root/up,workdir=/opt/.root/work"),
       "overlay /etc");
  std::filesystem::create_directories("/etc/init");
  must(::mount("qvtest", "/etc/init", "tmpfs", 0, "mode=0755"), "tmpfs /etc/init");
  must(::mount("qvtest", "/etc/systemd/system", "tmpfs", 0, "mode=0755"), "tmpfs /etc/systemd/system");
  std::filesystem::create_directories("/opt/qvn/oci");
  entered = true;
}

}  // namespace qv::testing
