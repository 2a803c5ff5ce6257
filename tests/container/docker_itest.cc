// The Docker handler against a real dockerd and real registries: the lab's
// daemon (for selection its socket is bind-mounted at /var/run/docker.sock in
// a private mount namespace of a child process), the plain registry and the
// TLS registry with htpasswd authentication. Images are made offline from
// busybox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "common/gofmt.h"
#include "common/hexec.h"
#include "container/docker.h"
#include "container/handler_base.h"
#include "container/registries.h"
#include "container/selection.h"
#include "printers.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

struct Lab {
  std::string skip;  // why the suite cannot run, empty when it can
  std::string sock;
  std::string regtls;  // host:port of the TLS registry
  std::string user, password;
  std::string tag;  // unique per run
  testing::TempDir* dockerConfig = nullptr;
};

Lab& lab() {
  static Lab l;
  return l;
}

struct Cmd {
  int rc = -1;
  std::string out;
};

// Runs a shell command, collecting standard output (standard error passes).
Cmd sh(const std::string& cmd) {
  Cmd r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r;
}

// The CLI talks to the lab's daemon with its own credentials store.
std::string CliEnv() {
  if (!lab().dockerConfig) return "";
  return "DOCKER_HOST=unix://" + lab().sock + " DOCKER_CONFIG=" + lab().dockerConfig->path() + " ";
}

Cmd docker(const std::string& args) { return sh(CliEnv() + "/usr/bin/docker " + args); }

std::map<std::string, std::string> EnvLines(const std::string& text) {
  std::map<std::string, std::string> m;
  for (const auto& line : Split(text, "\n")) {
    auto kv = SplitN(line, "=", 2);
    if (kv.size() == 2) m[kv[0]] = kv[1];
  }
  return m;
}

// Starts the peers once per process, on the first Docker test.
void SetUpLab() {
  Lab& l = lab();
  if (::geteuid() != 0) {
    l.skip = "needs root (a dockerd and a private mount namespace)";
    return;
  }
  const std::string src = testing::SourceDir();
  if (sh(src + "/lab/lab.sh up dockerd registry >&2").rc != 0) {
    l.skip = "lab dockerd or registry did not start";
    return;
  }
  if (sh(src + "/lab/registry-tls.sh up >&2").rc != 0) {
    l.skip = "the TLS registry did not start";
    return;
  }
  auto labEnv = EnvLines(sh(src + "/lab/lab.sh env").out);
  auto tlsEnv = EnvLines(sh(src + "/lab/registry-tls.sh env").out);
  l.sock = labEnv["QVLAB_DOCKER_SOCK"];
  l.regtls = tlsEnv["QVLAB_REGTLS"];
  l.user = tlsEnv["QVLAB_REGTLS_USER"];
  l.password = testing::ReadFile(tlsEnv["QVLAB_REGTLS_PASSWORD_FILE"]);
  while (!l.password.empty() && l.password.back() == '\n') l.password.pop_back();
  l.tag = "qvdk" + std::to_string(::getpid());
  l.dockerConfig = new testing::TempDir;
  if (docker("login -u " + l.user + " --password-stdin " + l.regtls + " < " + tlsEnv["QVLAB_REGTLS_PASSWORD_FILE"] +
             " >/dev/null")
          .rc != 0) {
    l.skip = "login to the TLS registry failed";
  }
}

// Runs `fn` in a child process whose /var/run/docker.sock is the lab's
// daemon (a private mount namespace), returning what fn returned.
std::string InPrivateNamespace(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      out = "SETUP: could not make a private mount namespace";
    } else {
      ::close(::open("/run/docker.sock", O_CREAT | O_WRONLY, 0600));
      if (::mount(lab().sock.c_str(), "/run/docker.sock", nullptr, MS_BIND, nullptr) != 0) {
        out = "SETUP: could not bind the daemon's socket";
      } else {
        out = fn();
      }
    }
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

// The outcome of a selection made in the child: type, error, log.
struct Selection {
  std::string type, err, log, ns;
};

Selection select(const std::vector<HandlerOption>& opts) {
  std::string raw = InPrivateNamespace([&] {
    testing::LogCapture logs;
    log::SetLevel(log::Level::Debug);
    auto h = SelectHandler(opts);
    std::string ns = h.value ? h.value->dflPodNamespace() : "";
    std::string same = h.err == ErrNoContainerHandler() ? "ErrNoContainerHandler" : h.err.message();
    return (h.value ? h.value->GetType().String() : "") + "\x1f" + same + "\x1f" + ns + "\x1f" + logs.Text();
  });
  auto parts = SplitN(raw, "\x1f", 4);
  if (parts.size() != 4) return {"", raw, "", ""};
  return {parts[0], parts[1], parts[3], parts[2]};
}

class DockerIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (lab().tag.empty() && lab().skip.empty()) SetUpLab();
  }
  // Removes the containers and images this process made.
  static void TearDownTestSuite() {
    if (lab().tag.empty() || !lab().skip.empty()) return;
    const std::string d = "env " + CliEnv() + "/usr/bin/docker";
    sh(d + " ps -aq --filter name=" + lab().tag + " | xargs -r " + d + " rm -f >/dev/null 2>&1");
    sh(d + " images --format '{{.Repository}} {{.ID}}' | grep '" + lab().tag +
       "' | cut -d' ' -f2 | sort -u | xargs -r " + d + " rmi -f >/dev/null 2>&1");
  }
  void SetUp() override {
    if (!lab().skip.empty()) GTEST_SKIP() << lab().skip;
  }

  // A handler on the lab's daemon reading `env_`.
  std::unique_ptr<Base> handler() {
    auto h = NewDockerInstallerAt(lab().sock);
    EXPECT_FALSE(h.err) << h.err;
    if (h.value) h.value->SetEnvironment(env_);
    return std::move(h.value);
  }

  EnvironmentPtr env_ = NewEnvironment();

  static std::string name(const std::string& what) { return lab().tag + "-" + what; }
  // A reference in the TLS registry, unique to this run.
  static std::string TlsRef(const std::string& repo, const std::string& tag) {
    return lab().regtls + "/" + lab().tag + "/" + repo + ":" + tag;
  }
  // Makes an image offline with a marker file; pushes it when asked.
  static void MakeImage(const std::string& ref, const std::string& marker, bool push) {
    auto r = sh(CliEnv() + testing::SourceDir() + "/tests/fixtures/container/image.sh " + ref + " " + marker +
                (push ? " push" : "") + " >&2");
    ASSERT_EQ(r.rc, 0) << "image " << ref;
  }
  static bool present(const std::string& ref) { return docker("image inspect " + ref + " >/dev/null 2>&1").rc == 0; }
  static void RemoveImage(const std::string& ref) { docker("rmi -f " + ref + " >/dev/null 2>&1"); }
  static std::string run(const std::string& args) {
    auto r = docker("run -d " + args);
    EXPECT_EQ(r.rc, 0) << args;
    return r.out;
  }
};

// ---- selection -------------------------------------------------------------

TEST_F(DockerIT, SelectionTakesDockerWhenTheDaemonKnowsTheOwnContainer) {
  const std::string id =
      run("--name " + name("self") + " --label io.kubernetes.pod.namespace=kube-qv tiny:1 sleep 300");
  Selection s = select(
      {WithCriSocket(""), WithType(""), WithRunsContainerIDs({id}), WithQvVersion("2.6.1"), WithHostExec(nullptr)});
  EXPECT_EQ(s.type, "docker") << s.err << "\n" << s.log;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.ns, "kube-qv");
  for (const std::string& want : std::vector<std::string>{
           "msg=\"Locating my container handler\"",
           "msg=\"Connecting to Docker via unix:///var/run/docker.sock\"",
           "msg=\"Negotiated Docker API version: 1.32\"",
           "msg=\"> opt WithType() on *container.dockerInstaller\"",
           "msg=\"> opt WithRunsContainerIDs([\\\"" + id + "\\\"]) on *container.dockerInstaller\"",
           "msg=\"> opt WithQvVersion(2.6.1) on *container.dockerInstaller\"",
           "msg=\"> Using Docker as container handler\"",
       }) {
    EXPECT_NE(s.log.find(want), std::string::npos) << want << "\n" << s.log;
  }
}

