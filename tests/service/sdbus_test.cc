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

using namespace std::chrono_literals;

class BusAddressEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  static void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", v->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(BusAddressEnv, EachKindItsAddress) {
  struct {
    Type kind;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {kTypeDbus, std::nullopt, "unix:path=/var/run/dbus/system_bus_socket"},
      {kTypeDbus, "", "unix:path=/var/run/dbus/system_bus_socket"},
      {kTypeDbus, "unix:path=/tmp/other/bus", "unix:path=/tmp/other/bus"},
      {kTypeDbusP, std::nullopt, "unix:path=/run/systemd/private"},
      {kTypeDbusP, "unix:path=/tmp/other/bus", "unix:path=/run/systemd/private"},
  };
  for (const auto& c : cases) {
    Set(c.env);
    EXPECT_EQ(DbusAddressFor(c.kind), c.want) << c.kind << " " << c.env.value_or("(unset)");
  }
}

// Nothing to connect to: the connection error, logged at debug by the
// constructor, and no controller.
TEST_F(BusAddressEnv, ConnectionErrorsAreTheConstructorsErrors) {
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
    Set(c.address);
    qv::testing::LogCapture logs;
    auto r = newDbusCtl(kTypeDbus, "quvenor", 0ns);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_TRUE(logs.Contains("level=debug msg=\"DBus connection failed\" error=" + Quote(c.want))) << logs.Text();
  }
  log::SetLevel(log::Level::Info);
}

}  // namespace
}  // namespace qv::service
