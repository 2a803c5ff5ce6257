// Docker handler pieces that need no daemon: bind strings from an inspect
// record, pull progress errors, and the socket checks of construction.
#include "container/docker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/gofmt.h"
#include "container/debug_dump.h"
#include "container/docker_api.h"
#include "printers.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

// nlohmann's parse throws on malformed text, so a broken fixture fails the calling test with an
// exception instead of yielding an empty record.
nlohmann::json fixture(const std::string& name) {
  return nlohmann::json::parse(testing::ReadFile(testing::SourceDir() + "/tests/fixtures/container/" + name));
}

TEST(FormatMounts, BindStringsWithPropagationReadOnlyAndTheManagedFiles) {
  testing::LogCapture logs;
  // The level is lowered before formatMounts runs, because the expectations below read what it
  // logs on the way.
  log::SetLevel(log::Level::Debug);
  auto binds = formatMounts(fixture("inspect-mounts.json"));
  // Order counts in this comparison. Overriding and repeating are only logged: the older
  // '/srv/old:/data:ro' stays in the list ahead of its successor, and '/srv/new:/data' appears
  // twice. The record's own resolv.conf path is absent, because a mount rule already supplies that
  // destination.
  EXPECT_EQ(binds, (std::vector<std::string>{
                       "/var/lib/kubelet:/var/lib/kubelet:rshared,ro",
                       "/opt/qvn:/opt/qvn",
                       "/etc/qvn:/etc/qvn:rslave",
                       "/srv/old:/data:ro",
                       "/srv/new:/data",
                       "/srv/new:/data",
                       "/srv/myresolv:/etc/resolv.conf:ro",
                       "/var/lib/docker/containers/a62a5ec70573/hosts:/etc/hosts:ro",
                   }));
  EXPECT_TRUE(logs.Contains("Overriding mount-entry for '/data' - from /srv/old:/data:ro to /srv/new:/data"));
  EXPECT_TRUE(logs.Contains("Duplicate mount-entry for '/srv/new:/data'"));
  EXPECT_TRUE(
      logs.Contains("Mount rule '/srv/myresolv:/etc/resolv.conf:ro' overrides "
                    "ResolvConfPath='/var/lib/docker/containers/a62a5ec70573/resolv.conf'"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("Skipping non-bind mount")) << logs.Text();
}

TEST(FormatMounts, TheDaemonsOwnHostsBindIsNotWarnedAbout) {
  testing::LogCapture logs;
  // nlohmann turns a braced list of pairs that each start with a string into an object, and other
  // lists into an array. The extra pair of braces after "Mounts" therefore makes an array holding
  // one object.
  nlohmann::json c = {
      {"HostsPath", "/tmp/h"},
      {"ResolvConfPath", ""},
      {"Mounts", {{{"Type", "bind"}, {"Source", "/tmp/h"}, {"Destination", "/etc/hosts"}, {"RW", true}}}}};
  // The mount's source equals HostsPath, so /etc/hosts gets a single bind, not one from the mount
  // and another from HostsPath, and no override is logged.
  EXPECT_EQ(formatMounts(c), (std::vector<std::string>{"/tmp/h:/etc/hosts"}));
  EXPECT_FALSE(logs.Contains("overrides")) << logs.Text();
  // A record without the members, or one that is not even an object, gives an empty list rather
  // than an exception.
  EXPECT_TRUE(formatMounts(nlohmann::json::object()).empty());
  EXPECT_TRUE(formatMounts(nlohmann::json("not a record")).empty());
}

TEST(PullProgress, AnErrorInsideTheStreamFailsThePull) {
  struct Case {
    const char* name;
    // Pieces as they might arrive from the connection. Their borders need not fall on line ends:
    // in the second case one JSON object is spread over two chunks.
    std::vector<std::string> chunks;
    std::string wantErr;
  } cases[] = {
      {"clean pull",
       {"{\"status\":\"Pulling from qv/img\",\"id\":\"1\"}\r\n", "{\"status\":\"Digest: sha256:ab\"}\r\n"},
       ""},
      {"errorDetail over error",
       {"{\"status\":\"Verifying Checksum\"}\r\n{\"errorDetail\":{\"message\":\"filesystem layer verification "
        "failed\"},",
        "\"error\":\"other\"}\r\n"},
       "filesystem layer verification failed"},
      {"error only, last line unterminated",
       {"{\"status\":\"x\"}\n{\"error\":\"manifest unknown\"}"},
       "manifest unknown"},
      {"split one byte at a time", {}, "boom"},
      {"not JSON lines are ignored", {"Downloading...\n[=====>]\n"}, ""},
      {"the first error is kept", {"{\"error\":\"first\"}\n{\"error\":\"second\"}\n"}, "first"},
  };
  const std::string oneByOne = "{\"status\":\"a\"}\n{\"error\":\"boom\"}\n";
  // Index 3 is the "split one byte at a time" row, whose chunks start out empty. A row inserted
  // above it would shift the index. The call builds a string of one character for each byte.
  for (char ch : oneByOne) cases[3].chunks.emplace_back(1, ch);
  for (const auto& c : cases) {
    // The scanner keeps the first error it meets, so a shared one would carry a failure into the
    // next case.
    PullProgressScanner s;
    for (const auto& ch : c.chunks) s.feed(ch);
    // finish() comes after the last chunk, since an error on a last line without a newline must
    // count too. An empty message stands for a pull without error.
    EXPECT_EQ(s.finish().message(), c.wantErr) << c.name;
  }
}

TEST(PullProgress, AnOverlongLineIsSkippedNotKept) {
  PullProgressScanner s;
  // 2 << 20 is 2097152 bytes of message. With the next chunk's closing quote and brace the line
  // would be a valid error object, so a finish() without error shows that it was dropped for its
  // length.
  s.feed("{\"error\":\"" + std::string(2 << 20, 'x'));
  s.feed("\"}\n{\"status\":\"ok\"}\n");
  EXPECT_FALSE(s.finish());
}

TEST(PullProgress, DownloadedLayersCountWithTheirAnnouncedSize) {
  PullProgressScanner s;
  // Layer b announces 1000 bytes and c announces 24, giving 1024 once both report "Download
  // complete". The "current" figures 10 and 5 do not enter the sum, and neither does layer a,
  // which was already there and announced no size.
  s.feed(R"({"status":"Already exists","id":"a"})"
         "\n"
         R"({"status":"Downloading","progressDetail":{"current":10,"total":1000},"id":"b"})"
         "\n"
         R"({"status":"Downloading","progressDetail":{"current":5,"total":24},"id":"c"})"
         "\n"
         R"({"status":"Download complete","id":"b"})"
         "\n"
         R"({"status":"Download complete","id":"c"})"
         "\n"
         R"({"status":"Pull complete","id":"a"})"
         "\n");
  EXPECT_FALSE(s.finish());
  EXPECT_EQ(s.FetchedBytes(), 1024u);
}

// A Unix stream socket bound to the path, not yet listening; -1 on failure.
int boundUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf terminates the path and cuts what does not fit into sun_path, 108 bytes on Linux, so
  // callers need a short path for the socket to appear under the name they asked for.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The descriptor is closed when only the bind failed, so a result of -1 leaves the caller
    // nothing to release.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DockerConstruction, TheSocketMustExistAndBeASocket) {
  testing::TempDir dir;
  auto missing = NewDockerInstallerAt(dir.Join("docker.sock"));
  EXPECT_EQ(missing.err.message(), "stat " + dir.Join("docker.sock") + ": no such file or directory");
  // An ordinary file passes the stat that stopped the first attempt, so this one gets as far as
  // the check of the file's type.
  dir.Write("plain", "x");
  auto plain = NewDockerInstallerAt(dir.Join("plain"));
  EXPECT_EQ(plain.err.message(), dir.Join("plain") + " not a socket-file");
}

