// Pull of a multi-layer image (5 layers, 50 MB in all) from the lab registry
// through the containerd handler, against `ctr images pull` of the same image
// from the same registry into the same containerd. Goal: the handler takes at
// most 1.2 times ctr's wall time. Needs root and lab/containerd.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/io.h"
#include "common/log.h"
#include "container/ctd/containerd.h"

namespace {

const std::string kSock = "/tmp/qvlab/ctd/containerd.sock";
const std::string kImage = "127.0.0.1:5000/qvlab/bench:5x50";
const std::string kCtr = "ctr -a " + kSock + " -n k8s.io ";

std::string SourceDir() {
  if (const char* d = std::getenv("QV_SOURCE_DIR")) return d;
#ifdef QV_SOURCE_DIR
  return QV_SOURCE_DIR;
#else
  return ".";  // run from the source tree
#endif
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool LabReady() {
  static int ok = -1;
  if (ok < 0) {
    const std::string lab = SourceDir() + "/lab/containerd.sh";
    ok = geteuid() == 0 && run(lab + " up >/dev/null 2>&1") &&
         (run("curl -sf -o /dev/null -H 'Accept: application/vnd.oci.image.manifest.v1+json' "
              "http://127.0.0.1:5000/v2/qvlab/bench/manifests/5x50") ||
          run(lab + " image " + kImage + " 5 50 >/dev/null 2>&1"));
  }
  return ok == 1;
}

// Removes the image (and the digest-named record the CRI plugin adds for
// it) and lets containerd collect its content and snapshots, so that every
// pull fetches and unpacks everything.
void forget() {
  run("d=$(" + kCtr + "images ls | awk '$1==\"" + kImage + "\"{print $3}'); [ -z \"$d\" ] || " + kCtr +
      "images ls | awk -v d=$d '$3==d{print $1}' | xargs -r " + kCtr + "images rm >/dev/null 2>&1");
  run("id=$(" + kCtr + "leases create | cut -f1) && " + kCtr + "leases delete --sync $id >/dev/null 2>&1");
}

class nullWriter : public qv::Writer {
 public:
  qv::WriteResult Write(std::string_view d) override { return {d.size(), {}}; }
};

void BM_HandlerPull(benchmark::State& state) {
  if (!LabReady()) {
    state.SkipWithError("lab containerd not available (needs root)");
    return;
  }
  qv::log::SetLevel(qv::log::Level::Warning);
  nullWriter progress;
  auto h = qv::container::NewContainerdInstallerAt(kSock, {qv::container::WithPullProgress(&progress)});
  if (h.err) {
    state.SkipWithError(h.err.message().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    forget();
    state.ResumeTiming();
    auto d = h.value->PullImage(kImage, "", "");
    if (d.err) state.SkipWithError(d.err.message().c_str());
  }
}

void BM_CtrPull(benchmark::State& state) {
  if (!LabReady()) {
    state.SkipWithError("lab containerd not available (needs root)");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    forget();
    state.ResumeTiming();
    if (std::system((kCtr + "images pull --plain-http " + kImage + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError("ctr images pull failed");
    }
  }
}

BENCHMARK(BM_HandlerPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CtrPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
