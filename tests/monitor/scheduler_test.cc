// Scheduler integration: Rancher secret files, the own node under
// Kubernetes, and the defaults from the own pod (fake API server).
#include "monitor/scheduler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include "common/base64.h"
#include "common/gofmt.h"
#include "container/handler_base.h"
#include "fake_cluster.h"
#include "monitor/context.h"
#include "monitor/process.h"
#include "servlet/http_client.h"
#include "servlet/servlet.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

using fake::FakeCluster;
using fake::NodeObject;
using fake::PodObject;

// Every regular file in the secrets directory becomes one variable, with the file name as name and
// the content as value. Entries that do not fit are logged and skipped, and the call still
// succeeds.
TEST(Scheduler, RancherSecretFiles) {
  testing::LogCapture logs;
  // The level is lowered to Debug so that detailed messages are captured too; the checks that no
  // secret is logged then cover the most talkative setting used here.
  log::SetLevel(log::Level::Debug);
  testing::TempDir d;
  Process p;
  d.Write("REGISTRY_PASS", "pa55word\n");
  d.Write("ZZ_PLAIN_TOKEN", "t0ken-value");
  // An equals sign separates name and value in an environment entry, so this file name cannot
  // become a variable.
  d.Write("BAD=NAME", "x");
  std::filesystem::create_directories(d.Join("adir"));
  // The link points to a regular file and is skipped all the same: the entry itself is judged, not
  // its target.
  std::filesystem::create_symlink(d.Join("REGISTRY_PASS"), d.Join("link"));
  auto env = NewEnvironment({"PATH=/bin"});
  auto ops = k8s::NewOps();  // never asked outside Kubernetes

  // An Error tests true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(initScheduler("rancher", p, *env, *ops, d.path()));
  EXPECT_EQ(env->Lookup("REGISTRY_PASS"), "pa55word\n");  // the exact bytes
  EXPECT_EQ(env->Lookup("ZZ_PLAIN_TOKEN"), "t0ken-value");
  EXPECT_EQ(env->Lookup("BAD=NAME"), std::nullopt);
  // Kept in the value only: the process's own environment is left alone.
  EXPECT_EQ(::getenv("REGISTRY_PASS"), nullptr);
  EXPECT_EQ(::getenv("ZZ_PLAIN_TOKEN"), nullptr);
  EXPECT_TRUE(logs.Contains("Skipping adir - not a regular file"));
  EXPECT_TRUE(logs.Contains("Skipping link - not a regular file"));
  EXPECT_TRUE(logs.Contains("Could not set up BAD=NAME as env. variable"));
  // Nine bytes are the eight characters of the password and the newline, which is kept. The log
  // gives the size and the path in place of the value.
  EXPECT_TRUE(logs.Contains("Set ENV REGISTRY_PASS (9 bytes) from " + d.Join("REGISTRY_PASS")));
  // The environment is also logged as a whole, so the two checks for the values below cover this
  // dump as well.
  EXPECT_TRUE(logs.Contains("RUNTIME ENV: []string{"));
  // Neither value reaches the log, whatever the variable's name.
  EXPECT_FALSE(logs.Contains("pa55word"));
  EXPECT_FALSE(logs.Contains("t0ken-value"));
}

// Having no secrets is normal: a missing directory and an empty one are logged and succeed. A path
// that exists but is not a directory is an error.
TEST(Scheduler, RancherWithoutSecretsAndOtherNames) {
  testing::LogCapture logs;
  testing::TempDir d;
  Process p;
  auto env = NewEnvironment();
  auto ops = k8s::NewOps();  // never asked outside Kubernetes
  EXPECT_FALSE(initScheduler("rancher", p, *env, *ops, d.Join("missing")));
  EXPECT_TRUE(logs.Contains("Directory " + d.Join("missing") + " does not exist"));
  EXPECT_FALSE(initScheduler("rancher", p, *env, *ops, d.path()));
  EXPECT_TRUE(logs.Contains("No secrets inside " + d.path() + " directory"));
  // Written only after the empty-directory call above, which would otherwise find a file to load.
  d.Write("file", "x");
  Error e = initScheduler("rancher", p, *env, *ops, d.Join("file"));
  // Only the prefix is compared, since the rest is the system's own wording. The next check shows
  // that the error number survives the added text.
  EXPECT_TRUE(HasPrefix(e.message(), "Could not read directory " + d.Join("file") + ": ")) << e.message();
  EXPECT_TRUE(IsErrno(e, ENOTDIR)) << e;

  // The line count is taken first to show that an unknown scheduler logs exactly one line, the
  // warning, and goes on.
  size_t before = logs.Lines().size();
  EXPECT_FALSE(initScheduler("swarm", p, *env, *ops));
  ASSERT_EQ(logs.Lines().size(), before + 1);
  EXPECT_TRUE(logs.Contains("level=warning msg=\"Unsupported scheduler swarm (continuing)\""));
}

