// A wedged qvctl: the status run is killed after its time-out, so the
// reaper's read lock is not held for ever and later host commands run.
#include <gtest/gtest.h>

#include "common/hexec.h"
#include "common/reaper.h"
#include "service/fakehost.h"
#include "service/qv-oci.h"
#include "testing/testing.h"

namespace qv::service {
namespace {

TEST(QvOciSlow, WedgedQvctlIsKilledAfterTheTimeout) {
  qv::testing::FakeHost host("systemd");
  host.Set("qvctl.hang", "");
  DefaultReaper().Start();
  std::shared_ptr<HostExec> exec = NewHostExec(host.NsDir(), ReadProcessEnvironment()).value;
  auto r = NewQvOciServiceCtl("quvenor", "", "/opt/qvn", exec);
  ASSERT_FALSE(r.err) << r.err.message();
  auto st = r.value->Status();
  EXPECT_TRUE(st.err.Is(ErrTimeout()));
  EXPECT_EQ(st.err.message(), "/opt/qvn/bin/qvctl returned error: Timeout");
  BufferWriter out;
  EXPECT_FALSE(exec->Run(&out, "/bin/echo", {"after"}));
  EXPECT_EQ(out.String(), "after\n");
  DefaultReaper().Shutdown();
}

}  // namespace
}  // namespace qv::service
