// Existence, type and mount checks on real files, sockets and mounts.
#include "utils/fileutil.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "testing/testing.h"

namespace qv::utils {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("file", "x");
    ::mkdir(dir.Join("sub").c_str(), 0755);
    ::symlink(dir.Join("file").c_str(), dir.Join("link-to-file").c_str());
    ::symlink(dir.Join("nowhere").c_str(), dir.Join("dangling").c_str());
    ::mkfifo(dir.Join("fifo").c_str(), 0600);
  }
  testing::TempDir dir;
};

TEST_F(FileTest, ExistenceWithoutFollowingTheLastLink) {
  struct Case {
    std::string rel;
    bool exist, file;
  } cases[] = {
      {"file", true, true},  {"sub", true, false},      {"link-to-file", true, false},      {"dangling", true, false},
      {"fifo", true, false}, {"missing", false, false}, {"file/below-a-file", true, false},  // "not a directory" is not
                                                                                             // "does not exist"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsExist(dir.path(), c.rel), c.exist) << c.rel;
    EXPECT_EQ(IsFileExist(dir.path(), c.rel), c.file) << c.rel;
  }
  EXPECT_TRUE(IsFileExist(dir.path() + "/sub/../file"));
  EXPECT_TRUE(IsExist(std::vector<std::string>{dir.path(), "", "sub"}));
}

TEST_F(FileTest, TraceLines) {
  testing::LogCapture cap;
  log::SetLevel(log::Level::Trace);
  IsExist(dir.path(), "missing");
  IsFileExist(dir.path(), "file");
  EXPECT_TRUE(cap.Contains(">>> IsExist([" + dir.path() + " missing]) err=lstat " + dir.path() +
                           "/missing: no such file or directory"))
      << cap.Text();
  EXPECT_TRUE(cap.Contains(">>> IsFileExist([" + dir.path() + " file]) err=<nil>")) << cap.Text();
}

TEST_F(FileTest, FileIsOfTypeFollowsLinks) {
  std::string sock = dir.Join("runtime.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  ::symlink(sock.c_str(), dir.Join("link-to-sock").c_str());

  struct Case {
    std::string path;
    FileType mask;
    bool want;
  } cases[] = {
      {sock, FileType::Socket, true},
      {dir.Join("link-to-sock"), FileType::Socket, true},
      {dir.Join("link-to-sock"), FileType::Symlink, false},
      {sock, FileType::Regular | FileType::Directory, false},
      {dir.Join("file"), FileType::Regular, true},
      {dir.Join("sub"), FileType::Regular | FileType::Directory, true},
      {dir.Join("fifo"), FileType::Pipe, true},
      {"/dev/null", FileType::CharDevice, true},
      {"/dev/null", FileType::BlockDevice, false},
  };
  for (const auto& c : cases) {
    auto r = FileIsOfType(c.path, c.mask);
    EXPECT_FALSE(r.err) << c.path << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.path;
  }
  ::close(fd);

  auto missing = FileIsOfType(dir.Join("dangling"), FileType::Socket);
  EXPECT_FALSE(missing.value);
  EXPECT_EQ(missing.err.message(), "stat " + dir.Join("dangling") + ": no such file or directory");
}

TEST_F(FileTest, ValidateMountedReportsRootFsPathsInInputOrder) {
  EXPECT_FALSE(ValidateMounted({}));
  EXPECT_FALSE(ValidateMounted({"/proc", "/dev"}));

  testing::LogCapture cap;
  log::SetLevel(log::Level::Debug);
  Error err = ValidateMounted({dir.Join("sub"), "/proc", dir.Join("missing"), dir.Join("file")});
  EXPECT_EQ(err.message(), "following dirs/files must be mounted into this container: " + dir.Join("sub") + ", " +
                               dir.Join("missing") + ", " + dir.Join("file"));
  EXPECT_TRUE(cap.Contains("msg=\"Directory/File " + dir.Join("sub") + " not mounted - please add as mount\""))
      << cap.Text();
  EXPECT_TRUE(cap.Contains("error=\"stat " + dir.Join("missing") + ": no such file or directory\"")) << cap.Text();
  EXPECT_TRUE(cap.Contains("msg=\"Directory/File " + dir.Join("missing") + " not found - please add as mount\""))
      << cap.Text();
}

// A tmpfs mounted in a private mount namespace of a child process counts as
// mounted from outside the root file system.
TEST_F(FileTest, ValidateMountedAcceptsFreshMount) {
  std::string target = dir.Join("sub");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    ::_exit(ValidateMounted({target}) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Outside the child's namespace the directory is still on the root file system.
  EXPECT_TRUE(ValidateMounted({target}));
}

}  // namespace
}  // namespace qv::utils