TEST_F(DockerIT, SelectionEndsWithNoHandlerWhenDockerIsRejected) {
  const std::string id = run("--name " + name("sel") + " tiny:1 sleep 300");
  const std::string unknown(64, '0');
  struct Case {
    const char* name;
    std::vector<HandlerOption> opts;
    std::string wantLog;
  } cases[] = {
      {"the daemon does not know the container",
       {WithCriSocket(""), WithType(""), WithRunsContainerIDs({unknown})},
       "Error inspecting container '" + unknown + "': Error response from daemon: No such container: " + unknown},
      {"an invalid type",
       {WithCriSocket(""), WithType("rkt"), WithRunsContainerIDs({id})},
       "Requesting invalid contianer-handler type rkt"},
      {"another runtime requested",
       {WithCriSocket(""), WithType("containerd")},
       "Wrong container-handler type (requested containerd got docker)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s = select(c.opts);
    EXPECT_EQ(s.err, "ErrNoContainerHandler") << s.log;
    EXPECT_EQ(s.type, "");
    for (const std::string& want :
         {std::string("> Attempt to use Docker as container handler failed, trying next..."), c.wantLog,
          std::string("> Attempt to use ContainerD as container handler failed, trying next..."),
          std::string("> Attempt to use k8s-CRI as container handler failed"),
          std::string("msg=\"No suitable container handler found\"")}) {
      EXPECT_NE(s.log.find(want), std::string::npos) << want << "\n" << s.log;
    }
  }
}

TEST_F(DockerIT, TheApiVersionCanComeFromTheEnvironment) {
  testing::LogCapture logs;
  auto h = NewDockerInstallerAt(lab().sock, nullptr, "1.41");
  ASSERT_FALSE(h.err) << h.err;
  EXPECT_TRUE(logs.Contains("Negotiated Docker API version: 1.41")) << logs.Text();
  EXPECT_FALSE(h.value->ListImages().err);
}

// ---- reading a container ---------------------------------------------------

TEST_F(DockerIT, ExtractConfigReadsBindsEnvironmentLabelsAndLimits) {
  testing::TempDir dir;
  dir.Write("a/in", "a");
  dir.Write("b/in", "b");
  dir.Write("hosts", "127.0.0.1 localhost\n");
  const std::string id = run("--name " + name("conf") + " --label app=qv -e FOO=bar -e REGISTRY_PASS=s3cret " +
                             "-e HTTPS_PROXY=http://user:pr0xy-pw@proxy:3128 " +
                             "--memory 64m --memory-swap 128m --cpu-shares 512 --cpu-quota 50000 --cpu-period 100000 " +
                             "-v " + dir.Join("a") + ":/data/a:ro -v " + dir.Join("b") + ":/data/b -v " +
                             dir.Join("hosts") + ":/etc/hosts tiny:1 sleep 300");
  const std::string resolv = docker("inspect -f '{{.ResolvConfPath}}' " + id).out;
  auto h = handler();
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  auto conf = h->ExtractConfig(id);
  ASSERT_FALSE(conf.err) << conf.err;
  const SimpleContainerConfig& c = *conf.value;
  EXPECT_EQ(c.Name, "");
  EXPECT_TRUE(c.Entrypoint.empty());
  EXPECT_EQ(c.Args, (std::vector<std::string>{"300"}));
  EXPECT_EQ(c.Image, "tiny:1");
  EXPECT_EQ(c.Labels.at("app"), "qv");
  auto has = [](const std::vector<std::string>& v, const std::string& e) {
    return std::find(v.begin(), v.end(), e) != v.end();
  };
  EXPECT_TRUE(has(c.Env, "FOO=bar"));
  EXPECT_TRUE(has(c.Env, "REGISTRY_PASS=s3cret"));
  EXPECT_TRUE(has(c.Env, "PATH=/bin"));
  EXPECT_TRUE(has(c.Binds, dir.Join("a") + ":/data/a:ro")) << Join(c.Binds, " ");
  EXPECT_TRUE(has(c.Binds, dir.Join("b") + ":/data/b")) << Join(c.Binds, " ");
  EXPECT_TRUE(has(c.Binds, dir.Join("hosts") + ":/etc/hosts")) << Join(c.Binds, " ");
  EXPECT_TRUE(has(c.Binds, resolv + ":/etc/resolv.conf:ro")) << Join(c.Binds, " ");
  EXPECT_EQ(c.Binds.size(), 4u) << Join(c.Binds, " ");
  EXPECT_EQ(c.Limits.Memory, 64 << 20);
  EXPECT_EQ(c.Limits.MemorySwap, 128 << 20);
  EXPECT_EQ(c.Limits.CPUShares, 512);
  EXPECT_FLOAT_EQ(c.Limits.Cpus, 0.5f);
  EXPECT_FALSE(c.IsHostNetworkMode);
  // The configuration dump is there, with the passwords masked.
  EXPECT_TRUE(logs.Contains("CONFIG:{")) << logs.Text();
  EXPECT_FALSE(logs.Contains("s3cret")) << logs.Text();
  EXPECT_FALSE(logs.Contains("pr0xy-pw")) << logs.Text();
  EXPECT_TRUE(logs.Contains("HTTPS_PROXY=http://xxxxx:xxxxx@proxy:3128")) << logs.Text();
}

TEST_F(DockerIT, ExtractConfigWarnsAboutACpuSetItCannotRead) {
  const std::string id = run("--name " + name("cpuset") + " --cpuset-cpus 0-1 tiny:1 sleep 300");
  auto h = handler();
  testing::LogCapture logs;
  auto conf = h->ExtractConfig(id);
  ASSERT_FALSE(conf.err) << conf.err;
  EXPECT_EQ(conf.value->Limits.Cpus, 0.0f);
  EXPECT_TRUE(logs.Contains("could not parse HostConfig.CpusetCpus='0-1' (float32)")) << logs.Text();
  EXPECT_TRUE(logs.Contains("strconv.ParseFloat: parsing \\\"0-1\\\": invalid syntax")) << logs.Text();

  auto missing = h->ExtractConfig(name("never-made"));
  EXPECT_EQ(missing.err.message(), "Error inspecting container '" + name("never-made") +
                                       "': Error response from daemon: No such container: " + name("never-made"));
}

TEST_F(DockerIT, NetworkModesHostAndAnotherContainers) {
  const std::string hostID = run("--name " + name("net-host") + " --network host tiny:1 sleep 300");
  const std::string viaHost = run("--name " + name("net-via") + " --network container:" + hostID + " tiny:1 sleep 300");
  const std::string gone = run("--name " + name("net-gone") + " --network none tiny:1 sleep 300");
  const std::string orphan =
      run("--name " + name("net-orphan") + " --network container:" + name("net-gone") + " tiny:1 sleep 300");
  docker("rm -f " + gone + " >/dev/null");
  auto h = handler();

  auto host = h->ExtractConfig(hostID);
  ASSERT_FALSE(host.err) << host.err;
  EXPECT_TRUE(host.value->IsHostNetworkMode);

  testing::LogCapture logs;
  auto via = h->ExtractConfig(viaHost);
  ASSERT_FALSE(via.err) << via.err;
  EXPECT_TRUE(via.value->IsHostNetworkMode);
  EXPECT_TRUE(logs.Contains("Detected NetworkMode container:" + hostID + " -> polling " + hostID.substr(0, 12) +
                            " for network settings"))
      << logs.Text();

  auto orph = h->ExtractConfig(orphan);
  ASSERT_FALSE(orph.err) << orph.err;
  EXPECT_FALSE(orph.value->IsHostNetworkMode);
  // The daemon records the surrogate by its ID.
  EXPECT_TRUE(logs.Contains("Could not query surrogate container " + gone +
                            " for network settings (setting behavior to non-host network)"))
      << logs.Text();
}

// ---- one-shot containers ---------------------------------------------------

TEST_F(DockerIT, RunOnceRelaysBothStreamsAndFailsOnANonZeroExit) {
  testing::TempDir dir;
  SimpleContainerConfig c;
  c.Name = name("once");
  c.Image = "tiny:1";
  c.Entrypoint = {"/bin/sh", "-c"};
  c.Args = {"echo out-line; echo err-line >&2; echo written > /data/out; exit 3"};
  c.Binds = {dir.path() + ":/data"};
  c.Env = {"REGISTRY_PASS=topsecret", "HTTPS_PROXY=http://user:pr0xy-pw@proxy:3128"};
  auto h = handler();
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  BufferWriter out;
  Error err = h->RunOnce(out, &c);
  EXPECT_EQ(err.message(), "Expected status code '0', got 3");
  EXPECT_EQ(err.ExitStatus(), 3);
  // Each line comes with its stream's prefix and the daemon's time stamp; the
  // two streams are separate pipes in the container, so their order is free.
  auto lines = Split(out.String(), "\n");
  ASSERT_GE(lines.size(), 2u) << out.String();
  bool sawOut = false, sawErr = false;
  for (const auto& l : lines) {
    sawOut = sawOut || (HasPrefix(l, "> ") && HasSuffix(l, " out-line"));
    sawErr = sawErr || (HasPrefix(l, "E ") && HasSuffix(l, " err-line"));
  }
  EXPECT_TRUE(sawOut && sawErr) << out.String();
  EXPECT_EQ(testing::ReadFile(dir.Join("out")), "written\n");
  EXPECT_EQ(docker("inspect -f '{{.HostConfig.Privileged}}' " + c.Name).out, "true");
  for (const char* step : {"Removing old container", "Creating container from image tiny:1", "Starting container",
                           "Logs for container", "Waiting for container", "> CONF: {"}) {
    EXPECT_TRUE(logs.Contains(step)) << step;
  }
  EXPECT_FALSE(logs.Contains("topsecret")) << logs.Text();
  EXPECT_FALSE(logs.Contains("pr0xy-pw")) << logs.Text();

  // The finished container stays until the next run of the same name.
  c.Args = {"echo again"};
  BufferWriter out2;
  EXPECT_FALSE(h->RunOnce(out2, &c));
  EXPECT_TRUE(HasSuffix(out2.String(), " again\n")) << out2.String();
}

TEST_F(DockerIT, RunOnceFailures) {
  auto h = handler();
  BufferWriter out;
  EXPECT_EQ(h->RunOnce(out, nullptr).message(), "Must provide valid config");
  SimpleContainerConfig c;
  c.Name = name("noimg");
  c.Image = name("no-such-image") + ":1";
  EXPECT_EQ(h->RunOnce(out, &c).message(),
            "Could not create container " + c.Image + ": Error response from daemon: No such image: " + c.Image);
}

TEST_F(DockerIT, ForcedRemovalOfAContainerOnNoBridgeNetworkSucceeds) {
  run("--name " + name("rm") + " tiny:1 sleep 300");
  auto h = handler();
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  EXPECT_FALSE(h->deleteExistingContainer(name("rm"), true));
  EXPECT_NE(docker("inspect " + name("rm") + " >/dev/null 2>&1").rc, 0);
  EXPECT_TRUE(logs.Contains("disconnectContainer() found 0 networks")) << logs.Text();
  EXPECT_TRUE(HasSuffix(h->deleteExistingContainer(name("rm"), false).message(), "No such container: " + name("rm")));
}

// ---- images ----------------------------------------------------------------

TEST_F(DockerIT, PullsWithCredentialsByTagAndByDigest) {
  const std::string ref = TlsRef("img", "1");
  MakeImage(ref, "v1", true);
  RemoveImage(ref);
  auto h = handler();

  ::testing::internal::CaptureStdout();
  auto pulled = h->PullImage(ref, lab().user, lab().password);
  std::string progress = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(pulled.err) << pulled.err;
  EXPECT_EQ(pulled.value.size(), 71u);
  EXPECT_TRUE(HasPrefix(pulled.value, "sha256:"));
  EXPECT_NE(progress.find(" downloaded, 1/1 layers done, "), std::string::npos) << progress;

  auto remote = h->getRemoteImageDigest(ref, lab().user, lab().password);
  ASSERT_FALSE(remote.err) << remote.err;
  EXPECT_EQ(remote.value, pulled.value);
  EXPECT_TRUE(h->remoteQueryWorking());

  auto list = h->ListImages();
  ASSERT_FALSE(list.err) << list.err;
  bool found = false;
  for (const auto& i : list.value) {
    if (i.Repo == lab().regtls + "/" + lab().tag + "/img") {
      found = true;
      EXPECT_EQ(i.Tag, "1");
      EXPECT_EQ(i.Digest, pulled.value);
      EXPECT_TRUE(HasPrefix(i.ID, "sha256:"));
      EXPECT_GT(i.Size, 0);
    }
  }
  EXPECT_TRUE(found) << ImageInfoJSON(list.value);

  // Anonymous access is refused by this registry.
  RemoveImage(ref);
  ::testing::internal::CaptureStdout();
  auto anon = h->PullImage(ref, "", "");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(anon.err);
  EXPECT_FALSE(present(ref));
  EXPECT_TRUE(h->getRemoteImageDigest(ref, "", "").err);

  const std::string byDigest = lab().regtls + "/" + lab().tag + "/img@" + pulled.value;
  ::testing::internal::CaptureStdout();
  auto again = h->PullImage(byDigest, lab().user, lab().password);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(again.err) << again.err;
  EXPECT_EQ(again.value, pulled.value);
}

TEST_F(DockerIT, APullWhoseProgressReportsAnErrorFailsEvenWithAnOlderImagePresent) {
  const std::string ref = TlsRef("corrupt", "1");
  MakeImage(ref, "old", true);
  auto h = handler();
  ::testing::internal::CaptureStdout();
  auto first = h->PullImage(ref, lab().user, lab().password);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(first.err) << first.err;
  const std::string oldID = docker("image inspect -f '{{.Id}}' " + ref).out;

  // A newer image under the same tag, whose layer the registry serves
  // damaged; the node keeps the older image under that tag.
  MakeImage(ref, "new", true);
  const std::string newID = docker("image inspect -f '{{.Id}}' " + ref).out;
  ASSERT_EQ(docker("tag " + oldID + " " + ref).rc, 0);
  ASSERT_EQ(docker("rmi " + newID + " >/dev/null").rc, 0);
  auto tls = EnvLines(sh(testing::SourceDir() + "/lab/registry-tls.sh env").out);
  const std::string layer =
      sh("curl -sf --cacert " + tls["QVLAB_REGTLS_CA"] + " -u " + lab().user + ":$(cat " +
         tls["QVLAB_REGTLS_PASSWORD_FILE"] + ") -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' " +
         "https://" + lab().regtls + "/v2/" + lab().tag + "/corrupt/manifests/1 | jq -r '.layers[0].digest'")
          .out;
  ASSERT_TRUE(HasPrefix(layer, "sha256:")) << layer;
  const std::string hex = layer.substr(7);
  const std::string blob =
      tls["QVLAB_REGTLS_DATA"] + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
  ASSERT_EQ(sh("head -c $(stat -c %s " + blob + ") /dev/zero > " + blob + ".z && mv " + blob + ".z " + blob).rc, 0);

  ::testing::internal::CaptureStdout();
  auto second = h->PullImage(ref, lab().user, lab().password);
  std::string progress = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second.err) << "pull reported success with digest " << second.value;
  EXPECT_NE(second.err.message().find("verification failed"), std::string::npos) << second.err;
  // The daemon's messages are not shown as they came; the last line still is.
  EXPECT_EQ(progress.find('{'), std::string::npos) << progress;
  EXPECT_NE(progress.find(" layers done, "), std::string::npos) << progress;
  EXPECT_EQ(docker("image inspect -f '{{.Id}}' " + ref).out, oldID);
}

