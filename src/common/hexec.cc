// The host executor and the process runner under it.
#include "common/hexec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/anonymize.h"
#include "common/fd.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/reaper.h"

namespace qv {

ChildSpawnAttr::ChildSpawnAttr() {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}
namespace {

constexpr char kNsenter[] = "/usr/bin/nsenter";

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// One output pipe and the writer its bytes go to.
struct Stream {
  UniqueFd read;
  Writer* w = nullptr;
  bool open = false;
};

enum class Pumped { kData, kAgain, kEnd };

// Copies one read's worth to the writer; a failed writer stops the copying
// but not the reading, so the process never blocks on a full pipe.
Pumped Pump(Stream& s, Error& werr) {
  char buf[16384];
  ssize_t n = ::read(s.read.get(), buf, sizeof buf);
  if (n > 0) {
    if (!werr) werr = s.w->Write(std::string_view(buf, static_cast<size_t>(n))).err;
    return Pumped::kData;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Pumped::kAgain;
  return Pumped::kEnd;
}

// A started child: its pid, and a pidfd where the kernel offers them (5.3
// on), through which a signal or a wait reaches this process or none.
struct Child {
  pid_t pid = -1;
  UniqueFd fd;
};

int WaitChild(const Child& c, siginfo_t* info, int options) {
  *info = {};
  if (c.fd.get() >= 0) return ::waitid(P_PIDFD, static_cast<id_t>(c.fd.get()), info, options);
  return ::waitid(P_PID, static_cast<id_t>(c.pid), info, options);
}

// The wait status (as waitpid gives it) of an ended child's siginfo.
int WaitStatusOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xFF) << 8;
    case CLD_KILLED: return info.si_status & 0x7F;
    case CLD_DUMPED: return (info.si_status & 0x7F) | 0x80;
    default: return info.si_status;
  }
}

void KillChild(const Child& c, bool isProtected) {
  if (c.fd.get() >= 0) {
    // A collected child gives ESRCH: nothing else is signalled.
    ::syscall(SYS_pidfd_send_signal, c.fd.get(), SIGKILL, nullptr, 0);
    return;
  }
  if (isProtected) {
    ::kill(c.pid, SIGKILL);  // no cycle runs before the run has collected it
    return;
  }
  // No pidfd, no protection: signal only while the child is ours and not
  // collected, holding the read side so that no cycle collects it meanwhile.
  const bool lock = !InProtectedRun();
  if (lock) DefaultReaper().RLock();
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) ::kill(c.pid, SIGKILL);
  if (lock) DefaultReaper().RUnlock();
}

std::string QuotedListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += Quote(v[i]);
  }
  return out + "]";
}

class HostExecImpl : public HostExec {
 public:
  HostExecImpl(std::vector<std::string> nsenter, EnvironmentPtr base)
      : nsenter_(std::move(nsenter)), base_(base ? std::move(base) : NewEnvironment()) {}

  std::unique_ptr<HostExec> Clone() const override { return std::make_unique<HostExecImpl>(*this); }

  Error Run(Writer* w, const std::string& command, const std::vector<std::string>& args) override {
    return run(nullptr, w, w, command, args);
  }
  Error RunSeparate(Writer* out, Writer* errs, const std::string& command,
                    const std::vector<std::string>& args) override {
    return run(nullptr, out, errs, command, args);
  }
  Error RunWithContext(std::stop_token ctx, Writer* w, const std::string& command,
                       const std::vector<std::string>& args) override {
    return run(&ctx, w, w, command, args);
  }
  HostExec& SetEnv(std::vector<std::string> env) override {
    env_ = std::move(env);
    return *this;
  }
  HostExec& SetQuiet() override {
    isLogged_ = false;
    return *this;
  }