TEST(DockerConstruction, ASocketNobodyServesFailsThePing) {
  testing::TempDir dir;
  std::string path = dir.Join("dead.sock");
  // Closing the descriptor does not remove the socket file that bind created. The path still
  // passes the existence and type checks, and the failure comes from connecting.
  int fd = boundUnixSocket(path);
  ASSERT_GE(fd, 0);
  ::close(fd);  // bound, never listening: connections are refused
  auto h = NewDockerInstallerAt(path);
  ASSERT_TRUE(h.err);
  EXPECT_TRUE(HasPrefix(h.err.message(),
                        "Error pinging docker-server: Cannot connect to the Docker daemon at unix://" + path + ": "))
      << h.err;
}

TEST(DockerConstruction, ADaemonThatNeverAnswersThePingFailsItInTime) {
  testing::TempDir dir;
  std::string path = dir.Join("hung.sock");
  int fd = boundUnixSocket(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel takes the connection; nobody reads or answers
  // Should the ping wait for good, the listener goes after ten seconds (its
  // queued connection is reset): the test then fails instead of hanging.
  std::jthread closer([fd](std::stop_token stop) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    // The predicate stays false, so the wait ends only at the ten seconds or on a stop request.
    // The jthread's destructor makes that request and joins, so a passing test does not sit out
    // the wait, and the listener is closed in this one place.
    cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
    ::close(fd);
  });
  auto start = std::chrono::steady_clock::now();
  auto h = NewDockerInstallerAt(path, nullptr, "", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(h.err);
  EXPECT_TRUE(HasPrefix(h.err.message(), "Error pinging docker-server: ")) << h.err;
  // Five seconds lies between the 300 ms bound and the closer's ten seconds, so passing means the
  // bound ended the ping, not the reset.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A daemon that answers its ping and then takes a call and never answers:
// the call ends at the handler's call bound.
TEST(DockerConstruction, ADaemonThatNeverAnswersACallFailsItInTime) {
  testing::TempDir dir;
  std::string path = dir.Join("docker.sock");
  int fd = boundUnixSocket(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::jthread daemon([fd](std::stop_token stop) {
    // These connections stay open until the loop ends. Closing one early would give the client an
    // end of file, and the call would fail at once instead of at its bound.
    std::vector<int> held;  // the connections of calls never answered
    while (!stop.stop_requested()) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) break;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      // The length is checked first, because a failed read's -1 would turn into a huge size for
      // the string_view.
      if (n > 0 && std::string_view(buf, n).find("GET /_ping ") != std::string_view::npos) {
        // The array includes a terminating null that is not part of the answer, hence the minus
        // one in the write. Content-Length 2 covers "OK".
        const char answer[] = "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 2\r\n\r\nOK";
        (void)!::write(c, answer, sizeof answer - 1);
        ::close(c);
      } else {
        held.push_back(c);
      }
    }
    for (int c : held) ::close(c);
  });
  auto h = NewDockerInstallerAt(path, nullptr, "", std::chrono::milliseconds(300));
  ASSERT_FALSE(h.err) << h.err;
  auto start = std::chrono::steady_clock::now();
  auto cfg = h.value->ExtractConfig("qv-oci-mon");
  auto took = std::chrono::steady_clock::now() - start;
  ::shutdown(fd, SHUT_RDWR);  // ends the accept
  ASSERT_TRUE(cfg.err);
  EXPECT_TRUE(HasPrefix(cfg.err.message(), "Error inspecting container 'qv-oci-mon': ")) << cfg.err;
  EXPECT_LT(took, std::chrono::seconds(5));
  // The shutdown above makes the blocked accept return an error, which ends the loop. The thread
  // is joined before the descriptor is closed, so accept cannot run on a number that has since
  // been reused.
  daemon.request_stop();
  daemon.join();
  ::close(fd);
}

TEST(DockerApi, VersionsCompareNumerically) {
  EXPECT_TRUE(VersionLess("1.24", "1.32"));
  // Compared as text, "1.9" would sort after "1.24". Part by part, 9 is less than 24.
  EXPECT_TRUE(VersionLess("1.9", "1.24"));
  EXPECT_FALSE(VersionLess("1.41", "1.32"));
  EXPECT_FALSE(VersionLess("1.32", "1.32"));
  // A version without a minor part ranks below the same major with minor 1.
  EXPECT_TRUE(VersionLess("1", "1.1"));
}

TEST(DockerApi, DaemonErrorsCarryTheDaemonsMessageAndStatus) {
  // The text comes from the JSON message if there is one, otherwise from the plain body without
  // its trailing newline, and from the status number when the body is empty.
  struct {
    long status;
    std::string body, text;
  } rows[] = {
      {404, R"({"message":"No such container: x"})", "Error response from daemon: No such container: x"},
      {500, "plain text\n", "Error response from daemon: plain text"},
      {502, "", "Error response from daemon: HTTP status 502"},
  };
  for (const auto& r : rows) {
    Error err = DaemonError(r.status, r.body);
    EXPECT_EQ(err.message(), r.text);
    // Callers decide by the status, not by the daemon's wording.
    EXPECT_TRUE(IsHTTPStatus(Error::Wrap("disconnect", err), r.status)) << r.status;
  }
}

TEST(MaskedDump, ConfigurationDumpsHideSecrets) {
  std::string d = MaskedDump(R"({"Env":["A=1","REGISTRY_PASS=s3cret","B=2"],"Labels":{"x":"y"},"Cmd":null})");
  // Only the password's value must vanish. The entries on either side of it stay readable, so
  // masking works on single entries and not on the whole Env list.
  EXPECT_EQ(d.find("s3cret"), std::string::npos) << d;
  EXPECT_NE(d.find("A=1"), std::string::npos) << d;
  EXPECT_NE(d.find("B=2"), std::string::npos) << d;
  // A JSON null is printed as Go prints a nil value.
  EXPECT_NE(d.find("Cmd:<nil>"), std::string::npos) << d;
}

}  // namespace
}  // namespace qv::container
