// The REST endpoint's health answer under load. As a Google Benchmark it
// times one keep-alive health request over loopback; with "--serve PORT" it
// is the server that bench/rest_wrk.sh loads with wrk beside nginx.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/log.h"
#include "servlet/servlet.h"

namespace {

size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

std::unique_ptr<qv::servlet::OciRESTServlet> FinishedServer(int port, const std::string& healthURL) {
  auto srv = qv::servlet::NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), healthURL, "bench",
                                         qv::NewEnvironment())
                 .value;
  // Without a node-health URL the answer rests on an always-healthy callback.
  if (healthURL.empty()) srv->ResetExternalStatusCallback(nullptr);
  srv->Start();
  srv->SetStateInstallFinished();
  return srv;
}

void BM_HealthKeepAlive(benchmark::State& state) {
  qv::log::SetLevel(qv::log::Level::Warning);
  int port = 39000 + static_cast<int>(::getpid() % 1000);
  auto srv = FinishedServer(port, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  for (auto _ : state) {
    long code = 0;
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("request failed");
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) state.SkipWithError("not healthy");
  }
  curl_easy_cleanup(c);
}
BENCHMARK(BM_HealthKeepAlive)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
    qv::log::SetLevel(qv::log::Level::Warning);
    std::string healthURL = argc >= 5 && std::strcmp(argv[3], "--health-url") == 0 ? argv[4] : "";
    auto srv = FinishedServer(std::atoi(argv[2]), healthURL);
    for (;;) ::pause();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
