// The REST server with its real peers: the storage-service controller driving
// a namespace host's systemctl and qvctl through nsenter (lab/nshost.sh), the
// Docker handler against the lab's dockerd and registry, and the default
// status callback against a node-health URL that never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/hexec.h"
#include "container/docker.h"
#include "servlet/http_client.h"
#include "servlet/servlet.h"
#include "testing/testing.h"

// Exercises the servlet end to end, with a service controller acting on a spawned namespace host
// and an image handler acting on the lab's Docker daemon. SlowHost spawns the host and holds its
// state directory, through which the tests plant answers and read back the calls. ServiceRig puts
// a controller and a servlet on top of it, and Images does the same for the daemon and registry.
// Both start serving before the controller or handler is set, so that the "not ready" answers can
// be checked first. Tests that need root skip themselves without it.
extern char** environ;

namespace qv::servlet {
namespace {

using testing::FreePort;
using testing::HttpDo;
using testing::HttpReply;

constexpr char kServer[] = "Quvenor/OCI-monitor v2.5.0";

// A namespace host whose systemctl is the project's fake, made slow on demand:
// with /run/fakehost/delay holding seconds, "start" and "stop" take that long.
class SlowHost {
 public:
  // Without root nothing is spawned: pid_ stays -1 and Up() answers false. The state files are
  // written before the script starts, so the host finds them from its first command on.
  SlowHost() {
    if (::geteuid() != 0) return;
    std::string orig = testing::SourceDir() + "/tests/fixtures/service/fakehost";
    for (const char* f : {"service", "initctl", "qvctl", "runc"}) {
      fakes_.Write(f, testing::ReadFile(orig + "/" + f), 0755);
    }
    // The wrapper notes "begin ..." for start and stop, sleeps if a delay is set, then hands over
    // to the project's fake. Without the delay file cat fails and the sleep is skipped. Because of
    // exec, the fake's exit status is the one the caller sees.
    fakes_.Write("systemctl",
                 "#!/bin/sh\n"
                 "case \"$1\" in start|stop) echo \"begin $*\" >> /run/fakehost/calls\n"
                 "  d=$(cat /run/fakehost/delay 2>/dev/null) && sleep \"$d\" ;; esac\n"
                 "exec " +
                     orig + "/systemctl \"$@\"\n",
                 0755);
    state_.Write("init", "systemd\n");
    std::filesystem::create_directories(state_.Join("units/quvenor"));
    state_.Write("units/quvenor/load", "loaded\n");
    state_.Write("qvctl.out", "QV is operational\nNode ID: n1\n");
    std::string script = testing::SourceDir() + "/lab/nshost.sh";
    const char* argv[] = {script.c_str(), fakes_.path().c_str(), state_.path().c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads from /dev/null, so it cannot take input from the test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawn(&pid_, script.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // After a failed posix_spawn the pid is unspecified, so it is set back to the value that Up()
    // and the destructor treat as "no child".
    if (rc != 0) pid_ = -1;
    // Waits at most 400 times 25 ms, which is 10 seconds. Running out of time is not reported
    // here; callers learn it from Up().
    for (int i = 0; i < 400 && pid_ > 0 && !std::filesystem::exists(state_.Join("ready")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~SlowHost() {
    // The check matters: kill with pid -1 would signal every process the test may signal. The
    // child is reaped before the temporary directories, being members, are removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Up() const { return pid_ > 0 && std::filesystem::exists(state_.Join("ready")); }
  // For pid 4321 this gives "/proc/4321/ns", which exists only as long as the child does.
  std::string NsDir() const { return "/proc/" + std::to_string(pid_) + "/ns"; }
  void Set(const std::string& rel, const std::string& text) const { state_.Write(rel, text); }
  std::string Calls() const { return testing::ReadFile(state_.Join("calls")); }

 private:
  testing::TempDir fakes_, state_;
  pid_t pid_ = -1;
};

struct ServiceRig {
  // Declared first and so destroyed last, after the servlet and the controller whose commands run
  // in this host.
  SlowHost host;
  int port = FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<OciRESTServlet> srv;
  std::shared_ptr<service::QvController> ctl;

  // Serves before the controller is handed over, as start-up does; Ready
  // hands it over.
  bool Up() {
    if (!host.Up()) return false;
    std::shared_ptr<HostExec> hexec = NewHostExec(host.NsDir(), ReadProcessEnvironment()).value;
    auto made = service::NewQvOciServiceCtl("quvenor", service::kTypeNsSysd, "/opt/qvn", hexec);
    if (made.err) {
      // The ASSERT macros return void and cannot be used in a function returning bool, so the
      // failure is recorded by hand and the caller stops on the false result.
      ADD_FAILURE() << made.err.message();
      return false;
    }
    ctl = std::move(made.value);
    srv = NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), "", "2.5.0", NewEnvironment()).value;
    srv->Start();
    return testing::WaitListening(port);
  }
  void Ready() { srv->SetServiceController(ctl); }
  // The limit is 60 seconds instead of the default 20, as an action may be slowed down or have to
  // wait for another one.
  HttpReply Post(const std::string& target) { return HttpDo("POST", base, target, 60000); }
};

TEST(Service, ActionsThroughTheController) {
  if (::geteuid() != 0) GTEST_SKIP() << "the namespace host needs root";
  testing::LogCapture logs;
  ServiceRig rig;
  ASSERT_TRUE(rig.Up());
  HttpReply early = rig.Post("/service/start");
  EXPECT_EQ(early.code, 503);
  EXPECT_EQ(early.body, "Service not ready");
  // The 503 alone would not prove that nothing ran, so the host's calls are searched as well.
  EXPECT_EQ(rig.host.Calls().find("systemctl start quvenor"), std::string::npos) << rig.host.Calls();
  rig.Ready();

  HttpReply start = rig.Post("/service/start");
  EXPECT_EQ(start.code, 200) << start.body;
  EXPECT_EQ(start.body, "REST action START completed successfully\n");
  EXPECT_EQ(start.Header("server"), kServer);
  EXPECT_EQ(start.Header("content-type"), "text/plain");
  EXPECT_NE(rig.host.Calls().find("systemctl start quvenor"), std::string::npos) << rig.host.Calls();
  EXPECT_TRUE(logs.Contains("level=info msg=\"REST action START completed successfully\"")) << logs.Text();

  HttpReply status = rig.Post("/service/status");
  EXPECT_EQ(status.code, 200);
  // The result line is followed by an empty line and then by qvctl's output, unchanged.
  EXPECT_EQ(status.body, "REST action STATUS completed successfully\n\nQV is operational\nNode ID: n1\n");

  // Actions are matched exactly: "Start" is refused like an unknown word, and so is an empty one.
  for (const char* t : {"/service/Start", "/service/bogus", "/service/"}) {
    HttpReply rep = rig.Post(t);
    EXPECT_EQ(rep.code, 405) << t;
    EXPECT_EQ(rep.Header("connection"), "close") << t;
    EXPECT_EQ(rep.Header("server"), kServer) << t;
  }
  // The action exists, but GET is refused for it, so a plain fetch cannot start the service.
  EXPECT_EQ(HttpDo("GET", rig.base, "/service/start").code, 405);

  // A failing controller: the fixed text, the details only in the log.
  rig.host.Set("rc.stop", "1\n");
  // This text must not reach the client; the body compared below is the fixed one.
  rig.host.Set("out.stop", "Failed to stop quvenor.service: Access denied\n");
  HttpReply failed = rig.Post("/service/stop");
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.body, "INTERNAL ERROR - please check servers logs\n");
  EXPECT_EQ(failed.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(failed.Header("server"), kServer);
  EXPECT_TRUE(logs.Contains("level=error msg=\"Error with REST call POST /service/stop\"")) << logs.Text();
}

TEST(Service, RequestsRunOneAtATime) {
  if (::geteuid() != 0) GTEST_SKIP() << "the namespace host needs root";
  ServiceRig rig;
  ASSERT_TRUE(rig.Up());
  rig.Ready();
  rig.host.Set("delay", "1\n");

  // The slow systemctl notes "begin start" before it sleeps and its own
  // "systemctl start" line after: a second request that did not wait would
  // note "begin stop" in between.
  HttpReply first, second;
  // Each thread writes its own reply, and both are read only after the joins.
  std::thread a([&] { first = rig.Post("/service/start"); });
  // The second request is sent once the first is known to be in its delay; otherwise stop could
  // get in first and the expected order would be wrong. The wait ends after 500 times 10 ms, which
  // is 5 seconds.
  for (int i = 0; i < 500 && rig.host.Calls().find("begin start") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread b([&] { second = rig.Post("/service/stop"); });
  a.join();
  b.join();
  EXPECT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(second.code, 200) << second.body;
  std::string calls = rig.host.Calls();
  size_t began = calls.find("begin start quvenor");
  size_t started = calls.find("systemctl start quvenor");
  size_t stopBegan = calls.find("begin stop quvenor");
  // npos is the largest size_t, so a missing "begin stop" would pass the EXPECT_LT below. The
  // positions are therefore checked first.
  ASSERT_NE(began, std::string::npos) << calls;
  ASSERT_NE(started, std::string::npos) << calls;
  ASSERT_NE(stopBegan, std::string::npos) << calls;
  EXPECT_LT(began, started) << calls;
  EXPECT_LT(started, stopBegan) << calls;
}

// The default status callback bounds its wait: a service that accepts the
// connection and never answers gives a time-out error, not a hung request.
TEST(DefaultCallback, AServiceThatNeverAnswersTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel accepts; nobody reads
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1/cluster/nodehealth";
  // The factory returns a callable, and the trailing parentheses run it at once on this thread.
  // The listening socket is closed only after the wait has ended; closed earlier, it would give a
  // refused connection instead of a time-out.
  Error err = getDefaultQvHealthCallback(url, NewEnvironment())();
  ::close(fd);
  EXPECT_EQ(err.message(),
            "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

// The Docker handler on the lab's daemon, with the lab's registry.
class Images : public ::testing::Test {
 protected:
  static constexpr char kSocket[] = "/tmp/qvlab/dock/docker.sock";
  // A GTEST_SKIP or a failed ASSERT in SetUp keeps the test body from running, so the body may
  // rely on `srv` and `handler` being set.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lab's dockerd needs root";
    std::string lab = testing::SourceDir() + "/lab/lab.sh";
    auto up = testing::RunProgram({lab, "up", "dockerd"}, std::chrono::minutes(3));
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    up = testing::RunProgram({lab, "up", "registry"}, std::chrono::minutes(3));
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    // The registry holds the lab's tiny image under two tags.
    for (const char* tag : {"latest", "v2"}) {
      std::string ref = std::string("127.0.0.1:5000/qvrest/tiny:") + tag;
      ASSERT_EQ(docker({"tag", "tiny:1", ref}).status, 0);
      auto push = docker({"push", ref});
      ASSERT_EQ(push.status, 0) << push.out << push.err;
      // Only the added name is removed and "tiny:1" stays. The pulls in the test must therefore
      // bring the names back from the registry. The result is not checked.
      docker({"rmi", ref});
    }
    auto h = container::NewDockerInstallerAt(kSocket);
    ASSERT_FALSE(h.err) << h.err.message();
    handler = std::move(h.value);
    // Serving starts before the handler is handed over, as at start-up.
    srv = NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), "", "2.5.0", NewEnvironment()).value;
    srv->Start();
    ASSERT_TRUE(testing::WaitListening(port));
  }

  static testing::ProgramResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/docker", "-H", std::string("unix://") + kSocket});
    return testing::RunProgram(args, std::chrono::minutes(2));
  }

  // Initialised before SetUp runs, and ahead of `base`, which is built from it.
  int port = FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<OciRESTServlet> srv;
  std::shared_ptr<container::Handler> handler;
};

TEST_F(Images, PullsWithTheDefaultTagAndListsAsJSON) {
  HttpReply early = HttpDo("GET", base, "/images/json");
  EXPECT_EQ(early.code, 503);
  EXPECT_EQ(early.body, "Images not ready");
  srv->SetContainerHandler(handler);

  // "%3A" is an encoded colon and must be decoded before the name is used. No tag is given, so
  // "latest" is expected in the list below; the next request sends the colon as it is and names
  // its tag.
  HttpReply pulled = HttpDo("POST", base, "/images/create?fromImage=127.0.0.1%3A5000/qvrest/tiny", 120000);
  EXPECT_EQ(pulled.code, 200) << pulled.body;
  EXPECT_EQ(pulled.Header("server"), kServer);
  HttpReply tagged = HttpDo("POST", base, "/images/create?fromImage=127.0.0.1:5000/qvrest/tiny&tag=v2", 120000);
  EXPECT_EQ(tagged.code, 200) << tagged.body;

  HttpReply list = HttpDo("GET", base, "/images/json");
  EXPECT_EQ(list.code, 200);
  // The list is JSON, but the expected content type is text/plain, the same as for the service
  // actions.
  EXPECT_EQ(list.Header("content-type"), "text/plain");
  EXPECT_EQ(list.body.front(), '[');
  EXPECT_NE(list.body.find("\"Repo\":\"127.0.0.1:5000/qvrest/tiny\",\"Tag\":\"latest\""), std::string::npos)
      << list.body;
  // The image's rows come one per image ID: the second tag is asked of the daemon.
  EXPECT_EQ(docker({"image", "inspect", "127.0.0.1:5000/qvrest/tiny:v2"}).status, 0);

  // Capturing begins only now, so the error found below belongs to this pull and not to the
  // earlier ones.
  testing::LogCapture logs;
  HttpReply missing = HttpDo("POST", base, "/images/create?fromImage=127.0.0.1:5000/qvrest/absent", 120000);
  EXPECT_EQ(missing.code, 500);
  EXPECT_FALSE(missing.body.empty());
  EXPECT_TRUE(logs.Contains("level=error msg=\"REST: Error pulling image\"")) << logs.Text();
}

}  // namespace
}  // namespace qv::servlet