// The own node is the one whose address matches an address of this host; the Bottlerocket flag
// then follows from that node's OS image text.
TEST(Scheduler, KubernetesNodeAndBottlerocket) {
  struct Case {
    std::string osImage;
    bool bottleRocket;
  } cases[] = {{"Bottlerocket OS 1.0.5 (aws-k8s-1.18)", true}, {"Debian GNU/Linux 12 (bookworm)", false}};
  for (const auto& c : cases) {
    // The host addresses are given to the cluster client, so the match does not depend on the
    // machine that runs the test.
    FakeCluster cluster("test-token", {k8s::WithHostAddresses({"10.0.0.7"})});
    cluster->Create(NodeObject("n7", "10.0.0.7", nlohmann::json::object(), c.osImage));
    // A new Process for each case, so a flag set by the Bottlerocket row cannot make the Debian
    // row look right or wrong.
    Process p;
    ASSERT_FALSE(initScheduler("kubernetes", p, *NewEnvironment(), *cluster.ops));
    EXPECT_EQ(k8s::NameOf(p.myNode), "n7");
    EXPECT_EQ(p.bottleRocket, c.bottleRocket) << c.osImage;
  }
  // A cluster without nodes: the error lists the addresses searched for, and the node in the
  // Process stays null.
  FakeCluster empty("test-token", {k8s::WithHostAddresses({"10.0.0.7"})});
  Process p;
  Error e = initScheduler("kubernetes", p, *NewEnvironment(), *empty.ops);
  EXPECT_EQ(e.message(),
            "Could not find my node in Kubernetes cluster: failed to find k8s node for given addresses: [10.0.0.7]");
  EXPECT_TRUE(p.myNode.is_null());
}

// DefaultsFromTheOwnPod depends only on which of these secrets exist. Where the credentials
// matter, PullSecret replaces the data.
nlohmann::json Secret(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
          {"type", "kubernetes.io/dockerconfigjson"},
          {"data", {{".dockerconfigjson", "e30="}}}};
}

