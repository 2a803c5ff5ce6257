// Shared controller parts, the default host runner and the selection.
#include "service/base.h"

#include <mutex>
#include <thread>

#include "common/gofmt.h"
#include "common/log.h"
#include "service/nsenter.h"
#include "service/sdbus.h"

namespace qv::service {
namespace {

std::mutex gHookMu;
ProtectRunFunc gProtectRun;
SleepFunc gSleep;
NowFunc gNow;
MonotonicNowFunc gMonoNow;

class DefaultHostRunner : public HostRunner {
 public:
  explicit DefaultHostRunner(std::string nsDir) : nsDir_(std::move(nsDir)) {}

  Error Run(Writer* w, const std::string& command, const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {"/usr/bin/nsenter", "--mount=" + JoinPath({nsDir_, "mnt"}),
                                     "--net=" + JoinPath({nsDir_, "net"}), "--", command};
    argv.insert(argv.end(), args.begin(), args.end());
    return ProtectRun([&] { return ExecAndWait(argv, w, w); });
  }

 private:
  std::string nsDir_;
};

// Go's Duration.Round(time.Second): halves away from zero.
std::chrono::seconds RoundSeconds(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  auto s = ns / 1000000000;
  auto rem = ns % 1000000000;
  if (rem >= 500000000) ++s;
  if (rem <= -500000000) --s;
  return seconds(s);
}

}  // namespace

const Error& ErrUnsupportedMethod() {
  static const Error e = Error::New("Unsupported method");
  return e;
}
const Error& ErrServiceNotRunning() {
  static const Error e = Error::New("Service not running");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("Timeout");
  return e;
}

void SetProtectRun(ProtectRunFunc hook) {
  std::lock_guard lock(gHookMu);
  gProtectRun = std::move(hook);
}

Error ProtectRun(const std::function<Error()>& run) {
  ProtectRunFunc hook;
  {
    std::lock_guard lock(gHookMu);
    hook = gProtectRun;
  }
  if (hook) return hook(run);
  return run ? run() : Error();
}

void SetSleepFuncForTest(SleepFunc f) {
  std::lock_guard lock(gHookMu);
  gSleep = std::move(f);
}
void SetNowFunc(NowFunc f) {
  std::lock_guard lock(gHookMu);
  gNow = std::move(f);
}
void SetMonotonicNowFunc(MonotonicNowFunc f) {
  std::lock_guard lock(gHookMu);
  gMonoNow = std::move(f);
}
void Sleep(std::chrono::nanoseconds d) {
  SleepFunc f;
  {
    std::lock_guard lock(gHookMu);
    f = gSleep;
  }
  if (f) return f(d);
  std::this_thread::sleep_for(d);
}
std::chrono::system_clock::time_point Now() {
  NowFunc f;
  {
    std::lock_guard lock(gHookMu);
    f = gNow;
  }
  return f ? f() : std::chrono::system_clock::now();
}
std::chrono::steady_clock::time_point MonotonicNow() {
  MonotonicNowFunc f;
  {
    std::lock_guard lock(gHookMu);
    f = gMonoNow;
  }
  return f ? f() : std::chrono::steady_clock::now();
}

void PlainWait(const std::string& svcName, std::chrono::nanoseconds period) {
  log::Infof("Waiting for {} ({})", svcName, FormatDuration(period));
  Sleep(period);
}

void BaseService::WaitBeforeStop(std::chrono::nanoseconds period) { PlainWait(svcName_, period); }

std::optional<std::chrono::nanoseconds> PeriodAfterActivation(const std::string& svcName,
                                                              std::chrono::nanoseconds period,
                                                              std::chrono::system_clock::time_point since) {
  return PeriodAfterElapsed(svcName, period, Now() - since);
}

std::optional<std::chrono::nanoseconds> PeriodAfterElapsed(const std::string& svcName, std::chrono::nanoseconds period,
                                                           std::chrono::nanoseconds elapsed) {
  elapsed = RoundSeconds(elapsed);
  if (elapsed > period) {
    log::Infof("Previous {} started {} ago", svcName, FormatDuration(elapsed));
    return std::nullopt;
  }
  if (elapsed > std::chrono::nanoseconds::zero() && elapsed < period) {
    log::Infof("Previous {} started {} ago, adjusting wait-period", svcName, FormatDuration(elapsed));
    return period - elapsed;
  }
  return period;
}

std::shared_ptr<HostRunner> NewDefaultHostRunner(const std::string& nsDir) {
  return std::make_shared<DefaultHostRunner>(nsDir);
}

std::shared_ptr<HostRunner> RunnerOrDefault(std::shared_ptr<HostRunner> runner) {
  if (runner) return runner;
  log::Infof("Generating default HostRunner via {}", kHostNsDir);
  return NewDefaultHostRunner(kHostNsDir);
}

Result<std::unique_ptr<Controller>> NewController(const std::string& service, const Type& forcedType,
                                                  std::shared_ptr<HostRunner> runner) {
  const bool forced = !forcedType.empty();
  if (forced) log::Infof("Forcing service controller to {}", forcedType);
  for (const char* kind : {kTypeDbus, kTypeDbusP}) {
    if (forced && forcedType != kind) continue;
    auto r = newDbusCtl(kind, service, std::chrono::nanoseconds::zero());
    if (!r.err) return {std::move(r.value), {}};
  }
  runner = RunnerOrDefault(std::move(runner));
  if (!forced || forcedType == kTypeNsSysd) {
    auto r = NewNsenterSystemdServiceCtl(service, runner);
    if (!r.err) return {std::move(r.value), {}};
  }
  if (!forced || forcedType == kTypeNsUps) {
    auto r = NewNsenterUpstartServiceCtl(service, runner);
    if (!r.err) return {std::move(r.value), {}};
  }
  log::Error("No suitable service controller for this platform and/or mounts configuration");
  static const Error noController = Error::New("Could not initialize service controller");
  return {nullptr, noController};
}

}  // namespace qv::service
