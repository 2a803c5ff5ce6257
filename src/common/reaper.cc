// The zombie reaper's loop and cycles.
#include "common/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/fd.h"
#include "common/log.h"

namespace qv {
namespace {

// SIGCHLD arrives on a self-pipe: the handler writes one byte, the loop
// drains whatever piled up, so signals during a cycle collapse into one
// wake-up, and the next cycle collects every child that has ended by then.
std::atomic<int> gSigchldWriteFd{-1};

// Read sides of the process-wide reaper's lock held by this task.
thread_local int tReadHeld = 0;

void OnSigchld(int) {
  int saved = errno;
  int fd = gSigchldWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);  // full pipe: a wake-up is pending anyway
  }
  errno = saved;
}

// Writers first: a waiting cycle holds back new protected runs, so a steady
// stream of runs cannot keep zombies from being collected. A read wait can be
// given up through a stop token, which is how a timed run keeps its deadline
// while a cycle waits behind a long protected run.
class WriterFirstLock {
 public:
  // False when `ctx` was stopped before the read side was free.
  bool RLock(std::stop_token ctx = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx, [this] { return !writer_ && writersWaiting_ == 0; })) return false;
    ++readers_;
    ++tReadHeld;
    return true;
  }
  void RUnlock() {
    std::lock_guard lock(mu_);
    --tReadHeld;
    if (--readers_ == 0) cv_.notify_all();
  }
  bool WriterWaiting() {
    std::lock_guard lock(mu_);
    return writersWaiting_ > 0;
  }
  void Lock() {
    std::unique_lock lock(mu_);
    ++writersWaiting_;
    cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  void Unlock() {
    std::lock_guard lock(mu_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

class ZombieReaper : public ReaperAPI {
 public:
  ~ZombieReaper() override { Shutdown(); }

  bool IsActive() const override { return isRunning_.load(); }
  void RLock() override { lock_.RLock(); }
  void RUnlock() override { lock_.RUnlock(); }

  Error RunProtected(const std::function<Error()>& run) override { return RunProtectedWithContext({}, run); }

  Error RunProtectedWithContext(std::stop_token ctx, const std::function<Error()>& run) override {
    if (!run) return {};
    if (!lock_.RLock(ctx)) return ErrCanceled();
    struct Release {
      WriterFirstLock& l;
      ~Release() { l.RUnlock(); }
    } release{lock_};
    return run();
  }

  void Start() override {
    std::lock_guard guard(startMu_);
    StopLoop();
    if (sigRead_ < 0) Subscribe();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::WithError(ErrnoError("pipe", errno)).Error("REAPER: Could not start");
      return;
    }
    doneRead_.reset(fds[0]);
    doneWrite_.reset(fds[1]);
    loop_ = std::thread([this] { Loop(); });
  }

  void Shutdown() override {
    std::lock_guard guard(startMu_);
    StopLoop();
  }

  void LockForTest() { lock_.Lock(); }
  void UnlockForTest() { lock_.Unlock(); }
  bool CycleWaitingForTest() { return lock_.WriterWaiting(); }

 private:
  void Subscribe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    sigRead_ = fds[0];
    gSigchldWriteFd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &sa, nullptr);
  }

  // Hands the running loop a stop request and waits until it has ended.
  void StopLoop() {
    if (!loop_.joinable()) return;
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(doneWrite_.get(), &b, 1);
    loop_.join();
    doneRead_.reset();
    doneWrite_.reset();
  }

  void Loop() {
    log::Info("REAPER: Starting ...");
    isRunning_ = true;
    for (;;) {
      pollfd p[2] = {{sigRead_, POLLIN, 0}, {doneRead_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::WithError(ErrnoError("poll", errno)).Error("REAPER: Got unexpected error");
        continue;
      }
      if (p[1].revents) break;
      if (p[0].revents) {
        char buf[256];
        while (::read(sigRead_, buf, sizeof buf) > 0) {
        }
        Cycle();
      }
    }
    log::Info("REAPER: Exiting ...");
    isRunning_ = false;
  }

  void Cycle() {
    lock_.Lock();
    for (;;) {
      int status = 0;
      pid_t pid = ::wait4(-1, &status, WNOHANG, nullptr);
      if (pid < 0) {
        int e = errno;
        if (e == ECHILD) {
          log::Debug("> REAPER: All children reaped");
          break;
        }
        if (e == EINTR) {
          log::Warn("REAPER: Got EINTR on wait4() -- repeating reap-cycle");
          continue;
        }
        log::WithError(ErrnoError("wait4", e)).Error("REAPER: Got unexpected error");
        break;
      }
      if (pid < 1) {
        log::With("stat", status).Debugf("> REAPER: Missed reap {}", pid);
        break;
      }
      int low = status & 0x7F;
      int rc = low == 0 ? (status >> 8) & 0xFF : -1;
      std::string sig = (low != 0 && low != 0x7F) ? SignalName(low) : "none";
      log::With("stat", status).With("rc", rc).With("sig", sig).Infof("REAPER: Reaped pid {}", pid);
    }
    lock_.Unlock();
  }

  WriterFirstLock lock_;
  std::atomic<bool> isRunning_{false};
  std::mutex startMu_;
  std::thread loop_;
  int sigRead_ = -1;
  UniqueFd doneRead_;
  UniqueFd doneWrite_;
};

}  // namespace

namespace {
ZombieReaper& TheReaper() {
  // Never destroyed: the loop may still run while the process exits.
  static ZombieReaper* reaper = new ZombieReaper();
  return *reaper;
}
}  // namespace

ReaperAPI& DefaultReaper() { return TheReaper(); }

bool InProtectedRun() { return tReadHeld > 0; }

void LockDefaultReaperForTest() { TheReaper().LockForTest(); }
void UnlockDefaultReaperForTest() { TheReaper().UnlockForTest(); }
bool DefaultReaperCycleWaitingForTest() { return TheReaper().CycleWaitingForTest(); }

}  // namespace qv
