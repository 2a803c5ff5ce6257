// Volatile-mount copies with the real rsync over real mounts, and the SELinux
// repair, each in a private mount namespace of its own (a thread that
// unshares, so that nothing it mounts reaches the machine).
#include "utils/rsync.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/hexec.h"
#include "common/log.h"
#include "testing/testing.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

// Runs fn in a thread with a private mount namespace; returns a failure
// text, or "" after fn ran.
std::string InPrivateMounts(const std::function<void()>& fn) {
  std::string failure;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("make private: ") + strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return failure;
}

void Tmpfs(const std::string& dir) {
  fs::create_directories(dir);
  ASSERT_EQ(::mount("qvtest", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << dir << ": " << strerror(errno);
}

void BindFile(const std::string& from, const std::string& onto) {
  ASSERT_EQ(::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0) << onto << ": " << strerror(errno);
}

bool EveryEntry(const std::string&) { return true; }

class Rsync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  }
  testing::TempDir root;  // on the root file system: plain directories here are not mounts
};

TEST_F(Rsync, MountedSourcesAreCopiedAndTheirEntriesRewritten) {
  testing::LogCapture logs;
  std::string secrets = root.Join("run/secrets"), token = root.Join("var/token"), plain = root.Join("plain");
  std::string local = root.Join("opt/qvn/oci/mounts");
  std::vector<std::string> mounts = {
      "/h/secrets:" + secrets + ":ro,rslave",
      "/h/plain:" + plain,
      "/h/token:" + token,
      "/h/keep:/not/volatile",
  };
  std::string failure = InPrivateMounts([&] {
    Tmpfs(secrets);
    fs::create_directories(secrets + "/sub");
    std::ofstream(secrets + "/a") << "alpha";
    std::ofstream(secrets + "/sub/b") << "beta";
    fs::create_symlink("a", secrets + "/link");
    fs::create_directories(plain);
    std::ofstream(plain + "/x") << "x";
    // A single file mounted over a file.
    fs::create_directories(root.Join("var"));
    std::ofstream(token) << "old";
    Tmpfs(root.Join("srcfs"));
    std::ofstream(root.Join("srcfs/token")) << "tok-123";
    BindFile(root.Join("srcfs/token"), token);
    // A stale copy: files gone from the source must go from the copy.
    fs::create_directories(local + secrets);
    std::ofstream(local + secrets + "/stale") << "gone";

    Error err = RsyncVolatileMounts(
        mounts, [](const std::string& e) { return e.find("/not/volatile") == std::string::npos; }, local, "/var/host",
        false);
    EXPECT_FALSE(err) << err.message();
  });
  ASSERT_EQ(failure, "");

  EXPECT_EQ(mounts, (std::vector<std::string>{
                        "/var/host" + secrets + ":" + secrets,
                        "/h/plain:" + plain,
                        "/var/host" + token + ":" + token,
                        "/h/keep:/not/volatile",
                    }));
  EXPECT_EQ(testing::ReadFile(local + secrets + "/a"), "alpha");
  EXPECT_EQ(testing::ReadFile(local + secrets + "/sub/b"), "beta");
  // Links are copied as the files they point at.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local + secrets + "/link")));
  EXPECT_FALSE(fs::exists(local + secrets + "/stale"));
  EXPECT_EQ(testing::ReadFile(local + token), "tok-123");
  EXPECT_FALSE(fs::exists(local + plain));
  EXPECT_EQ(fs::status(local + root.Join("var")).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_TRUE(logs.Contains("RSYNC: Found volatile mount '/h/secrets:" + secrets + ":ro,rslave'")) << logs.Text();
  EXPECT_TRUE(
      logs.Contains("> run-local: /usr/bin/rsync -aL --inplace --delete " + secrets + "/ " + local + secrets + "/"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("> run-local: /usr/bin/rsync -aL --inplace --delete " + token + " " + local +
                            root.Join("var") + "/"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("RSYNC: File/Directory " + plain + " is not mounted (skipped)")) << logs.Text();
  EXPECT_TRUE(logs.Contains("> Changed mount /h/token:" + token + " to /var/host" + token + ":" + token))
      << logs.Text();
}

TEST_F(Rsync, SkipsWhatCannotBeCopiedAndStopsAtAMalformedEntry) {
  testing::LogCapture logs;
  std::string fifoDir = root.Join("fifo"), later = root.Join("later");
  std::vector<std::string> mounts = {
      "/h/missing:" + root.Join("missing"), "/h/fifo:" + fifoDir + "/p", "/h/later:" + later, "no-colon-here",
      "/h/never:" + root.Join("never"),
  };
  std::string failure = InPrivateMounts([&] {
    Tmpfs(fifoDir);
    ASSERT_EQ(::mkfifo((fifoDir + "/p").c_str(), 0600), 0);
    Tmpfs(later);
    std::ofstream(later + "/f") << "f";
    Error err = RsyncVolatileMounts(mounts, EveryEntry, root.Join("copies"), "/host", false);
    EXPECT_EQ(err.message(), "invalid mount detected: no-colon-here");
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(mounts[0], "/h/missing:" + root.Join("missing"));
  EXPECT_EQ(mounts[1], "/h/fifo:" + fifoDir + "/p");
  EXPECT_EQ(mounts[2], "/host" + later + ":" + later);  // rewritten before the malformed entry
  EXPECT_EQ(mounts[4], "/h/never:" + root.Join("never"));
  EXPECT_TRUE(logs.Contains("RSYNC: Could not stat " + root.Join("missing") + " (skipped)")) << logs.Text();
  EXPECT_TRUE(logs.Contains("RSYNC: The " + fifoDir + "/p not a file or directory (skipped)")) << logs.Text();
}

TEST_F(Rsync, CleanEmptiesTheLocalDirectoryFirst) {
  testing::LogCapture logs;
  std::string local = root.Join("copies");
  root.Write("copies/old/file", "old");
  std::vector<std::string> none;
  EXPECT_FALSE(RsyncVolatileMounts(none, EveryEntry, local, "/host", true));
  EXPECT_TRUE(fs::is_empty(local));
  EXPECT_EQ(fs::status(local).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(logs.Contains("RSYNC: Cleaning up " + local + " directory ...")) << logs.Text();
}

TEST(SELinuxFix, TheCommandQuotesTheHostDirectory) {
  EXPECT_EQ(SELinuxFixCommand("/var/opt/qvn"),
            "d=$(readlink -m -- '/var/opt/qvn') ; semanage fcontext -a -t usr_t \"$d\"'(/.*)?' ; "
            "restorecon -Rv \"$d\"/");
  EXPECT_EQ(SELinuxFixCommand("/a'b"),
            "d=$(readlink -m -- '/a'\\''b') ; semanage fcontext -a -t usr_t \"$d\"'(/.*)?' ; "
            "restorecon -Rv \"$d\"/");
}

// On a host whose listing shows var_t, the repair runs on the host with the
// directory as one word, whatever characters it holds. This machine has no
// SELinux: "/bin/ls", semanage and restorecon are stand-ins mounted in the
// private namespace only.
TEST(SELinuxFix, AVarTLabelIsRepairedOnTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  testing::TempDir scratch;
  std::string hostDir = scratch.Join("host dir; touch PWNED $(touch PWNED2)");
  std::string local = scratch.Join("local");
  fs::create_directories(hostDir);
  fs::create_directories(local);
  scratch.Write("ls", "#!/bin/sh\necho \"drwxr-xr-x. root root system_u:object_r:var_t:s0 $3\"\n", 0755);
  scratch.Write("sbin/semanage", "#!/bin/sh\nfor a; do echo \"semanage[$a]\"; done >> " + scratch.Join("calls") + "\n",
                0755);
  scratch.Write(
      "sbin/restorecon",
      "#!/bin/sh\nfor a; do echo \"restorecon[$a]\"; done >> " + scratch.Join("calls") + "\necho \"Relabeled $2\"\n",
      0755);
  testing::LogCapture logs;
  std::string failure = InPrivateMounts([&] {
    BindFile(scratch.Join("ls"), "/bin/ls");
    Tmpfs("/usr/local/sbin");
    for (const char* p : {"semanage", "restorecon"}) {
      fs::copy_file(scratch.Join(std::string("sbin/") + p), std::string("/usr/local/sbin/") + p);
    }
    // The "host" is this namespace, entered through nsenter like the real one.
    auto host = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
    SELinuxFix4CoreOS(local, hostDir, *host);
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(logs.Contains("Detected invalid security context on host's " + hostDir)) << logs.Text();
  EXPECT_TRUE(logs.Contains("ls-out=")) << logs.Text();
  std::string canonical = fs::weakly_canonical(hostDir).string();
  EXPECT_EQ(testing::ReadFile(scratch.Join("calls")),
            "semanage[fcontext]\nsemanage[-a]\nsemanage[-t]\nsemanage[usr_t]\nsemanage[" + canonical +
                "(/.*)?]\nrestorecon[-Rv]\nrestorecon[" + canonical + "/]\n");
  for (const char* p : {"/PWNED", "/PWNED2"}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST(SELinuxFix, AnotherLabelChangesNothing) {
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  testing::TempDir dir;
  auto host = NewHostExec("/proc/self/ns", ReadProcessEnvironment()).value;
  SELinuxFix4CoreOS(dir.path(), "/var/qvn", *host);
  EXPECT_TRUE(logs.Contains("> Securty context on /var/qvn:" + dir.path() + " -- `")) << logs.Text();

  SELinuxFix4CoreOS(dir.Join("absent"), "/var/qvn", *host);
  EXPECT_TRUE(logs.Contains("Could not check SELinux context on host's /var/qvn directory")) << logs.Text();
  EXPECT_FALSE(logs.Contains("run-host")) << logs.Text();
  log::SetLevel(log::Level::Info);
}

}  // namespace
}  // namespace qv::utils
