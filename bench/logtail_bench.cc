// qv-log-tail against journalctl on one journal of 1 000 000 entries, both
// writing to /dev/null: wall time and peak resident memory, for the whole
// journal and for one unit. The journal is made once by systemd-journal-remote
// and kept (QV_BENCH_JOURNAL, default /var/tmp/qv-bench-journal-1m).
//
// qv-log-tail only ends by itself after a one-second deadline, so it runs with
// -follow; its work is over when its written byte count (/proc/PID/io wchar)
// stops growing, and the time of the last growth is its time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1000000;
const char* kUnit = "quvenor.service";

std::string JournalDir() {
  const char* d = std::getenv("QV_BENCH_JOURNAL");
  return d ? d : "/var/tmp/qv-bench-journal-1m";
}

std::string ToolPath() {
  if (const char* t = std::getenv("QV_LOG_TAIL")) return t;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::string dir = self.substr(0, self.rfind('/'));  // <build>/bench
  return dir.substr(0, dir.rfind('/')) + "/qv-log-tail";
}

// Makes the journal once: four units in turn, seven processes.
bool EnsureJournal() {
  std::string dir = JournalDir();
  std::string done = dir + "/.complete";
  if (::access(done.c_str(), F_OK) == 0) return true;
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "' && /lib/systemd/systemd-journal-remote -o '" + dir +
                    "/system.journal' - 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (p == nullptr) return false;
  const char* units[] = {"quvenor.service", "init.scope", "other.service", "quvenor-output.service"};
  const unsigned long long base = 1767225600000000ULL;
  std::string chunk;
  for (int i = 0; i < kEntries; i++) {
    char entry[512];
    int n =
        std::snprintf(entry, sizeof entry,
                      "__REALTIME_TIMESTAMP=%llu\n__MONOTONIC_TIMESTAMP=%d\n_BOOT_ID=4c6f6754a1c94e5e9d1c0a33b0d31e01\n"
                      "_SYSTEMD_UNIT=%s\n_PID=%d\n_HOSTNAME=node-a\nSYSLOG_IDENTIFIER=storaged\nPRIORITY=6\n"
                      "MESSAGE=benchmark entry number %d with a typical amount of text\n\n",
                      base + static_cast<unsigned long long>(i) * 1000, 1000000 + i, units[i % 4], 4000 + i % 7, i);
    chunk.append(entry, static_cast<size_t>(n));
    if (chunk.size() > (1 << 20)) {
      std::fwrite(chunk.data(), 1, chunk.size(), p);
      chunk.clear();
    }
  }
  std::fwrite(chunk.data(), 1, chunk.size(), p);
  if (::pclose(p) != 0) return false;
  std::ofstream(done) << "ok\n";
  return true;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("TZ", "UTC", 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

long ProcValue(pid_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

struct Sample {
  double seconds = 0;
  long peak_kb = 0;
  double cpu = 0;  // user and system seconds: a steadier figure on a busy machine
};

double CpuSeconds(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// journalctl runs to its end.
Sample RunJournalctl(bool unit) {
  std::vector<std::string> argv = {"journalctl", "-D", JournalDir(), "-o", "short", "--no-pager"};
  if (unit) argv.push_back(std::string("_SYSTEMD_UNIT=") + kUnit);
  auto start = Clock::now();
  pid_t pid = Spawn(argv);
  int st = 0;
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  return Sample{std::chrono::duration<double>(Clock::now() - start).count(), ru.ru_maxrss, CpuSeconds(ru)};
}

// qv-log-tail follows from the oldest entry; done when its output stops growing.
Sample RunLogTail(bool unit) {
  std::vector<std::string> argv = {ToolPath(), "-follow", "-n", "0", "-path", JournalDir()};
  if (unit) argv.insert(argv.end(), {"-u", kUnit});
  auto start = Clock::now();
  pid_t pid = Spawn(argv);
  long last = -1;
  auto last_change = start;
  long peak = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    long w = ProcValue(pid, "io", "wchar: ");
    auto now = Clock::now();
    if (w != last) {
      last = w;
      last_change = now;
    } else if (w > 0 && now - last_change > std::chrono::milliseconds(1500)) {
      break;
    }
  }
  peak = ProcValue(pid, "status", "VmHWM:");  // the high-water mark of the whole run
  ::kill(pid, SIGKILL);
  int st = 0;
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  return Sample{std::chrono::duration<double>(last_change - start).count(), peak, CpuSeconds(ru)};
}

void Report(benchmark::State& state, Sample (*run)(bool), bool unit) {
  if (!EnsureJournal()) {
    state.SkipWithError("could not make the journal with systemd-journal-remote");
    return;
  }
  long peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    Sample s = run(unit);
    state.SetIterationTime(s.seconds);
    if (s.peak_kb > peak) peak = s.peak_kb;
    cpu += s.cpu;
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024.0;
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_JournalctlShort(benchmark::State& state) { Report(state, RunJournalctl, false); }
void BM_LogTailDefault(benchmark::State& state) { Report(state, RunLogTail, false); }
void BM_JournalctlShortOneUnit(benchmark::State& state) { Report(state, RunJournalctl, true); }
void BM_LogTailDefaultOneUnit(benchmark::State& state) { Report(state, RunLogTail, true); }

BENCHMARK(BM_JournalctlShort)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogTailDefault)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalctlShortOneUnit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogTailDefaultOneUnit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