TEST_F(DockerIT, APullOfSeveralLayersPrintsReadableProgress) {
  // Three layers of 1 MiB that do not compress on the busybox one, each
  // added to a created (never started) container and committed.
  const std::string ref = TlsRef("layers", "1");
  MakeImage(ref, "base", false);
  testing::TempDir dir;
  for (int i = 1; i <= 3; i++) {
    const std::string file = dir.Join("l" + std::to_string(i));
    ASSERT_EQ(sh("head -c 1048576 /dev/urandom > " + file).rc, 0);
    const std::string c = name("layer" + std::to_string(i));
    ASSERT_EQ(docker("create --name " + c + " " + ref + " >/dev/null").rc, 0);
    ASSERT_EQ(docker("cp " + file + " " + c + ":/l" + std::to_string(i)).rc, 0);
    ASSERT_EQ(docker("commit " + c + " " + ref + " >/dev/null").rc, 0);
    docker("rm " + c + " >/dev/null");
  }
  ASSERT_EQ(docker("push " + ref + " >/dev/null").rc, 0);
  RemoveImage(ref);

  BufferWriter out;
  auto h = NewDockerInstallerAt(lab().sock, &out);
  ASSERT_FALSE(h.err) << h.err;
  auto pulled = h.value->PullImage(ref, lab().user, lab().password);
  ASSERT_FALSE(pulled.err) << pulled.err;
  EXPECT_EQ(out.String().find('{'), std::string::npos) << out.String();
  auto lines = Split(TrimSpace(out.String()), "\n");
  ASSERT_FALSE(lines.empty());
  // A pull from the lab's registry ends well within one period: the last
  // line alone, all four layers done.
  const std::string& last = lines.back();
  EXPECT_NE(last.find(" downloaded, 4/4 layers done, "), std::string::npos) << out.String();
  EXPECT_TRUE(HasSuffix(last, "/s")) << last;
  auto mib = last.find(" MiB downloaded");
  ASSERT_NE(mib, std::string::npos) << last;
  EXPECT_GE(std::stod(last.substr(0, mib)), 3.0) << last;
}

