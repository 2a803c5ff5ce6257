// The CRI handler's conversions: binds and mounts, environment entries, image
// rows and digests.
#include "container/ctd/cri.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/gofmt.h"
#include "common/hexec.h"
#include "container/selection.h"
#include "cri/v1/api.grpc.pb.h"
#include "hung_grpc.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

using cri::CriMount;

TEST(CriConvert, BindsToMounts) {
  testing::LogCapture logs;
  auto m = cri::bindsToMounts({"/host:/ctr", "/host:/ctr:shared,ro", "/a:/b:c:d", "/x:/y:other"});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].hostPath, "/host");
  EXPECT_EQ(m[0].containerPath, "/ctr");
  EXPECT_FALSE(m[0].readonly);
  EXPECT_EQ(m[0].propagation, cri::kPropagationPrivate);
  EXPECT_TRUE(m[1].readonly);
  EXPECT_EQ(m[1].propagation, cri::kPropagationBidirectional);
  EXPECT_FALSE(m[2].readonly);
  EXPECT_EQ(m[2].propagation, cri::kPropagationPrivate);
  EXPECT_TRUE(logs.Contains(R"(Invalid mount \"/a:/b:c:d\" (ignored))")) << logs.Text();
}

TEST(CriConvert, MountsToBinds) {
  EXPECT_EQ(cri::mountsToBinds({{"/h", "/c", true, cri::kPropagationBidirectional},
                                {"/h", "/c", false, cri::kPropagationPrivate},
                                {"/h", "/c", true, 1}}),
            (std::vector<std::string>{"/h:/c:shared,ro", "/h:/c", "/h:/c:ro"}));
}

TEST(CriConvert, EnvEntries) {
  testing::LogCapture logs;
  auto kv = cri::criStringList2KeyValue({"A=1", "B=x=y", "BAD"}, "=");
  ASSERT_EQ(kv.size(), 2u);
  EXPECT_EQ(kv[1].key, "B");
  EXPECT_EQ(kv[1].value, "x=y");
  EXPECT_TRUE(logs.Contains("Skipping invalid env entry"));
}

TEST(CriConvert, ListedImages) {
  const std::string dg = "sha256:" + std::string(64, 'a');
  struct Case {
    std::vector<std::string> tags, digests;
    const char *repo, *tag;
    std::string digest;
  } cases[] = {
      {{"<none>:<none>"}, {"quvenor/img@" + dg}, "quvenor/img", "", dg},
      {{"docker.io/library/busybox:1.31"},
       {"docker.io/library/busybox@" + dg},
       "docker.io/library/busybox",
       "1.31",
       dg},
      {{"127.0.0.1:5000/a/b:1"}, {}, "127.0.0.1:5000/a/b", "1", ""},
      {{}, {dg}, "", "", dg},
  };
  for (const auto& c : cases) {
    auto i = cri::ListedImage("id1", c.tags, c.digests, 42);
    EXPECT_EQ(i.ID, "id1");
    EXPECT_EQ(i.Size, 42);
    EXPECT_EQ(i.Repo, c.repo);
    EXPECT_EQ(i.Tag, c.tag);
    EXPECT_EQ(i.Digest, c.digest);
  }
}

TEST(CriConvert, DigestTail) {
  EXPECT_EQ(cri::FromSha256("docker.io/a@sha256:12"), "sha256:12");
  EXPECT_EQ(cri::FromSha256("sha256:12"), "sha256:12");
  EXPECT_EQ(cri::FromSha256("abc"), "abc");
}

TEST(CriHandler, ConnectRefusesEmptyAndNonSockets) {
  EXPECT_EQ(NewCriInstallerAt("").err.message(), "CRI-Socket path not specified");
  EXPECT_EQ(NewCriInstaller(ApplyHandlerOptions({WithCriSocket("")})).err.message(), "CRI-Socket path not specified");
  testing::TempDir d;
  d.Write("plain", "x");
  EXPECT_EQ(NewCriInstallerAt(d.Join("plain")).err.message(), d.Join("plain") + " not a socket-file");
  // Any scheme but unix:// is taken as part of a socket path.
  EXPECT_EQ(NewCriInstallerAt("tcp://node:1234").err.message(), "stat tcp://node:1234: no such file or directory");
  // Without a socket the handler is built, unconnected.
  auto h = NewCriInstaller(HandlerOptions{});
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.value->getRemoteImageDigest("a", "", "").err, ErrNotImplemented());
  EXPECT_EQ(h.value->ListImages().err.message(), "CRI runtime not connected");
}

TEST(CriHandler, ARuntimeThatNeverAnswersFailsTheCallInTime) {
  struct hungRuntime : ::runtime::v1::RuntimeService::Service {
    grpc::Status Status(grpc::ServerContext* ctx, const ::runtime::v1::StatusRequest*,
                        ::runtime::v1::StatusResponse*) override {
      return hung::NeverAnswer(ctx);
    }
  } svc;
  testing::TempDir d;
  hung::GrpcServer server(d.Join("cri.sock"), svc);
  ASSERT_TRUE(server.ok());
  auto start = std::chrono::steady_clock::now();
  // Its status call is never answered.
  Error err = NewCriInstallerAt(d.Join("cri.sock"), std::chrono::milliseconds(300), "v1").err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(HasPrefix(err.message(), "rpc error: code = DeadlineExceeded")) << err.message();
}