TEST(Scheduler, DefaultsFromTheOwnPod) {
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  FakeCluster cluster;
  // The pod below names s1, s2 and s3, but s2 is never created. It drops out, which is why the log
  // lists [s1 s3] and the choice falls on s1.
  cluster->Create(Secret("s1"));
  cluster->Create(Secret("s3"));
  cluster->Create(PodObject(
      "kube-system", "mon", "uid-m", "n1", nlohmann::json::object(),
      {{"containers", {{{"name", "quvenor"}, {"image", "quvenor/oci-monitor:2.6.1"}, {"imagePullPolicy", "Always"}}}},
       {"imagePullSecrets", {{{"name", "s1"}}, {{"name", "s2"}}, {{"name", "s3"}}}}}));
  container::SimpleContainerConfig config;
  // The runtime reports the image by digest while the pod names it by tag. The pod's form wins and
  // is written back into the config, with the mismatch logged.
  config.Image = "quvenor/oci-monitor@sha256:0123";
  // These two labels lead from the container to its pod; the uid must equal the one the pod was
  // created with.
  config.Labels = {{"io.kubernetes.pod.uid", "uid-m"}, {"io.kubernetes.pod.namespace", "kube-system"}};
  auto env = NewEnvironment();

  PullPolicyText policy = "Never";  // given with --pull: never overridden
  updateDefaultsFromKubernetes(&config, policy, nullptr, *env, *cluster.ops);
  EXPECT_EQ(env->Lookup("REGISTRY_SECRET"), "s1");
  EXPECT_EQ(::getenv("REGISTRY_SECRET"), nullptr);
  EXPECT_TRUE(logs.Contains("Detected multiple imagePullSecrets [s1 s3] -- will take the first one"));
  EXPECT_EQ(policy, "Never");
  EXPECT_EQ(config.Image, "quvenor/oci-monitor:2.6.1");
  EXPECT_TRUE(
      logs.Contains("Found container image discrepancy: CR runs quvenor/oci-monitor@sha256:0123, "
                    "POD runs quvenor/oci-monitor:2.6.1"));

  // A second run keeps the secret it set and fills an empty policy.
  PullPolicyText empty;
  // Runs with the same environment, so the secret stored by the first run now counts as provided
  // by the user and is kept.
  updateDefaultsFromKubernetes(&config, empty, nullptr, *env, *cluster.ops);
  EXPECT_EQ(empty, "Always");
  EXPECT_TRUE(logs.Contains("Detected imagePullPolicy Always"));
  EXPECT_TRUE(logs.Contains("User-provided REGISTRY_{SECRET,CONFIG} already exists, will not override"));
  env = NewEnvironment();

  // Outside Kubernetes the labels are missing: a warning, nothing changes.
  container::SimpleContainerConfig plain;
  plain.Image = "img";
  // Despite its name, the policy passed here already holds "Always" from the run above. What is
  // checked is that the config's image stays as it was.
  updateDefaultsFromKubernetes(&plain, empty, nullptr, *env, *cluster.ops);
  EXPECT_TRUE(logs.Contains("level=warning msg=\"Unable to find my pod\" error=\"valid input not provided\""));
  EXPECT_EQ(plain.Image, "img");
  // A null config is logged as an internal error and the call returns without reading it.
  updateDefaultsFromKubernetes(nullptr, empty, nullptr, *env, *cluster.ops);
  EXPECT_TRUE(logs.Contains("INTERNAL ERROR - updateDefaultsFromKubernetes() got NIL input"));
}

// A runtime that is never reached: the credential search needs none.
class NoRuntime : public container::RuntimeOps {
 public:
  // Some type must be reported; the operations below return ErrNotImplemented, so a test that came
  // to depend on the runtime would see an error and not a made-up result.
  container::Type GetType() const override { return container::TypeDocker; }
  std::string TypeName() const override { return "*monitor.noRuntime"; }
  Result<std::unique_ptr<container::SimpleContainerConfig>> ExtractConfig(const std::string&) override {
    return {nullptr, container::ErrNotImplemented()};
  }
  Result<std::vector<container::ImageInfo>> ListImages() override { return {{}, container::ErrNotImplemented()}; }
  Result<std::string> PullImage(const std::string&, const std::string&, const std::string&) override {
    return {"", container::ErrNotImplemented()};
  }
  Error RunOnce(Writer&, const container::SimpleContainerConfig*) override { return container::ErrNotImplemented(); }
  Error deleteExistingContainer(const std::string&, bool) override { return container::ErrNotImplemented(); }
  Error deleteExistingImage(const std::string&) override { return container::ErrNotImplemented(); }
  Result<std::string> extractDockerRegistryAndRepository(const std::string&) override {
    return {"", container::ErrNotImplemented()};
  }
  Result<std::string> getImageDigest(const std::string&) override { return {"", container::ErrNotImplemented()}; }
  Result<std::string> getRemoteImageDigest(const std::string&, const std::string&, const std::string&) override {
    return {"", container::ErrNotImplemented()};
  }
};

// A pull secret for the product's registry with one user.
nlohmann::json PullSecret(const std::string& name, const std::string& user) {
  // The password is derived from the user, so "alice" gets "pw-alice" and a mix-up between two
  // secrets shows in both fields. The user is pasted into the JSON without escaping, so it must
  // not contain quotes or backslashes.
  const std::string cfg =
      R"({"auths": {"registry.quvenor.example": {"username": ")" + user + R"(", "password": "pw-)" + user + R"("}}})";
  nlohmann::json s = Secret(name);
  // Kubernetes carries the values under a secret's "data" in base64, so the JSON text is encoded
  // before it is stored.
  s["data"][".dockerconfigjson"] = Base64Encode(cfg);
  return s;
}