TEST_F(DockerIT, LocalDigestsAndTheRegistryOfImages) {
  const std::string local = lab().tag + "-local:1";
  MakeImage(local, "local", false);
  const std::string ref = TlsRef("reg", "1");
  MakeImage(ref, "reg", true);
  RemoveImage(ref);
  auto h = handler();
  ::testing::internal::CaptureStdout();
  auto pulled = h->PullImage(ref, lab().user, lab().password);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(pulled.err) << pulled.err;

  testing::LogCapture logs;
  const std::string localID = docker("image inspect -f '{{.Id}}' " + local).out;
  auto dig = h->getImageDigest(local);
  ASSERT_FALSE(dig.err) << dig.err;
  EXPECT_EQ(dig.value, "ID/" + localID);
  EXPECT_TRUE(logs.Contains("Image Digests empty for " + local + " -- failing back to image ID " + localID));
  Error noImage = h->getImageDigest(name("nothing") + ":1").err;
  EXPECT_TRUE(HasPrefix(noImage.message(), "Error response from daemon: ")) << noImage;
  EXPECT_TRUE(HasSuffix(noImage.message(), "No such image: " + name("nothing") + ":1")) << noImage;

  const std::string pulledID = docker("image inspect -f '{{.Id}}' " + ref).out;
  const std::string repo = lab().regtls + "/" + lab().tag;
  struct Case {
    std::string image;
    std::string want;
    std::string wantErr;
  } cases[] = {
      {ref, repo, ""},
      {pulledID, repo, ""},
      {localID, "", "Got empty digest ID for " + localID},
      {"sha256:" + std::string(64, 'e'), "", "Failed to extract image repo digest for sha256:" + std::string(64, 'e')},
      {"plainname", "", "Got unparseable image URN plainname"},
  };
  for (const auto& c : cases) {
    auto r = h->extractDockerRegistryAndRepository(c.image);
    EXPECT_EQ(r.value, c.want) << c.image;
    EXPECT_TRUE(HasPrefix(r.err.message(), c.wantErr)) << c.image << ": " << r.err;
    EXPECT_EQ(bool(r.err), !c.wantErr.empty()) << c.image;
  }
  EXPECT_TRUE(logs.Contains("Parsed Registry/Repo " + repo + " from inspected image ID " + pulledID)) << logs.Text();

  const Registries registries = RegistriesFrom(*env_);
  const std::string dfl = JoinPath(DefaultQvImage(registries)) + ":2.6.1";
  const std::pair<std::string, std::string> compose[] = {
      {"registry.example:5000/team/oci-monitor:2.6.0", "registry.example:5000/team/qv-enterprise:2.6.1"},
      {"quvenor/oci-monitor:2.6.0", dfl},
      {registries.defaultHost + "/quvenor/oci-monitor:2.6.0", dfl},
      {registries.partnerHost + "/quvenor/oci-monitor:2.6.0", dfl},
      {"", dfl},
      {"oci-monitor", dfl},
      {pulledID, repo + "/qv-enterprise:2.6.1"},
  };
  for (const auto& [own, want] : compose) {
    EXPECT_EQ(h->ComposeQvEnterpriseImageURN(own, "2.6.1", "QV_IMAGE"), want) << own;
  }
  env_->Set("QV_IMAGE", "elsewhere/qv:9");
  EXPECT_EQ(h->ComposeQvEnterpriseImageURN("registry.example:5000/team/oci-monitor:2.6.0", "2.6.1", "QV_IMAGE"),
            "elsewhere/qv:9");
  EXPECT_EQ(h->ComposeQvEnterpriseImageURN("quvenor/oci-monitor:2.6.0", "2.6.1", ""), dfl);
}