// A runtime that runs one installer container, which exits with 0 a set
// time after its start, and notes when its status was asked.
struct TimedRuntime : ::runtime::v1::RuntimeService::Service {
  using clock = std::chrono::steady_clock;
  explicit TimedRuntime(std::chrono::milliseconds runFor) : runFor(runFor) {}

  grpc::Status Status(grpc::ServerContext*, const ::runtime::v1::StatusRequest*,
                      ::runtime::v1::StatusResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status ContainerStatus(grpc::ServerContext*, const ::runtime::v1::ContainerStatusRequest* req,
                               ::runtime::v1::ContainerStatusResponse* resp) override {
    auto* st = resp->mutable_status();
    st->set_id(req->container_id());
    if (req->container_id() == "self") {  // the monitor's own container
      (*st->mutable_labels())["io.kubernetes.pod.uid"] = "uid-1";
      st->set_state(::runtime::v1::CONTAINER_RUNNING);
      return grpc::Status::OK;
    }
    std::lock_guard lock(mu);
    auto now = clock::now();
    polls.push_back(now);
    bool exited = started != clock::time_point{} && now - started >= runFor;
    st->set_state(exited ? ::runtime::v1::CONTAINER_EXITED : ::runtime::v1::CONTAINER_RUNNING);
    return grpc::Status::OK;
  }
  grpc::Status ListPodSandbox(grpc::ServerContext*, const ::runtime::v1::ListPodSandboxRequest*,
                              ::runtime::v1::ListPodSandboxResponse* resp) override {
    resp->add_items()->set_id("pod-1");
    return grpc::Status::OK;
  }
  grpc::Status PodSandboxStatus(grpc::ServerContext*, const ::runtime::v1::PodSandboxStatusRequest*,
                                ::runtime::v1::PodSandboxStatusResponse* resp) override {
    resp->mutable_status()->set_id("pod-1");
    return grpc::Status::OK;
  }
  grpc::Status ListContainers(grpc::ServerContext*, const ::runtime::v1::ListContainersRequest*,
                              ::runtime::v1::ListContainersResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status CreateContainer(grpc::ServerContext*, const ::runtime::v1::CreateContainerRequest*,
                               ::runtime::v1::CreateContainerResponse* resp) override {
    resp->set_container_id("installer-1");
    return grpc::Status::OK;
  }
  grpc::Status StartContainer(grpc::ServerContext*, const ::runtime::v1::StartContainerRequest*,
                              ::runtime::v1::StartContainerResponse*) override {
    std::lock_guard lock(mu);
    started = clock::now();
    return grpc::Status::OK;
  }

  const std::chrono::milliseconds runFor;
  std::mutex mu;
  clock::time_point started{};
  std::vector<clock::time_point> polls;
};

TEST(CriHandler, AnInstallerIsPolledSoonThenAtTheSteadyPace) {
  using namespace std::chrono_literals;
  // Pauses of 50ms doubling to 1.5s: polls at 0, 50, 150, 350, 750, 1550,
  // 3050ms after the start.
  struct Case {
    std::chrono::milliseconds runFor;
    std::vector<std::chrono::milliseconds> pauses;  // between the polls
  } cases[] = {
      {30ms, {50ms}},
      {120ms, {50ms, 100ms}},
      {400ms, {50ms, 100ms, 200ms, 400ms}},
      {2000ms, {50ms, 100ms, 200ms, 400ms, 800ms, 1500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runFor.count());
    TimedRuntime svc(c.runFor);
    testing::TempDir d;
    hung::GrpcServer server(d.Join("cri.sock"), svc);
    ASSERT_TRUE(server.ok());
    auto h = NewCriInstallerAt(d.Join("cri.sock"), kRuntimeCallTimeout, "v1");
    ASSERT_FALSE(h.err) << h.err;
    ASSERT_FALSE(h.value->ExtractConfig("self").err);
    SimpleContainerConfig run;
    run.Name = "installer";
    run.Image = "registry.example/qv/installer:1";
    BufferWriter out;
    ASSERT_FALSE(h.value->RunOnce(out, &run));

    std::lock_guard lock(svc.mu);
    ASSERT_EQ(svc.polls.size(), c.pauses.size() + 1);
    for (size_t i = 0; i < c.pauses.size(); i++) {
      auto pause = svc.polls[i + 1] - svc.polls[i];
      EXPECT_GE(pause, c.pauses[i]) << i;
      EXPECT_LT(pause, c.pauses[i] + 300ms) << i;
    }
  }
}

}  // namespace
}  // namespace qv::container