// Two install contexts in one process, each with its own environment and its
// own pod: each decision keeps the pull secret of its own pod, and each
// handler answers with the credentials of its own context. Kept in the
// process environment, the first decision's secret was the one both saw.
TEST(Scheduler, TwoContextsChooseTheirOwnRegistryCredentials) {
  testing::LogCapture logs;
  FakeCluster cluster;
  cluster->Create(PullSecret("s-alice", "alice"));
  cluster->Create(PullSecret("s-bob", "bob"));
  // One task works on one Side. The auth field is written by that task alone and read by the test
  // after the join, so it needs no lock.
  struct Side {
    std::string uid, secret, wantUser;
    InstallContext ctx;
    std::unique_ptr<container::Base> handler;
    container::RegistryAuth auth;
  };
  Side sides[2];
  sides[0].uid = "uid-a";
  sides[0].secret = "s-alice";
  sides[0].wantUser = "alice";
  sides[1].uid = "uid-b";
  sides[1].secret = "s-bob";
  sides[1].wantUser = "bob";
  for (auto& side : sides) {
    // The two pods share namespace, node and image. Only the uid, repeated in each config's
    // labels, tells them apart and so decides which pull secret is found.
    cluster->Create(PodObject("kube-system", "mon-" + side.uid, side.uid, "n1", nlohmann::json::object(),
                              {{"containers", {{{"name", "quvenor"}, {"image", "quvenor/oci-monitor:2.6.1"}}}},
                               {"imagePullSecrets", {{{"name", side.secret}}}}}));
    side.ctx.env = NewEnvironment({"PATH=/bin"});
    side.handler = std::make_unique<container::Base>(std::make_unique<NoRuntime>());
    // The handler gets the same environment object that the decision writes to. With a separate
    // one, the look-up would not see the secret just chosen.
    side.handler->SetEnvironment(side.ctx.env);
    side.handler->setDefaultPodNamespace("kube-system");
    side.handler->SetKubernetes(cluster.ops);
    side.ctx.k8s = cluster.ops;
  }
  // Both decisions and both look-ups at once, as two tasks would run them.
  std::vector<std::thread> tasks;
  // The reference is to an element of the array, which outlives the threads, so capturing it by
  // reference stays valid after the loop moves on.
  for (auto& side : sides) {
    tasks.emplace_back([&side] {
      container::SimpleContainerConfig config;
      config.Image = "quvenor/oci-monitor:2.6.1";
      config.Labels = {{"io.kubernetes.pod.uid", side.uid}, {"io.kubernetes.pod.namespace", "kube-system"}};
      PullPolicyText policy;
      // Must come before the look-up: it stores REGISTRY_SECRET, from which scanEnvForDockerAuth
      // then gets the user and password.
      updateDefaultsFromKubernetes(&config, policy, side.handler.get(), *side.ctx.env, *side.ctx.k8s);
      side.auth = side.handler->scanEnvForDockerAuth("quvenor/qv-enterprise:2.6.1");
    });
  }
  // The join is what makes the results written by the tasks visible here; reading them earlier
  // would be a data race.
  for (auto& t : tasks) t.join();
  for (const auto& side : sides) {
    EXPECT_EQ(side.ctx.env->Lookup("REGISTRY_SECRET"), side.secret) << side.uid;
    EXPECT_FALSE(side.auth.err) << side.uid << ": " << side.auth.err;
    EXPECT_EQ(side.auth.user, side.wantUser) << side.uid;
    EXPECT_EQ(side.auth.password, "pw-" + side.wantUser) << side.uid;
  }
  EXPECT_EQ(::getenv("REGISTRY_SECRET"), nullptr);
  // Captured from both tasks together, so a password logged by either one fails the test.
  EXPECT_FALSE(logs.Contains("pw-alice"));
  EXPECT_FALSE(logs.Contains("pw-bob"));
}

// A runtime that lists images named after the registry secret it is given,
// reading the shared environment on each request as the CRI runtime does.
class EnvListingRuntime : public NoRuntime {
 public:
  Result<std::vector<container::ImageInfo>> ListImages() override {
    // Read on each call and not kept, so the repository name tells what the environment held at
    // that moment: "quvenor/none" before the secret is stored, "quvenor/s-carol" after.
    std::string secret = env_->Get("REGISTRY_SECRET");
    return {{{.ID = "sha256:1", .Repo = "quvenor/" + (secret.empty() ? "none" : secret), .Tag = "2.6.1"}}, {}};
  }
};

