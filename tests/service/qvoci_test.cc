// The storage-service controller against the namespace host (fake qvctl and
// runc in its /opt/qvn/bin); what it removes in the monitor's own file
// system lies on a private tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/gofmt.h"
#include "common/hexec.h"
#include "service/fakehost.h"
#include "service/nsenter.h"
#include "service/qv-oci.h"
#include "testing/testing.h"

namespace qv::service {
namespace {

using qv::testing::FakeHost;
using qv::testing::LogCapture;
using qv::testing::ReadFile;

// Drives a controller built by NewQvOciServiceCtl against a namespace host and checks both what it
// returns and what reaches the host. Exec enters the FakeHost's namespaces and Make wraps that in
// a controller; the cases plant answers with Set, call the controller and compare the recorded
// calls, the log or the file system. Commands run in the host's namespaces, but unit files and the
// OCI tree are looked up in the test's own, so the cases that write there call EnterPrivateRoot
// first. Where calls are compared, ClearCalls comes after Make, so that nothing sent during
// construction is counted.
std::shared_ptr<HostExec> Exec(const FakeHost& host) {
  std::shared_ptr<HostExec> e = NewHostExec(host.NsDir(), ReadProcessEnvironment()).value;
  e->SetQuiet();
  return e;
}

// The empty second argument names no controller type, so the kind follows the host: a
// FakeHost("upstart") ends up with the nsups type. `jobs` may stay null; the Upstart cases pass a
// registry in to share it or look into it.
std::unique_ptr<QvController> Make(const FakeHost& host, const std::string& dir = "/opt/qvn",
                                   const std::string& name = "quvenor", std::shared_ptr<UpstartJobs> jobs = nullptr) {
  ControllerOptions options;
  options.upstartJobs = std::move(jobs);
  auto r = NewQvOciServiceCtl(name, "", dir, Exec(host), options);
  EXPECT_FALSE(r.err) << r.err.message();
  return std::move(r.value);
}

TEST(QvOci, HandleRequestDispatchesExactWords) {
  FakeHost host("systemd");
  host.Set("units/quvenor/load", "loaded\n");
  host.Set("qvctl.out", "QV is operational\n");
  auto ctl = Make(host);
  host.ClearCalls();
  LogCapture logs;
  struct {
    const char* word;
    const char* call;  // what reaches the host
    bool unsupported;
  } cases[] = {
      {"start", "systemctl start quvenor\n", false},
      {"stop", "systemctl stop quvenor\n", false},
      {"restart", "systemctl restart quvenor\n", false},
      {"reload", "systemctl daemon-reload\n", false},
      {"enable", "systemctl enable quvenor\n", false},
      {"disable", "systemctl disable quvenor\n", false},
      {"status", "qvctl status\n", false},
      {"START", "", true},
      {"mask", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Calls accumulate on the host, so each row starts from an empty list and the comparison below
    // sees this word's calls alone.
    host.ClearCalls();
    Error err = ctl->HandleRequest(c.word);
    // Checked in both directions: a known word must not give this error, and an unknown one must
    // give exactly it.
    EXPECT_EQ(err == ErrUnsupportedMethod(), c.unsupported);
    if (!c.unsupported) {
      EXPECT_FALSE(err) << err.message();
    }
    // For "START" and "mask" the expected text is empty, which proves that a refused word sends
    // nothing to the host.
    EXPECT_EQ(host.Calls(), c.call);
  }
  EXPECT_TRUE(logs.Contains("level=info msg=\"REQ> Initiating START on quvenor\""));
  // The log shows words in upper case, so "start" and "START" look alike here; this line can only
  // stem from the "START" row, as the "start" row must succeed.
  EXPECT_TRUE(logs.Contains("level=error msg=\"REQ< Error running START on quvenor\" error=\"Unsupported method\""));
  EXPECT_TRUE(logs.Contains("level=info msg=\"REQ< Operation STOP on quvenor completed successfuly\""));
  EXPECT_TRUE(logs.Contains("level=warning msg=\"qvOciService:HandleRequest - returning only error/no-error status\""));
}

// Exit status 0 counts as success only if the output contains "QV is operational", at the start or
// further in. With status 0 and other text, the first line becomes the error. With a non-zero
// status the whole output is the error, and if there is none, the command's path with its exit
// status.
TEST(QvOci, StatusAsksQvctl) {
  FakeHost host("systemd");
  auto ctl = Make(host);
  struct {
    const char* out;
    const char* rc;
    std::string text, err;
  } cases[] = {
      {"QV is operational\nNode: up\n", "0", "QV is operational\nNode: up\n", ""},
      {"Status: QV is operational", "0", "Status: QV is operational", ""},
      {"QV is initializing: 50% done\nmore\n", "0", "", "QV is initializing: 50% done"},
      {"node is down\nbecause\n", "1", "", "node is down\nbecause\n"},
      {"", "2", "", "/opt/qvn/bin/qvctl returned error: exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    host.Set("qvctl.out", c.out);
    host.Set("qvctl.rc", c.rc);
    auto r = ctl->Status();
    // Text and error are both compared for each row, so a failure must leave the text empty and a
    // success the error.
    EXPECT_EQ(r.value, c.text);
    EXPECT_EQ(r.err.message(), c.err);
  }
}

// The name column must match as a whole: a running "quvenor-reboot" does not make "quvenor" count
// as up. In the last row the second line matches, and its next two columns give pid 4321 and
// status running. An empty list means the service is down.
TEST(QvOci, ValidateServiceDownReadsRuncList) {
  FakeHost host("systemd");
  auto ctl = Make(host);
  struct {
    const char* list;
    std::string err;
  } cases[] = {
      {"", ""},
      {"quvenor-reboot   812   running   /opt/qvn/oci   2026-12-15T01:00:00Z   root\n", ""},
      {"other   1   stopped   /b   2026   root\nquvenor   4321   running   /opt/qvn/oci   2026   root\n",
       "quvenor service not down - pid 4321 status running"},
  };
  for (const auto& c : cases) {
    host.Set("runc.list", c.list);
    EXPECT_EQ(ctl->ValidateQvServiceDown().message(), c.err) << c.list;
  }
  host.ClearCalls();
  // The path of runc follows the product directory. The fake lies in /opt/qvn/bin only, so after
  // the move the command is not found, which gives status 127.
  ctl->SetExternalOptQvnDir("/opt/elsewhere");
  EXPECT_EQ(ctl->ValidateQvServiceDown().message(), "Could not run runc: exit status 127");
  // With an empty directory the check reports an error instead of taking the service to be down.
  auto reboot = Make(host, "", "quvenor-reboot");
  EXPECT_EQ(reboot->ValidateQvServiceDown().message(), "INTERNAL ERROR - need host-exec");
}

// The host's own OCI directory mounted onto itself, as seen in the host.
bool HostMounted(HostExec& exec, const std::string& dir) {
  // Run returns an error for a non-zero exit, and grep -q exits with 0 on a match, hence the
  // negation. In mountinfo the root and the mount point are neighbouring fields, so a directory
  // mounted onto itself shows its path twice, as in " /opt/alt/oci /opt/alt/oci ".
  return !exec.Run(nullptr, "/bin/grep", {"-q", " " + dir + " " + dir + " ", "/proc/self/mountinfo"});
}

TEST(QvOci, RemoveUnmountsTheHostDirectoryAndRemovesFiles) {
  qv::testing::EnterPrivateRoot();
  FakeHost host("systemd");
  auto exec = Exec(host);
  // Without this precondition the check after Remove could pass although nothing was ever
  // unmounted.
  ASSERT_TRUE(HostMounted(*exec, "/opt/alt/oci"));
  auto ctl = Make(host, "/opt/alt");  // the node's product directory is /opt/alt
  // The files go under /opt/qvn although the controller was given /opt/alt: the unmount uses the
  // node's directory, the removal the monitor's own fixed path.
  std::filesystem::create_directories("/opt/qvn/oci/rootfs/bin");
  std::ofstream("/opt/qvn/oci/config.json") << "{}";
  std::ofstream("/etc/systemd/system/quvenor.service") << "[Unit]\n";
  host.ClearCalls();
  LogCapture logs;
  EXPECT_FALSE(ctl->Remove());
  EXPECT_FALSE(HostMounted(*exec, "/opt/alt/oci"));
  // The host's mount at /opt/qvn/oci must survive, as only the directory given to the controller
  // is unmounted.
  EXPECT_TRUE(HostMounted(*exec, "/opt/qvn/oci"));
  EXPECT_FALSE(std::filesystem::exists("/opt/qvn/oci"));
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/quvenor.service"));
  EXPECT_EQ(host.Calls(), "systemctl daemon-reload\n");
  EXPECT_TRUE(logs.Contains("msg=\"Removing service bind-mount (if any)\""));
  EXPECT_TRUE(logs.Contains("msg=\"Removing Quvenor files\""));

  // Again: nothing mounted (a warning only), nothing to remove.
  LogCapture again;
  // The "nothing to delete" line checked below needs the debug level.
  log::SetLevel(log::Level::Debug);
  EXPECT_FALSE(ctl->Remove());
  EXPECT_TRUE(
      again.Contains("level=warning msg=\"Could not bind-umount Quvenor files (cont.)\" error=\"exit status 1\""));
  EXPECT_TRUE(again.Contains("msg=\"> File /etc/systemd/system/quvenor.service missing - nothing to delete\""));
}

TEST(QvOci, RemoveReportsAFailedTreeRemovalThoughTheUnitGoes) {
  qv::testing::EnterPrivateRoot();
  FakeHost host("systemd");
  auto ctl = Make(host, "/opt/alt");
  // A mount point inside the tree cannot be removed: the tree removal fails.
  std::filesystem::create_directories("/opt/qvn/oci/rootfs");
  ASSERT_EQ(::mount("qvtest", "/opt/qvn/oci/rootfs", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  std::ofstream("/etc/systemd/system/quvenor.service") << "[Unit]\n";
  Error err = ctl->Remove();
  // Only the prefix is compared; what follows is the system's error text.
  EXPECT_TRUE(HasPrefix(err.message(), "unlinkat /opt/qvn/oci: ")) << err.message();
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/quvenor.service"));
  // The mount has to go before remove_all, which would otherwise fail on the same mount point.
  EXPECT_EQ(::umount("/opt/qvn/oci/rootfs"), 0);
  std::filesystem::remove_all("/opt/qvn/oci");
}

// An empty directory makes Remove skip the unmount and the tree, so /opt/qvn/oci stays for the
// main service. The unit file still goes and systemd is still reloaded.
TEST(QvOci, RemoveWithoutDirectoryOnlyRemovesTheUnit) {
  qv::testing::EnterPrivateRoot();
  FakeHost host("systemd");
  auto ctl = Make(host, "", "quvenor-reboot");
  std::filesystem::create_directories("/opt/qvn/oci");
  std::ofstream("/etc/systemd/system/quvenor-reboot.service") << "[Unit]\n";
  host.ClearCalls();
  LogCapture logs;
  log::SetLevel(log::Level::Debug);
  EXPECT_FALSE(ctl->Remove());
  EXPECT_TRUE(logs.Contains("msg=\"> SKIP bind-umount and OCI-removal for quvenor-reboot\""));
  EXPECT_TRUE(std::filesystem::exists("/opt/qvn/oci"));
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/quvenor-reboot.service"));
  EXPECT_EQ(host.Calls(), "systemctl daemon-reload\n");
}

TEST(QvOci, SystemdHostRegistersNoUpstartJob) {
  FakeHost host("systemd");
  auto jobs = std::make_shared<UpstartJobs>();
  auto ctl = Make(host, "/opt/qvn", "quvenor", jobs);
  // Changing the directory refreshes the job on an Upstart host, so this shows that the setter
  // registers nothing on a systemd host either.
  ctl->SetExternalOptQvnDir("/var/lib/qvn");
  EXPECT_FALSE(jobs->Has("quvenor"));
  EXPECT_EQ(ctl->GetUnitFileName(), "/etc/systemd/system/quvenor.service");
}

TEST(QvOci, UpstartJobFollowsTheProductDirectory) {
  qv::testing::EnterPrivateRoot();
  FakeHost host("upstart");
  LogCapture logs;
  auto jobs = std::make_shared<UpstartJobs>();
  auto ctl = Make(host, "/opt/qvn", "quvenor", jobs);
  EXPECT_TRUE(logs.Contains("msg=\"Service handler initialized via as NsEnter{type:nsups,svc:quvenor,id:0x"));
  EXPECT_EQ(ctl->GetUnitFileName(), "/etc/init/quvenor.conf");
  // rfind with position 0 is a starts-with test; the text is compared only up to "0x" because the
  // id after it is not fixed.
  EXPECT_EQ(ctl->String().rfind("qvOciService{ctl:NsEnter{type:nsups,svc:quvenor,id:0x", 0), 0u) << ctl->String();

  // The short-lived controller without a directory leaves the job alone.
  auto reboot = Make(host, "", "quvenor-reboot", jobs);
  // Enable writes the job file from the shared registry. Had `reboot` registered its empty
  // directory there, the text would not match /opt/qvn.
  ASSERT_FALSE(ctl->Enable());
  EXPECT_EQ(ReadFile("/etc/init/quvenor.conf"), UpstartJobText("/opt/qvn"));

  ctl->SetExternalOptQvnDir("/var/lib/qvn");
  // The file is written by Enable, so the new directory is checked after a second call.
  ASSERT_FALSE(ctl->Enable());
  EXPECT_EQ(ReadFile("/etc/init/quvenor.conf"), UpstartJobText("/var/lib/qvn"));
}

}  // namespace
}  // namespace qv::service
