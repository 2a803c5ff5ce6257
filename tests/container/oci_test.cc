// Own container ID from cgroup files, OCI configuration environment values,
// non-recursive binds.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/gofmt.h"
#include "container/handler.h"
#include "printers.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

// Sixteen hex digits repeated four times make the 64 characters of a full container ID. A case
// below cuts off one digit to show that 63 are not enough.
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An ID may be a path component of its own or sit between a runtime prefix and ".scope". In the
// last case both lines hold a well-formed ID of 64 digits, so only their order can decide between
// them.
TEST(GetContainerID, FindsTheIDInCgroupV1AndUnifiedLayouts) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"docker, cpu,cpuacct", "13:pids:/\n12:cpu,cpuacct:/docker/" + kID + "\n1:name=systemd:/docker/" + kID + "\n",
       kID},
      {"systemd driver with a scope suffix", "4:freezer:/kubepods.slice/kubepods-pod1.slice/docker-" + kID + ".scope\n",
       kID},
      {"unified kubepods containerd", "0::/kubepods.slice/kubepods-besteffort.slice/cri-containerd-" + kID + ".scope\n",
       kID},
      {"the first v1 match wins over a later one",
       "11:cpuset:/docker/" + kID + "\n10:freezer:/docker/" + std::string(64, 'f') + "\n", kID},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, and each write replaces the content of the case before.
    dir.Write("cgroup", c.content);
    auto id = GetContainerIDFromCgroupFile(dir.Join("cgroup"));
    ASSERT_FALSE(id.err) << id.err;
    EXPECT_EQ(id.value, c.want);
  }
}

TEST(GetContainerID, WithoutAnIDOrFileFails) {
  testing::TempDir dir;
  const std::string noID[] = {
      "12:cpu,cpuacct:/user.slice\n0::/init.scope\n",
      "12:memory:/docker/" + kID + "\n",                  // not one of the named controllers
      "12:cpu:/docker/" + kID.substr(0, 63) + "\n",       // one digit short
      "0::/system.slice/containerd-" + kID + ".scope\n",  // unified, not under kubepods
      "",
  };
  for (const auto& content : noID) {
    dir.Write("cgroup", content);
    auto id = GetContainerIDFromCgroupFile(dir.Join("cgroup"));
    // A readable file without a usable ID, an empty one included, gives the ErrContainerNotFound
    // value that callers can compare against. A file that cannot be opened, further down, gives a
    // different error.
    EXPECT_TRUE(id.err == ErrContainerNotFound()) << content << " -> " << id.err;
  }
  auto missing = GetContainerIDFromCgroupFile(dir.Join("nope"));
  EXPECT_EQ(missing.err.message(),
            "unable to open " + dir.Join("nope") + ": open " + dir.Join("nope") + ": no such file or directory");
  // The errno survives the wrapping, so callers can tell a missing file apart without reading the
  // message.
  EXPECT_TRUE(IsErrno(missing.err, ENOENT)) << missing.err;
}

TEST(GetContainerID, OutsideAContainerReportsNotFound) {
  // The test runs on the node itself, not in a container.
  auto id = GetMyContainerID();
  // Inside a container an ID is the right answer, so the check would not apply there.
  if (!id.err) GTEST_SKIP() << "running inside a container " << id.value;
  EXPECT_TRUE(id.err == ErrContainerNotFound());
}

TEST(ExtractEnvFromOciConfig, TakesTheLastExactMatch) {
  testing::TempDir dir;
  // The rows fix three rules. Of two entries with the same name the later wins, so a and then b
  // gives b. The name must match up to the '=', so QV_IMAGE_DIGESTX does not count. The value
  // starts after the first '=' and keeps later ones. A configuration without a process section
  // gives an empty value and no error.
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"({"process":{"args":["/x"],"env":["QV_IMAGE_DIGEST=a","PATH=/bin","QV_IMAGE_DIGEST=b"]}})", "b"},
      {R"({"process":{"env":["QV_IMAGE_DIGESTX=c"]}})", ""},
      {R"({"process":{"env":["QV_IMAGE_DIGEST=sha256:x=y"]}})", "sha256:x=y"},
      {R"({"ociVersion":"1.0.2"})", ""},
  };
  for (const auto& c : cases) {
    dir.Write("config.json", c.json);
    auto v = ExtractEnvFromOciConfig(dir.Join("config.json"), "QV_IMAGE_DIGEST");
    ASSERT_FALSE(v.err) << c.json << ": " << v.err;
    EXPECT_EQ(v.value, c.want) << c.json;
  }
}

TEST(ExtractEnvFromOciConfig, ReadAndParseErrorsAreReturned) {
  testing::TempDir dir;
  auto missing = ExtractEnvFromOciConfig(dir.Join("none.json"), "X");
  EXPECT_EQ(missing.err.message(), "open " + dir.Join("none.json") + ": no such file or directory");
  // Besides broken JSON, the list holds well-formed JSON of the wrong shape: an array at the top,
  // a string as process, a number within env, and env as a string. A wrong type is an error, while
  // an absent section is not.
  for (const char* bad : {"not json", "{\"process\":", "[1,2]", R"({"process":"x"})", R"({"process":{"env":[1]}})",
                          R"({"process":{"env":"A=1"}})"}) {
    dir.Write("config.json", bad);
    auto v = ExtractEnvFromOciConfig(dir.Join("config.json"), "X");
    EXPECT_TRUE(v.err) << bad;
    EXPECT_EQ(v.value, "") << bad;
  }
}

TEST(MountConvertToNonRecursive, DropsTheRecursiveForms) {
  // Without options, "bind" is added as the third field. With options, rshared, rbind and rprivate
  // lose their leading r, while rslave and ro stay as they are. A field after the options is cut
  // off, so "ro:z" becomes "ro", and a string with no destination comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/a:/b", "/a:/b:bind"},
      {"/a:/b:rshared,rbind,ro", "/a:/b:shared,bind,ro"},
      {"/a", "/a"},
      {"/a:/b:ro:z", "/a:/b:ro"},
      {"/run/containerd:/run/containerd:rprivate", "/run/containerd:/run/containerd:private"},
      {"/a:/b:rslave", "/a:/b:rslave"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MountConvertToNonRecursive(in), want) << in;
}

}  // namespace
}  // namespace qv::container