// The install decision stores the chosen pull secret while the REST server
// answers "/images/json" from the same environment on its own threads. With
// the process environment as the store this raced (setenv against getenv);
// `scripts/sanitize.sh tsan -R DecisionWhileTheRESTServerListsImages` checks
// that nothing races now.
TEST(Scheduler, DecisionWhileTheRESTServerListsImages) {
  FakeCluster cluster;
  cluster->Create(PullSecret("s-carol", "carol"));
  cluster->Create(PodObject("kube-system", "mon-c", "uid-c", "n1", nlohmann::json::object(),
                            {{"containers", {{{"name", "quvenor"}, {"image", "quvenor/oci-monitor:2.6.1"}}}},
                             {"imagePullSecrets", {{{"name", "s-carol"}}}}}));
  InstallContext ctx;
  ctx.env = NewEnvironment({"PATH=/bin"});
  ctx.k8s = cluster.ops;
  // Shared, because the server holds the handler for its requests while the decision thread uses
  // it too.
  auto handler = std::make_shared<container::Base>(std::make_unique<EnvListingRuntime>());
  handler->SetEnvironment(ctx.env);
  handler->setDefaultPodNamespace("kube-system");
  handler->SetKubernetes(cluster.ops);

  const int port = testing::FreePort();
  // The server gets the same environment as the handler and the decision, so that requests and
  // decisions really meet on one object.
  auto srv = servlet::NewRESTServlet(nullptr, handler, "127.0.0.1:" + std::to_string(port),
                                     "http://127.0.0.1:1/v1/cluster/nodehealth", "9.8.7-test", ctx.env)
                 .value;
  srv->Start();
  ASSERT_TRUE(testing::WaitListening(port));

  // Atomic, since the decision thread clears it while the request loop reads it.
  std::atomic<bool> deciding{true};
  std::thread decision([&] {
    // The first round stores the secret and later ones find it already there; repeating them keeps
    // reads and look-ups running alongside the requests for longer.
    for (int i = 0; i < 20; ++i) {
      container::SimpleContainerConfig config;
      config.Image = "quvenor/oci-monitor:2.6.1";
      config.Labels = {{"io.kubernetes.pod.uid", "uid-c"}, {"io.kubernetes.pod.namespace", "kube-system"}};
      PullPolicyText policy;
      updateDefaultsFromKubernetes(&config, policy, handler.get(), *ctx.env, *ctx.k8s);
      container::RegistryAuth auth = handler->scanEnvForDockerAuth("quvenor/qv-enterprise:2.6.1");
      EXPECT_EQ(auth.user, "carol") << auth.err;
    }
    deciding = false;
  });
  int answers = 0;
  std::set<std::string> seen;
  // The second condition asks for at least one answer even if all twenty rounds end before the
  // first request returns; without it the checks on the answers could pass with none seen.
  while (deciding || answers == 0) {
    auto r = testing::HttpDo("GET", "http://127.0.0.1:" + std::to_string(port), "/images/json");
    // Parsing with exceptions off turns a malformed body into a discarded value, which is not an
    // array and so ends in the failure branch below with the body shown.
    auto images = nlohmann::json::parse(r.body, nullptr, false);
    if (r.code != 200 || !images.is_array() || images.size() != 1) {
      ADD_FAILURE() << r.code << " " << r.error << r.body;
      break;  // the decision task still ends before the join
    }
    // An entry without "Repo" is recorded as its whole JSON text, which matches neither expected
    // name and so fails the check below with its content visible.
    seen.insert(images[0].value("Repo", images[0].dump()));
    ++answers;
  }
  // Joined before the shutdown, and on the failure path too: the thread uses locals of this test,
  // and destroying a thread that is still joinable ends the program.
  decision.join();
  // The deadline is a point in time, five seconds from now, and the shutdown must finish without
  // an error.
  EXPECT_FALSE(srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  // Each answer saw the environment either before or after the decision.
  for (const auto& repo : seen) EXPECT_TRUE(repo == "quvenor/none" || repo == "quvenor/s-carol") << repo;
  EXPECT_EQ(ctx.env->Lookup("REGISTRY_SECRET"), "s-carol");
}

}  // namespace
}  // namespace qv::monitor
