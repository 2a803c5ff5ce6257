// Shared controller parts and the default host runner.
#include "service/base.h"

#include <thread>

#include "common/gofmt.h"
#include "common/log.h"

namespace qv::service {
namespace {

// Runs commands in the host's namespaces and works out how long a caller must wait before it stops
// a service. The default runner wraps a command in nsenter and passes the run through an optional
// protect hook. The wait rule takes the time a service has been active, rounds it to seconds and
// returns what is left of the period, or nothing. Time and sleep go through Clock, whose members
// can replace the real ones.
class DefaultHostRunner : public HostRunner {
 public:
  DefaultHostRunner(std::string nsDir, ProtectRunFunc protect)
      : nsDir_(std::move(nsDir)), protect_(std::move(protect)) {}

  Error Run(Writer* w, const std::string& command, const std::vector<std::string>& args) override {
    // The "--" ends nsenter's own options, so flags in `args` reach the command. No shell is
    // involved: each argument stays one word.
    std::vector<std::string> argv = {"/usr/bin/nsenter", "--mount=" + JoinPath({nsDir_, "mnt"}),
                                     "--net=" + JoinPath({nsDir_, "net"}), "--", command};
    argv.insert(argv.end(), args.begin(), args.end());
    // The lambda refers to the local argv and to `w`, so protect_ has to call it before it
    // returns.
    auto run = [&] { return ExecAndWait(argv, w, w); };
    return protect_ ? protect_(run) : run();
  }

 private:
  std::string nsDir_;
  ProtectRunFunc protect_;
};

// Go's Duration.Round(time.Second): halves away from zero.
std::chrono::seconds RoundSeconds(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  auto s = ns / 1000000000;
  auto rem = ns % 1000000000;
  // The remainder carries the sign of `d`, hence the two tests: 1.5 s becomes 2 s and -1.5 s
  // becomes -2 s.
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

void Clock::Sleep(std::chrono::nanoseconds d) const {
  if (sleep) return sleep(d);
  std::this_thread::sleep_for(d);
}
std::chrono::system_clock::time_point Clock::Now() const { return now ? now() : std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point Clock::MonotonicNow() const {
  return monotonicNow ? monotonicNow() : std::chrono::steady_clock::now();
}

void PlainWait(const std::string& svcName, std::chrono::nanoseconds period, const Clock& clock) {
  log::Infof("Waiting for {} ({})", svcName, FormatDuration(period));
  // The time itself is the rule (no stop within the period of a start): no
  // event stands for it.
  clock.Sleep(period);
}

void BaseService::WaitBeforeStop(std::chrono::nanoseconds period) { PlainWait(svcName_, period, clock_); }

std::optional<std::chrono::nanoseconds> PeriodAfterActivation(const std::string& svcName,
                                                              std::chrono::nanoseconds period,
                                                              std::chrono::system_clock::time_point since,
                                                              const Clock& clock) {
  // This is wall-clock time, so a clock set back after the start can make the difference negative;
  // the full period then applies.
  return PeriodAfterElapsed(svcName, period, clock.Now() - since);
}

std::optional<std::chrono::nanoseconds> PeriodAfterElapsed(const std::string& svcName, std::chrono::nanoseconds period,
                                                           std::chrono::nanoseconds elapsed) {
  // Rounding comes before the comparisons: with a period of 60 s, 12.6 s count as 13 s and 47 s
  // are left.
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

std::shared_ptr<HostRunner> NewDefaultHostRunner(const std::string& nsDir, ProtectRunFunc protect) {
  return std::make_shared<DefaultHostRunner>(nsDir, std::move(protect));
}

std::shared_ptr<HostRunner> RunnerOrDefault(std::shared_ptr<HostRunner> runner, ProtectRunFunc protect) {
  // A runner that is passed in is used as it is; `protect` then has no effect.
  if (runner) return runner;
  log::Infof("Generating default HostRunner via {}", kHostNsDir);
  return NewDefaultHostRunner(kHostNsDir, std::move(protect));
}

}  // namespace qv::service
