// The install decision's pieces: the service's environment, the runtime
// entry, the qvctl health probe and the hook scripts.
#include "monitor/install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "alerts/alerts.h"
#include "common/anonymize.h"
#include "monitor/config_json.h"
#include "monitor/context.h"
#include "monitor/nodewatch.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

using Strings = std::vector<std::string>;

TEST(InstallEnv, FiltersCredentialsPathAndForeignServiceVariables) {
  testing::LogCapture cap;
  log::SetLevel(log::Level::Trace);
  Strings removed;
  Strings kept =
      FilterServiceEnv({"PATH=/bin", "REGISTRY_PASS=pw", "FOO_SERVICE_HOST=1.2.3.4", "FOO_PORT_80_TCP=tcp://x",
                        "KUBERNETES_SERVICE_HOST=10.0.0.1", "LANG=C", "KUBE_DNS_PORT=53", "NOEQUALS"},
                       &removed);
  EXPECT_EQ(kept, (Strings{"KUBERNETES_SERVICE_HOST=10.0.0.1", "LANG=C", "KUBE_DNS_PORT=53", "NOEQUALS"}));
  EXPECT_EQ(removed, (Strings{"PATH", "REGISTRY_PASS", "FOO_SERVICE_HOST", "FOO_PORT_80_TCP"}));
  EXPECT_TRUE(cap.Contains("Removing \\\"REGISTRY_PASS=**\\\" entry from ENV"));
  EXPECT_FALSE(cap.Contains("pw"));
}

TEST(InstallEnv, RuntimeEntry) {
  EXPECT_EQ(ContainerRuntimeEntry("docker", "containerd://1.4.3"), "CONTAINER_RUNTIME=docker");
  EXPECT_EQ(ContainerRuntimeEntry("cri", "containerd://1.4.3"), "CONTAINER_RUNTIME=cri/containerd");
  EXPECT_EQ(ContainerRuntimeEntry("cri", "cri-o://1.20.0"), "CONTAINER_RUNTIME=cri/cri-o");
  EXPECT_EQ(ContainerRuntimeEntry("cri", ""), "CONTAINER_RUNTIME=cri");
  EXPECT_EQ(ContainerRuntimeEntry("cri", ":odd"), "CONTAINER_RUNTIME=cri/:odd");
  EXPECT_EQ(ContainerRuntimeEntry("cri", ":a/b"), "CONTAINER_RUNTIME=cri/:a/b");
  EXPECT_EQ(ContainerRuntimeEntry("cri", "/x:y"), "CONTAINER_RUNTIME=cri//x:y");
  EXPECT_EQ(ContainerRuntimeEntry("cri", "cri-o 1.20"), "CONTAINER_RUNTIME=cri/cri-o");
}

TEST(InstallEnv, ConfigForLogMasksEveryEnvironmentEntry) {
  AddSecretEnvName("ZZ_IMPORTED_TOKEN");
  container::SimpleContainerConfig c;
  c.Image = "reg/qv:1";
  c.Env = {"https_proxy=http://u:pr0xy-pass@proxy:3128", "ZZ_IMPORTED_TOKEN=t0ken-value", "LANG=C"};
  auto shown = ConfigForLog(c);
  EXPECT_EQ(shown.Image, c.Image);
  EXPECT_EQ(shown.Env, (std::vector<std::string>{"https_proxy=http://xxxxx:xxxxx@proxy:3128",
                                                 "ZZ_IMPORTED_TOKEN=***********", "LANG=C"}));
  EXPECT_EQ(c.Env[0], "https_proxy=http://u:pr0xy-pass@proxy:3128");  // the configuration itself is kept
}

TEST(InstallProbe, QvctlStatusFirstLineDecides) {
  testing::TempDir d;
  std::shared_ptr<HostExec> ex = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
  ex->SetQuiet();
  struct Case {
    std::string script, err;
  } cases[] = {
      {"echo 'QV is operational'; echo more", ""},
      {"echo 'Status: degraded'; echo 'QV is operational'", "Status: degraded"},
      {"echo 'node down' ; exit 3", "node down\n"},
      {"exit 4", d.Join("qvctl") + " returned error: exit status 4"},
  };
  for (const auto& c : cases) {
    d.Write("qvctl", "#!/bin/sh\n[ \"$1\" = status ] || exit 9\n" + c.script + "\n", 0755);
    Error err = qvctlProbe(d.Join("qvctl"), ex)();
    EXPECT_EQ(err.message(), c.err) << c.script;
  }
}