// ---- the pull decision -----------------------------------------------------

TEST_F(DockerIT, PullAccordingToPolicyFollowsTheDecisionTable) {
  const std::string ref = TlsRef("pol", "1");
  MakeImage(ref, "pol", true);
  auto probe = handler();
  auto remote = probe->getRemoteImageDigest(ref, lab().user, lab().password);
  ASSERT_FALSE(remote.err) << remote.err;
  const std::string D = remote.value;
  const std::string other = "sha256:" + std::string(64, '1');

  env_->Set("REGISTRY_USER", lab().user);
  env_->Set("REGISTRY_PASS", lab().password);
  struct Case {
    const char* name;
    PullPolicy policy;
    bool localBefore;
    bool skip;
    std::string current;
    std::string want;  // digest returned
    bool localAfter;   // a pull happened (or the image was there already)
  } cases[] = {
      {"Never, present", PullNever, true, false, "", D, true},
      {"Never, absent", PullNever, false, false, D, "", false},
      {"Never, absent, skip", PullNever, false, true, "", "", false},
      {"IfNotPresent, present", PullIfNotPresent, true, false, other, D, true},
      {"IfNotPresent, absent, skip", PullIfNotPresent, false, true, D, D, true},
      {"IfNotPresent, absent, remote equals current", PullIfNotPresent, false, false, D, D, false},
      {"IfNotPresent, absent, remote differs", PullIfNotPresent, false, false, other, D, true},
      {"Always, skip", PullAlways, false, true, D, D, true},
      {"Always, remote equals current", PullAlways, false, false, D, D, false},
      {"Always, remote differs", PullAlways, false, false, other, D, true},
      {"empty policy acts as Always", PullPolicy(""), false, false, D, D, false},
      {"unknown policy acts as Always", PullPolicy("Sometimes"), false, false, "", D, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.localBefore) {
      ASSERT_EQ(docker("pull -q " + ref + " >/dev/null").rc, 0);
    } else {
      RemoveImage(ref);
    }
    auto h = handler();
    testing::LogCapture logs;
    log::SetLevel(log::Level::Debug);
    ::testing::internal::CaptureStdout();
    auto got = h->PullAccordingToPolicy(ref, c.current, c.policy, c.skip);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(got.err) << got.err;
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(present(ref), c.localAfter);
    EXPECT_FALSE(logs.Contains(lab().password)) << "password logged";
    if (c.skip && c.policy != PullNever) {
      EXPECT_TRUE(logs.Contains("Skipping digest checks"));
    }
  }

  // The variables are used for the registry, and a failed pull is the one error.
  auto h = handler();
  testing::LogCapture logs;
  ::testing::internal::CaptureStdout();
  auto missing = h->PullAccordingToPolicy(TlsRef("pol", "nope"), "", PullAlways, false);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(HasPrefix(missing.err.message(), "Could not pull " + TlsRef("pol", "nope") + ": ")) << missing.err;
  EXPECT_TRUE(
      logs.Contains("Composing Docker-Auth from REGISTRY_USER/REGISTRY_PASS variables - user '" + lab().user + "'"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("Got error while checking remote image digest for " + TlsRef("pol", "nope")))
      << logs.Text();
}

TEST_F(DockerIT, CleanupWaitsForAWorkingRegistryQueryThenRemovesContainerAndImage) {
  const std::string ref = TlsRef("clean", "1");
  MakeImage(ref, "clean", true);
  auto h = handler();
  testing::LogCapture logs;
  EXPECT_TRUE(h->Cleanup(ref, name("clean"), PullAlways) == ErrCleanupAborted());
  EXPECT_TRUE(logs.Contains("CLEANUP aborted (remote registry query not working)"));
  ASSERT_FALSE(h->getRemoteImageDigest(ref, lab().user, lab().password).err);
  EXPECT_TRUE(h->Cleanup(ref, name("clean"), PullNever) == ErrCleanupAborted());
  EXPECT_TRUE(logs.Contains("CLEANUP aborted (pullPolicy is Never)"));

  ASSERT_EQ(docker("create --name " + name("clean") + " " + ref + " >/dev/null").rc, 0);
  EXPECT_FALSE(h->Cleanup(ref, name("clean"), PullIfNotPresent));
  EXPECT_TRUE(logs.Contains("CLEANUP: Removed container " + name("clean")));
  EXPECT_TRUE(logs.Contains("CLEANUP: NOT removing the " + ref + " image"));
  EXPECT_TRUE(present(ref));

  ASSERT_EQ(docker("create --name " + name("clean") + " " + ref + " >/dev/null").rc, 0);
  h->SetCleanupRemovesImage(true);
  EXPECT_FALSE(h->Cleanup(ref, name("clean"), PullAlways));
  EXPECT_TRUE(logs.Contains("CLEANUP: Removed image " + ref));
  EXPECT_FALSE(present(ref));

  Error err = h->Cleanup(ref, name("clean"), PullAlways);
  EXPECT_TRUE(HasPrefix(err.message(), "Failed removing image: Error response from daemon: ")) << err;
  EXPECT_TRUE(logs.Contains("Error removing container " + name("clean")));
}

}  // namespace
}  // namespace qv::container
