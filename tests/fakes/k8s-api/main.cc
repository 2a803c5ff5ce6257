// fake-k8s-api: the fake Kubernetes API server as a program, for the lab and
// demos. It makes a test authority in --dir when there is none, writes
// --dir/kubeconfig for its clients, loads an optional JSON seed and serves
// until it is stopped.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "fake_k8s_api.h"

namespace {

// Parses the command line, gets a set of test certificates, starts the server and then waits for a
// signal to stop. A directory that already holds ca.crt is used as it stands; otherwise
// MakeTestPKI fills it. The access log hook and the seed are applied to the running server, and
// the kubeconfig is written after them, so a rejected seed ends the program before that file is
// touched. Bad usage exits with 2, a failure in the later steps with 1.
void Usage() {
  std::cerr << "usage: fake-k8s-api --dir DIR [--port N] [--host ADDR] [--seed FILE.json] [--token TOKEN]"
               " [--client-cert] [--access-log FILE]\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, seed, token, accessLog, host = "127.0.0.1";
  int port = 6443;
  bool clientCert = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the value after an option by moving the loop's own index: with "--port 8080" at 1 and
    // 2 it returns argv[2], and the loop goes on at 3.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir") {
      dir = next();
    } else if (a == "--port") {
      // Text that is not a number becomes 0, which Options takes as any free port.
      port = std::atoi(next().c_str());
    } else if (a == "--host") {
      host = next();
    } else if (a == "--seed") {
      seed = next();
    } else if (a == "--token") {
      token = next();
    } else if (a == "--access-log") {
      accessLog = next();
    } else if (a == "--client-cert") {
      clientCert = true;
    } else {
      Usage();
      return 2;
    }
  }
  if (dir.empty()) {
    Usage();
    return 2;
  }
  ::mkdir(dir.c_str(), 0700);
  qv::fake::TestPKI pki;
  struct stat st;
  if (::stat((dir + "/ca.crt").c_str(), &st) == 0) {
    // Filled by position, so the order must follow the fields of TestPKI and the names those that
    // MakeTestPKI writes.
    pki = {dir,
           dir + "/ca.crt",
           dir + "/ca.key",
           dir + "/server.crt",
           dir + "/server.key",
           dir + "/client.crt",
           dir + "/client.key"};
  } else {
    auto r = qv::fake::MakeTestPKI(dir);
    if (!r.error.empty()) {
      std::cerr << "fake-k8s-api: " << r.error << "\n";
      return 1;
    }
    pki = r.pki;
  }
  qv::fake::K8sAPIServer::Options opts;
  opts.certFile = pki.serverCert;
  opts.keyFile = pki.serverKey;
  opts.token = token;
  opts.host = host;
  opts.port = port;
  if (clientCert) opts.clientCAFile = pki.caCert;
  std::string err;
  auto server = qv::fake::K8sAPIServer::Start(opts, &err);
  if (!server) {
    std::cerr << "fake-k8s-api: " << err << "\n";
    return 1;
  }
  // One line per request, "METHOD PATH QUERY", so that a run can show
  // which verbs its client used.
  std::ofstream access;
  std::mutex accessMu;
  if (!accessLog.empty()) {
    access.open(accessLog, std::ios::app);
    server->SetHook([&](const qv::fake::Request& r) {
      // Keeps lines whole should requests be handled on several threads; std::endl flushes, so a
      // line can be read while the server still runs.
      std::lock_guard lock(accessMu);
      access << r.method << " " << r.path << " " << r.query << std::endl;
    });
  }
  if (!seed.empty()) {
    std::ifstream in(seed);
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, bad JSON comes back as a discarded value. A file that cannot be
    // opened gives empty text and ends in the same message.
    auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
    std::string e = doc.is_discarded() ? "the seed is not JSON" : server->Seed(doc);
    if (!e.empty()) {
      std::cerr << "fake-k8s-api: " << seed << ": " << e << "\n";
      return 1;
    }
  }
  std::ofstream(dir + "/kubeconfig") << server->Kubeconfig(pki, clientCert);
  std::cout << "fake-k8s-api serving " << server->URL() << " kubeconfig " << dir << "/kubeconfig" << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  // The hook refers to access and accessMu, which are declared after server and so destroyed
  // before it.
  server->SetHook(nullptr);
  return 0;
}