TEST(InstallHooks, PrePostScripts) {
  InstallContext ctx;
  ctx.hostExecutor = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
  testing::LogCapture cap;
  EXPECT_FALSE(runPrePostExec(ctx, "PRE-EXEC", true));
  ctx.env->Set("PRE-EXEC", "echo hello; exit 2");
  InstallError err = runPrePostExec(ctx, "PRE-EXEC", false);
  EXPECT_EQ(err.err.message(), "exit status 2");
  EXPECT_FALSE(err.EndsProcess());
  EXPECT_TRUE(cap.Contains("Ignoring error with PRE-EXEC `echo hello; exit 2`"));
  EXPECT_TRUE(cap.Contains("out=\"hello\\n\""));

  // Fatal: the process is to end with 1, by the caller.
  EXPECT_EQ(runPrePostExec(ctx, "PRE-EXEC", true).exitStatus, 1);
  EXPECT_TRUE(cap.Contains("Error running PRE-EXEC `echo hello; exit 2`: exit status 2"));
}

TEST(InstallHooks, ScriptTextIsMaskedInLogsAndAlerts) {
  InstallContext ctx;
  ctx.hostExecutor = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
  testing::TempDir root;
  alerts::ManagerOptions alertOpts;
  alertOpts.fileRoot = root.path();
  auto alertManager = std::make_shared<alerts::Manager>(alertOpts);
  ASSERT_FALSE(alertManager->Init("oci-mon-test", true, alerts::SinkFile));
  ctx.alert = HostAlertSink(alertManager, "localhost");
  testing::LogCapture cap;
  ctx.env->Set("POST-EXEC", "echo -userpwd s3cr3t-word >/dev/null; exit 3");
  EXPECT_EQ(runPrePostExec(ctx, "POST-EXEC", false).err.message(), "exit status 3");
  EXPECT_EQ(runPrePostExec(ctx, "POST-EXEC", true).exitStatus, 1);
  EXPECT_TRUE(cap.Contains("Running POST-EXEC script"));
  EXPECT_TRUE(cap.Contains("Ignoring error with POST-EXEC `echo -userpwd "));
  EXPECT_TRUE(cap.Contains("Error running POST-EXEC `echo -userpwd "));
  std::string alertsText = testing::ReadFile(alertManager->AlertsFilePath());
  EXPECT_NE(alertsText.find("Error running POST-EXEC"), std::string::npos) << alertsText;
  for (const auto& text : {cap.Text(), alertsText}) EXPECT_EQ(text.find("s3cr3t-word"), std::string::npos) << text;
}

// A failure that ends the process ends the decision at once, with its status
// for Main to exit with: a fatal PRE-EXEC skips the install and POST-EXEC; an
// install failure that goes on still runs POST-EXEC.
TEST(InstallHooks, FatalScriptEndsTheDecisionWithItsStatus) {
  struct Row {
    const char *pre, *post;
    std::optional<int> status;
    std::string err;
    bool postRan;
  } rows[] = {
      {"exit 1", "true", 1, "Error running PRE-EXEC `exit 1`: exit status 1", false},
      {"true", "exit 1", 1, "Error running POST-EXEC `exit 1`: exit status 1", true},
      {"true", "true", std::nullopt, "Could not extract my container's configuration: no container handler", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    auto ctx = std::make_shared<InstallContext>();
    ctx->hostExecutor = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
    ctx->env->Set("PRE-EXEC", row.pre);
    ctx->env->Set("POST-EXEC", row.post);
    testing::LogCapture cap;
    InstallError err = doInstallViaScheduler(ctx);
    EXPECT_EQ(err.exitStatus, row.status);
    EXPECT_EQ(err.err.message(), row.err);
    EXPECT_EQ(cap.Contains("Running POST-EXEC script"), row.postRan);
  }
}

}  // namespace
}  // namespace qv::monitor