 private:
  Error run(std::stop_token* ctx, Writer* out, Writer* errs, const std::string& command,
            const std::vector<std::string>& args) {
    std::vector<std::string> argv = nsenter_;
    argv.push_back(command);
    argv.insert(argv.end(), args.begin(), args.end());
    if (isLogged_) {
      std::vector<std::string> cmdline{command};
      cmdline.insert(cmdline.end(), args.begin(), args.end());
      log::Info("> run-host: " + MaskCommandLine(cmdline));
    }
    if (log::IsLevelEnabled(log::Level::Trace)) {
      log::Trace("(trace)> run-host: [" + MaskCommandLine(argv) + "]");
      if (!env_.empty()) {
        std::vector<std::string> masked;
        masked.reserve(env_.size());
        for (const auto& e : env_) masked.push_back(MaskEnvEntry(e));
        // Quoting turns line breaks into text, which the anonymizer then masks through.
        log::Trace("(trace)> ENV: " + SharedAnon().Replace(QuotedListText(masked)));
      }
    }
    std::stop_token token = ctx ? *ctx : std::stop_token();
    const std::vector<std::string> env = env_.empty() ? base_->List() : env_;
    return DefaultReaper().RunProtectedWithContext(token, [&] { return ExecAndWait(argv, out, errs, env, token); });
  }

  std::vector<std::string> nsenter_;
  bool isLogged_ = true;
  EnvironmentPtr base_;           // read at each run: what is learnt later is passed on
  std::vector<std::string> env_;  // set: replaces base_
};

}  // namespace

Result<std::unique_ptr<HostExec>> NewHostExec(const std::string& nsDir, EnvironmentPtr env) {
  std::vector<std::string> prefix = {
      kNsenter,
      "--mount=" + JoinPath({nsDir, "mnt"}),
      "--net=" + JoinPath({nsDir, "net"}),
      "--ipc=" + JoinPath({nsDir, "ipc"}),
      "--",
  };
  return {std::make_unique<HostExecImpl>(std::move(prefix), std::move(env)), {}};
}

