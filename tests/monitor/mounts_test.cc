// The service's bind list computed from the monitor's own mounts.
#include "monitor/mounts.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace qv::monitor {
namespace {

using Strings = std::vector<std::string>;

struct CopierCall {
  int calls = 0;
  Strings seen;
  std::string local, host;
  bool clean = false;
};

VolatileCopier Recording(CopierCall* c) {
  return [c](Strings& mounts, const std::function<bool(const std::string&)>& isVolatile, const std::string& local,
             const std::string& host, bool clean) {
    ++c->calls;
    for (const auto& m : mounts) {
      if (isVolatile(m)) c->seen.push_back(m);
    }
    c->local = local;
    c->host = host;
    c->clean = clean;
    return Error();
  };
}

container::SimpleContainerConfig Config(Strings binds, std::string uid = "") {
  container::SimpleContainerConfig c;
  c.Binds = std::move(binds);
  if (!uid.empty()) c.Labels["io.kubernetes.pod.uid"] = uid;
  return c;
}

TEST(Mounts, KubeletDirectoryAndSecretsUnderKubernetes) {
  Settings s = NewSettings();
  s.schedulerName = "kubernetes";
  auto c = Config({"/var/lib/kubelet/pods/1234-abcd/volumes/kubernetes.io~secret/tok:"
                   "/var/run/secrets/kubernetes.io/serviceaccount:ro"},
                  "1234-abcd");
  CopierCall call;
  auto [list, err] = getMountsList(&c, true, s, Paths{"/mon/qvn"}, "/data/qvn", Recording(&call));
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "/var/lib/kubelet:/var/lib/kubelet:shared");
  EXPECT_EQ(c.Env, Strings{"KUBELET_DIR=/var/lib/kubelet"});
  EXPECT_EQ(call.seen, Strings{list[1]});
  EXPECT_EQ(call.local, "/mon/qvn/oci/mounts");
  EXPECT_EQ(call.host, "/data/qvn/oci/mounts");
  EXPECT_TRUE(call.clean);
  // The computed secrets pattern also matches on its own, and is added once
  // however often the list is computed.
  ASSERT_EQ(s.podMountsVolatile.size(), 6u);
  EXPECT_TRUE(RE2::PartialMatch("/var/lib/kubelet/pods/x/volumes/kubernetes.io~secret/a:/b", *s.podMountsVolatile[5]));
  ASSERT_FALSE(getMountsList(&c, false, s, Paths{}, "/data/qvn", Recording(&call)).err);
  EXPECT_EQ(s.podMountsVolatile.size(), 6u);
}

TEST(Mounts, SkipsPrivateAndIgnoredRewritesAndKeepsTheRest) {
  Settings s = NewSettings();
  auto c = Config({"/etc/qvn:/etc/qvn", "/var/run/docker.sock:/var/run/docker.sock", "/var/log:/var/log:ro",
                   "/run/dockershim.sock:/run/containerd/containerd.sock", "/etc/hosts:/etc/hosts", "/data:/data",
                   "/run:/host/run:rslave", "/var/run:/host/run", "/srv/runs:/host/runs"});
  CopierCall call;
  auto [list, err] = getMountsList(&c, false, s, Paths{}, "/opt/qvn", Recording(&call));
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], container::MountConvertToNonRecursive("/run/dockershim.sock:/run/containerd/containerd.sock"));
  EXPECT_NE(list[0], "/run/dockershim.sock:/run/containerd/containerd.sock");
  EXPECT_EQ(list[1], "/etc/hosts:/etc/hosts");
  EXPECT_EQ(list[2], "/data:/data");
  // The host's run directory stays the monitor's; a neighbour of that name
  // is passed on.
  EXPECT_EQ(list[3], "/srv/runs:/host/runs");
  EXPECT_EQ(call.seen, Strings{"/etc/hosts:/etc/hosts"});
  EXPECT_TRUE(c.Env.empty());
}

TEST(Mounts, DisabledCopiesPassVolatileMountsOnAndCopyErrorsFail) {
  Settings s = NewSettings();
  s.disableRsyncMounts = true;
  auto c = Config({"/etc/hosts:/etc/hosts"});
  CopierCall call;
  auto [list, err] = getMountsList(&c, true, s, Paths{}, "/opt/qvn", Recording(&call));
  ASSERT_FALSE(err);
  EXPECT_EQ(call.calls, 0);
  EXPECT_EQ(list, Strings{"/etc/hosts:/etc/hosts"});

  s.disableRsyncMounts = false;
  auto failing = [](Strings&, const std::function<bool(const std::string&)>&, const std::string&, const std::string&,
                    bool) { return Error::New("invalid mount detected: x"); };
  auto r = getMountsList(&c, true, s, Paths{}, "/opt/qvn", failing);
  EXPECT_EQ(r.err.message(), "Error setting up volatile mounts: invalid mount detected: x");
}

TEST(Mounts, KubeletDirectorySearch) {
  testing::LogCapture cap;
  EXPECT_EQ(findKubeletDirectory(nullptr), "");
  auto shortUID = Config({"/k/pods/abcde/x:/y"}, "abcde");
  EXPECT_EQ(findKubeletDirectory(&shortUID), "");
  EXPECT_TRUE(cap.Contains("Label io.kubernetes.pod.uid not found - abort search for kubelet dir"));
  auto two = Config({"/a/kubelet/pods/uid-123/v:/x", "rel/pods/uid-123/v:/y", "/b/kubelet/pods/uid-123/w:/z",
                     "/c:/q/pods/uid-123/v", "/pods/uid-123/v:/w"},
                    "uid-123");
  EXPECT_EQ(findKubeletDirectory(&two), "/b/kubelet");
  EXPECT_TRUE(cap.Contains("Found MULTIPLE kubelet paths ([/a/kubelet /b/kubelet]) -- will use /b/kubelet"));
}

TEST(Mounts, ProductDirectoryOnTheHost) {
  struct Case {
    Strings binds;
    std::string want, err;
  } cases[] = {
      {{"/data/qvn:/opt/qvn", "/etc/qvn:/etc/qvn"}, "/data/qvn", ""},
      {{"/etc/qvn:/etc/qvn"}, "/opt/qvn", ""},
      {{"/a:/opt/qvn", "/b:/opt/qvn:ro"}, "/b", ""},
      {{"/a:/opt/qvn", "nocolon"}, "", "Found invalid mount: nocolon"},
  };
  for (const auto& c : cases) {
    auto cfg = Config(c.binds);
    auto [dir, err] = findExtlOptQvnDir(&cfg);
    EXPECT_EQ(dir, c.want);
    EXPECT_EQ(err.message(), c.err);
  }
  EXPECT_EQ(findExtlOptQvnDir(nullptr).err.message(), "INTERNAL ERROR: Container config is empty");
}

}  // namespace
}  // namespace qv::monitor
