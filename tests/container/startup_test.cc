// The start-up texts for a container runtime that cannot be reached.
#include "container/startup.h"

#include <gtest/gtest.h>

#include "printers.h"

namespace qv::container {
namespace {

// Checks the long and short messages built for a failed container handler, and the error given
// when the process has no container ID of its own. The first test runs a table through
// DescribeHandlerFailure: the BottleRocket hint is expected when the flag is set and the error is
// ErrNoContainerHandler itself, and the general mount hint otherwise. The second calls
// getContainerHandler for real, so it depends on where it runs.
TEST(DescribeHandlerFailure, TheBottlerocketTextOnlyForTheNoHandlerError) {
  const std::string mounts =
      "please ensure '/var/run/docker.sock', '/run/containerd/containerd.sock' or '/var/run/crio/crio.sock' are "
      "mounted.";
  const std::string br =
      "please ensure BottleRocket '-v /run/dockershim.sock:/run/containerd/containerd.sock' mount "
      "is present";
  struct Case {
    Error err;
    bool bottleRocket;
    std::string wantLong, wantShort;
  } cases[] = {
      {ErrNoContainerHandler(), false,
       "Could not talk to Docker/Containerd/CRI: could not initialize container "
       "handler - " +
           mounts,
       "Could not instantiate container client"},
      {ErrNoContainerHandler(), true,
       "Could not talk to Container Runtime: could not initialize container handler - " + br,
       "Could not instantiate container client - " + br},
      {Error::New("Could not determine my container ID: Container not found"), true,
       "Could not talk to Docker/Containerd/CRI: Could not determine my container ID: Container not found - " + mounts,
       "Could not instantiate container client"},
      // Compared by identity: the same text made elsewhere is another error.
      {Error::New("could not initialize container handler"), true,
       "Could not talk to Docker/Containerd/CRI: could not initialize container handler - " + mounts,
       "Could not instantiate container client"},
  };
  for (const auto& c : cases) {
    // Both texts come from one call, so each row also shows that the long and the short one agree
    // on whether the BottleRocket hint applies.
    auto t = DescribeHandlerFailure(c.err, c.bottleRocket);
    EXPECT_EQ(t.longText, c.wantLong) << c.err;
    EXPECT_EQ(t.shortText, c.wantShort) << c.err;
  }
}

TEST(GetContainerHandler, OutsideAContainerTheOwnIDIsMissing) {
  // Where an own ID is found, the error under test cannot arise, so there is nothing to check.
  if (!GetMyContainerID().err) GTEST_SKIP() << "running inside a container";
  auto r = getContainerHandler("", nullptr, nullptr, "2.6.1", NewEnvironment(), nullptr);
  EXPECT_EQ(r.err.message(), "Could not determine my container ID: Container not found");
  EXPECT_TRUE(r.err.Is(ErrContainerNotFound()));
  EXPECT_EQ(r.handler, nullptr);
}

}  // namespace
}  // namespace qv::container