Error ExecAndWait(const std::vector<std::string>& argv, Writer* out, Writer* errs, const std::vector<std::string>& env,
                  std::stop_token ctx) {
  if (argv.empty()) return Error::New("exec: no command");
  if (ctx.stop_requested()) return ErrCanceled();
  // In JSON the monitor's output holds only log objects: what the child
  // would write there directly is relayed line by line instead.
  std::optional<log::RelayWriter> relay;
  if (log::IsJSON() && (!out || !errs)) {
    relay.emplace("command", 2);
    if (!out) out = &*relay;
    if (!errs) errs = &*relay;
  }

  // One pipe per distinct writer; one writer for both streams shares a pipe
  // so that the order of what was written survives.
  Stream sOut, sErr;
  int outW = -1, errW = -1;
  UniqueFd outWrite, errWrite;
  auto makePipe = [](Stream& s, Writer* w, UniqueFd& writeEnd) -> Error {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    s.read.reset(fds[0]);
    writeEnd.reset(fds[1]);
    s.w = w;
    s.open = true;
    return {};
  };
  if (out) {
    if (Error e = makePipe(sOut, out, outWrite)) return e;
    outW = outWrite.get();
  }
  if (errs) {
    if (errs == out) {
      errW = outW;
    } else {
      if (Error e = makePipe(sErr, errs, errWrite)) return e;
      errW = errWrite.get();
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outW >= 0) posix_spawn_file_actions_adddup2(&fa, outW, 1);
  if (errW >= 0) posix_spawn_file_actions_adddup2(&fa, errW, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  const ChildSpawnAttr attr;

  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);
  Child child;
  int rc = 0;
  auto spawn = [&]() -> Error {
    rc = ::posix_spawn(&child.pid, argv[0].c_str(), &fa, attr.get(), cargv.data(), cenv.data());
    if (rc == 0) child.fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    return {};
  };
  // Outside a protected run the reaper may collect the child at any time and
  // the system then reuse its pid: the pidfd is taken while no cycle can run,
  // so that it names this child and no other.
  const bool isProtected = InProtectedRun();
  Error spawnErr = isProtected ? spawn() : DefaultReaper().RunProtectedWithContext(ctx, spawn);
  posix_spawn_file_actions_destroy(&fa);
  outWrite.reset();
  errWrite.reset();
  if (spawnErr) return spawnErr;
  if (rc != 0) return ErrnoError("fork/exec " + argv[0], rc);

  // Cancellation: the callback kills the child and wakes the copy loop. It
  // never signals another process: through the pidfd, or, inside a protected
  // run, by the pid of a child that cannot have been collected yet.
  UniqueFd wake(ctx.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (wake.get() >= 0) {
    int wfd = wake.get();
    onStop.emplace(ctx, std::function<void()>([&child, isProtected, wfd] {
                     KillChild(child, isProtected);
                     uint64_t one = 1;
                     [[maybe_unused]] ssize_t n = ::write(wfd, &one, sizeof one);
                   }));
  }

  Error werr;
  bool cancelled = false;
  for (;;) {
    pollfd p[3];
    Stream* who[3];
    nfds_t n = 0;
    for (Stream* s : {&sOut, &sErr}) {
      if (!s->open) continue;
      p[n] = {s->read.get(), POLLIN, 0};
      who[n++] = s;
    }
    if (n == 0) break;
    nfds_t streams = n;
    if (wake.get() >= 0) p[n++] = {wake.get(), POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake.get() >= 0 && p[streams].revents) {
      cancelled = true;
      break;
    }
    for (nfds_t i = 0; i < streams; ++i) {
      if (p[i].revents && Pump(*who[i], werr) == Pumped::kEnd) who[i]->open = false;
    }
  }

  siginfo_t info;
  while (WaitChild(child, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  onStop.reset();
  if (cancelled) {
    // What the killed process wrote is still delivered; a grandchild that
    // keeps a pipe open must not hold the caller.
    for (Stream* s : {&sOut, &sErr}) {
      if (!s->open) continue;
      ::fcntl(s->read.get(), F_SETFL, O_NONBLOCK);
      while (Pump(*s, werr) == Pumped::kData) {
      }
    }
  }
  // Outside a protected run the reaper may have collected the child: its
  // status is then lost ("no child processes").
  int got;
  while ((got = WaitChild(child, &info, WEXITED)) != 0 && errno == EINTR) {
  }
  if (got != 0) return ErrnoError("wait", errno);
  const int status = WaitStatusOf(info);
  if (status != 0) {
    // Callers tell a command that ran and failed from one that did not run
    // (or was killed) by the status, not by the text.
    if (WIFEXITED(status)) return Error::FromExitStatus(WaitStatusText(status), WEXITSTATUS(status));
    return Error::New(WaitStatusText(status));
  }
  return werr;
}

WriteResult BufferWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return {data.size(), {}};
}

std::string BufferWriter::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> ProxyEnv(const std::vector<std::string>& env, const std::string& proxy) {
  std::vector<std::string> out = env;
  out.push_back("http_proxy=" + proxy);
  out.push_back("https_proxy=" + proxy);
  return out;
}

void SetHostProxyFromEnv(HostExec& exec, const Environment& env) {
  const std::string proxy = env.Get("QV_HTTP_PROXY");
  if (proxy.empty()) return;
  log::Infof("Detected QV_HTTP_PROXY={}, setting as HTTP/HTTPS proxy", MaskProxyURL(proxy));
  exec.SetEnv(ProxyEnv(env.List(), proxy));
}

TimedRun RunUntilTimeout(std::chrono::nanoseconds limit, const std::function<Error(std::stop_token)>& run) {
  std::stop_source cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, fired = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      fired = true;
      lock.unlock();
      cancel.request_stop();
    }
  });
  Error err = run(cancel.get_token());
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  timer.join();
  return {err, fired};
}

TimedRun RunWithTimeout(HostRunner& runner, std::chrono::nanoseconds limit, Writer* w, const std::string& cmd,
                        const std::vector<std::string>& args) {
  if (!runner.Stoppable()) return {runner.Run(w, cmd, args), false};
  return RunUntilTimeout(limit, [&](std::stop_token ctx) { return runner.RunWithContext(ctx, w, cmd, args); });
}

}  // namespace qv
