// The monitor program as a whole: its exits and the frame of its start-up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <thread>

#include "common/hexec.h"
#include "common/io.h"
#include "container/runtime_helper.h"
#include "fake_cluster.h"
#include "servlet/http_client.h"
#include "testing/testing.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::RunProgram;

std::string Monitor() { return testing::BinaryDir() + "/qv-oci-mon"; }

TEST(Startup, HelpPrintsUsageAndExits1) {
  auto r = RunProgram({Monitor(), "-h"}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Usage: " + Monitor() + " [options]\n", 0), 0u) << r.out;
}

// Run as the container runtime helper, the monitor serves the run-time
// module's runtime to a caller that never loads the module itself: the CRI
// handler without a socket answers through it as it does in process.
TEST(Startup, RuntimeHelperServesTheModulesRuntime) {
  container::HandlerOptions o;
  o.runtimeHelper = container::RuntimeHelper{Monitor(), "", 10s};
  auto h = container::newRuntimeInHelper(container::TypeCri, o);
  ASSERT_FALSE(h.err) << h.err.message();
  EXPECT_EQ(h.value->GetType().String(), "cri");
  auto images = h.value->ListImages();
  EXPECT_EQ(images.err.message(), "CRI runtime not connected");
  BufferWriter out;
  EXPECT_EQ(h.value->RunOnce(out, nullptr).message(), "CRI runtime not connected");
  std::string maps = ReadWhole("/proc/self/maps").value;
  EXPECT_EQ(maps.find("qv-oci-mon-ctd"), std::string::npos);
  EXPECT_EQ(maps.find("libgrpc"), std::string::npos);
}

// Runs the monitor in a private mount namespace whose /var is a fresh tmpfs
// (the alerts file lives there), then prints the alerts file.
// `env` (NAME=value) is added to the program's environment.
testing::ProgramResult RunIsolated(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  for (const char* a : {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs none /var || exit 99; \"$0\" \"$@\"; rc=$?; "
                        "cat /var/cores/.alerts/alerts.log 2>/dev/null; exit $rc"}) {
    argv.emplace_back(a);
  }
  argv.push_back(Monitor());
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 30s);
}

TEST(Startup, MissingMountsOutsideKubernetesExit255) {
  struct stat st {};
  if (::stat("/etc/qvn", &st) == 0 && ::stat("/host_proc/1/ns", &st) == 0) GTEST_SKIP() << "mounts present here";
  auto r = RunIsolated({"--foo", "-userpwd=hunter2"});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("following dirs/files must be mounted into this container: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"alert_type\":109"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.err.find("MAIN exiting"), std::string::npos);
}

TEST(Startup, KubernetesWithoutAnApiServerEndsAtTheScheduler) {
  auto r = RunIsolated(
      {"-x", "kubernetes", "-r", "9002", "--endpoint", "0.0.0.0:9999", "--foo", "bar", "REGISTRY_PASS=secret"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Could not init scheduler 'kubernetes'"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"alert_type\":110"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("msg=\"Input arguments: " + Monitor() +
                       " -x kubernetes -r 9002 --endpoint 0.0.0.0:9999 --foo bar REGISTRY_PASS=******\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("msg=\"Updated arguments: " + Monitor() +
                       " -x kubernetes -r 9002 --foo bar REGISTRY_PASS=******\" install-opts=--upgrade"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
}

// A node of this host's name in a fake cluster, and a system bus that
// accepts connections and never speaks: start-up hangs on the service
// controller's connection, after the REST server started.
struct SilentHost {
  std::string name;
  fake::FakeCluster cluster;
  testing::TempDir dir;
  std::string busPath = dir.Join("bus");
  int bus = -1;

  SilentHost() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || std::string(host).rfind("localhost", 0) == 0) return;
    name = host;
    cluster->Create(fake::NodeObject(name, "192.0.2.1"));
    bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", busPath.c_str());
    if (::bind(bus, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(bus, 8) != 0) {
      ::close(bus);
      bus = -1;
    }
  }
  ~SilentHost() {
    if (bus >= 0) ::close(bus);
  }
  bool Listening() const { return bus >= 0; }
  std::vector<std::string> Env() const {
    return {"KUBECONFIG=" + cluster.kubeconfig, "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + busPath};
  }
};

// The REST server answers before the host is asked anything. Here the
// service controller's D-Bus connection hangs on a bus that accepts and never
// speaks; meanwhile "/health" says UNKNOWN and the service and image requests
// are not ready yet. Start-up then ends on the controller.
TEST(Startup, RESTAnswersBeforeTheHostProbes) {
  SilentHost host;
  if (host.name.empty()) GTEST_SKIP() << "no host name to find the node by";
  ASSERT_TRUE(host.Listening());

  int port = testing::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  testing::HttpReply health, service, images;
  std::thread client([&] {
    if (!testing::WaitListening(port, 30s)) return;
    health = testing::HttpDo("GET", base, "/health", 2000);
    service = testing::HttpDo("POST", base, "/service/status", 2000);
    images = testing::HttpDo("GET", base, "/images/json", 2000);
  });
  auto r = RunIsolated({"-x", "kubernetes", "--svcandler", "dbus", "--endpoint", "127.0.0.1:" + std::to_string(port)},
                       host.Env());
  client.join();

  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Could not init service controls"), std::string::npos) << r.err;
  EXPECT_EQ(health.code, 503) << health.error;
  EXPECT_EQ(health.body, "Node status UNKNOWN\n");
  EXPECT_EQ(service.code, 503) << service.error;
  EXPECT_EQ(service.body, "Service not ready");
  EXPECT_EQ(images.code, 503) << images.error;
  EXPECT_EQ(images.body, "Images not ready");
}

// The status listener answers with the REST server, before the host is asked
// anything: alive, not ready, and nothing that acts on the node.
TEST(Startup, StatusListenerAnswersTheProbesOnly) {
  SilentHost host;
  if (host.name.empty()) GTEST_SKIP() << "no host name to find the node by";
  ASSERT_TRUE(host.Listening());

  int port = testing::FreePort();
  int statusPort = testing::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(statusPort);
  testing::HttpReply livez, readyz, service, health;
  std::thread client([&] {
    if (!testing::WaitListening(statusPort, 30s)) return;
    livez = testing::HttpDo("GET", base, "/livez", 2000);
    readyz = testing::HttpDo("GET", base, "/readyz", 2000);
    service = testing::HttpDo("POST", base, "/service/stop", 2000);
    health = testing::HttpDo("GET", base, "/health", 2000);
  });
  auto r = RunIsolated({"-x", "kubernetes", "--svcandler", "dbus", "--endpoint", "127.0.0.1:" + std::to_string(port),
                        "--status-endpoint", "127.0.0.1:" + std::to_string(statusPort)},
                       host.Env());
  client.join();

  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(livez.code, 200) << livez.error;
  EXPECT_EQ(livez.body, "ok\n");
  EXPECT_EQ(readyz.code, 503) << readyz.error;
  EXPECT_EQ(readyz.body, "service state not checked yet\n");
  EXPECT_EQ(service.code, 404) << service.error;
  EXPECT_EQ(health.code, 404) << health.error;
}

TEST(Startup, LogFileTakesAllOutput) {
  testing::TempDir dir;
  std::string path = dir.Join("mon.log");
  auto r = RunProgram({Monitor(), "--log", path, "-h"}, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string text = testing::ReadFile(path);
  EXPECT_NE(text.find(std::string(78, '-') + "\n"), std::string::npos);
  EXPECT_NE(text.find("Started logging into " + path), std::string::npos);
  EXPECT_NE(text.find("Usage: "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qv
