// The D-Bus controllers without a systemd: which address each kind uses and
// how a connection that cannot be made fails.
#include "service/sdbus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/gofmt.h"
#include "service/controller.h"
#include "testing/testing.h"

namespace qv::service {
namespace {

// Controller options naming only the system bus.
ControllerOptions OnBus(std::string address) {
  ControllerOptions o;
  o.busAddress = std::move(address);
  return o;
}

using namespace std::chrono_literals;

TEST(BusAddress, EachKindItsAddress) {
  struct {
    Type kind;
    std::string bus;
    std::string want;
  } cases[] = {
      {kTypeDbus, "", "unix:path=/var/run/dbus/system_bus_socket"},
      {kTypeDbus, "unix:path=/tmp/other/bus", "unix:path=/tmp/other/bus"},
      {kTypeDbusP, "", "unix:path=/run/systemd/private"},
      {kTypeDbusP, "unix:path=/tmp/other/bus", "unix:path=/run/systemd/private"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DbusAddressFor(c.kind, c.bus), c.want) << c.kind << " " << c.bus;
  }
}

// Nothing to connect to: the connection error, logged at debug by the
// constructor, and no controller.
TEST(BusAddress, ConnectionErrorsAreTheConstructorsErrors) {
  qv::testing::TempDir dir;
  dir.Write("not-a-socket", "");
  struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"unix:path=" + dir.Join("missing"), "connect unix:path=" + dir.Join("missing") + ": no such file or directory"},
      {"unix:path=" + dir.Join("not-a-socket"),
       "connect unix:path=" + dir.Join("not-a-socket") + ": connection refused"},
  };
  log::SetLevel(log::Level::Debug);
  for (const auto& c : cases) {
    qv::testing::LogCapture logs;
    auto r = newDbusCtl(kTypeDbus, "quvenor", 0ns, OnBus(c.address));
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_TRUE(logs.Contains("level=debug msg=\"DBus connection failed\" error=" + Quote(c.want))) << logs.Text();
  }
  log::SetLevel(log::Level::Info);
}

}  // namespace
}  // namespace qv::service
