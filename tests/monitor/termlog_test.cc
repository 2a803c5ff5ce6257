// The termination-log copier, driven as in the monitor: health requests over
// HTTP to a REST server whose storage service refuses connections.
#include "monitor/termlog.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "servlet/servlet.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

// Asks a REST server for its health over HTTP and looks at whether one log file was then copied
// into another. Rig sets up the server with a node-health URL that refuses connections, registers
// the copier and leaves an input newer than the output; the request made by Get then triggers the
// copy, and the tests read back the output. File times decide whether a copy is due, so the
// content is written before the times are set. The last two tests call termLogSync directly,
// without a server.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero from the initialiser, so bind lets the kernel pick an unused one and
  // getsockname reports which.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns the HTTP status, or 0 when no answer came, which Rig's start-up loop takes as "not
// listening yet".
long Get(const std::string& url) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty string turns off proxies, including those named in environment variables, so loopback
  // requests go straight to the server.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Discards the body but reports it as consumed: a smaller count would make curl fail the
  // transfer, and Get would return 0.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long code = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  return code;
}

void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The first entry is the access time, the second the modification time. 62.5 s would split into
  // 62 and 500000000.
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  // A failed assertion leaves only this helper; the calling test runs on, marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

std::chrono::nanoseconds Mtime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// A started REST server in ST_FINISH whose node-health URL refuses.
struct Rig {
  testing::TempDir dir;
  // Members are initialised in declaration order, so dir must stand before these paths and port
  // before health.
  std::string in = dir.Join("termination.log"), out = dir.Join("qv-termination-log");
  int port = FreePort();
  std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
  std::unique_ptr<servlet::OciRESTServlet> srv;

  explicit Rig(const std::string& scheduler) {
    std::string refusing = "http://127.0.0.1:" + std::to_string(FreePort()) + "/v1/cluster/nodehealth";
    srv =
        servlet::NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), refusing, "1", NewEnvironment())
            .value;
    srv->Start();
    srv->SetStateInstallFinished();
    initTerminationLogSync(in, out, scheduler, srv.get());
    for (int i = 0; i < 500 && Get(health) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Written after the polling, since the request that ends the loop may itself reach the copier;
    // with both files absent it copies nothing.
    dir.Write("termination.log", "\t QV exited: code 3\r\n\n");
    // The output has to exist beforehand, as the copier does not create a missing one.
    dir.Write("qv-termination-log", "");
    auto now = std::chrono::system_clock::now();
    SetMtime(out, now - std::chrono::minutes(5));
    // 62.5 s prints as 1m2.5 and a little more, which leaves almost half a second before the
    // seconds would read 3.
    SetMtime(in, now - std::chrono::milliseconds(62500));
  }
};

TEST(TermLogSync, ARefusedHealthCheckCopiesANewerTerminationLogOnce) {
  Rig rig("kubernetes");
  EXPECT_EQ(Get(rig.health), 503);
  std::string copy = testing::ReadFile(rig.out);
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(copy.rfind("QV stopped working 1m2.", 0), 0u) << copy;
  // The input's leading tab and space and its trailing line ends are gone, and a single newline
  // closes the copy.
  EXPECT_NE(copy.find("s ago.  Last status: QV exited: code 3\n"), std::string::npos) << copy;
  EXPECT_GT(Mtime(rig.out), Mtime(rig.in));

  auto copied = Mtime(rig.out);
  // Lets the clock move on, so that a second copy would show a different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Get(rig.health), 503);
  EXPECT_EQ(Mtime(rig.out), copied);  // up to date: not copied again

  // A later change of the service's log is copied again.
  rig.dir.Write("termination.log", "QV exited: code 4");
  SetMtime(rig.in, std::chrono::system_clock::now());
  EXPECT_EQ(Get(rig.health), 503);
  EXPECT_NE(testing::ReadFile(rig.out).find("Last status: QV exited: code 4\n"), std::string::npos);
}

TEST(TermLogSync, NothingIsRegisteredOutsideKubernetes) {
  Rig rig("");
  EXPECT_EQ(Get(rig.health), 503);
  EXPECT_EQ(testing::ReadFile(rig.out), "");
  initTerminationLogSync(rig.in, rig.out, "kubernetes", nullptr);  // no server: nothing to do
}

TEST(TermLogSync, OnlyARefusalTriggersTheCopy) {
  Rig rig("kubernetes");
  // Health still fails with 503, but with a timeout in place of a refused connection.
  rig.srv->ResetExternalStatusCallback([] { return Error::New("Get \"http://x\": context deadline exceeded"); });
  EXPECT_EQ(Get(rig.health), 503);
  EXPECT_EQ(testing::ReadFile(rig.out), "");
}

TEST(TermLogSync, AnEmptyInputIsNeverCopied) {
  Rig rig("kubernetes");
  rig.dir.Write("termination.log", "");
  // Makes the input newer than the output again, so only its emptiness can prevent the copy.
  SetMtime(rig.in, std::chrono::system_clock::now());
  EXPECT_EQ(Get(rig.health), 503);
  EXPECT_EQ(testing::ReadFile(rig.out), "");
}

TEST(TermLogSync, UpToDateIsTracedWithSizeAndAgeOnlyAtTrace) {
  testing::TempDir dir;
  std::string in = dir.Join("in"), out = dir.Join("out");
  dir.Write("in", "12345");
  dir.Write("out", "copy");
  auto now = std::chrono::system_clock::now();
  SetMtime(in, now - std::chrono::seconds(90));
  SetMtime(out, now);
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  termLogSync(in, out);
  EXPECT_FALSE(logs.Contains("termSync - input")) << logs.Text();
  log::SetLevel(log::Level::Trace);
  termLogSync(in, out);
  log::SetLevel(log::Level::Info);
  EXPECT_TRUE(logs.Contains("termSync - input " + in + " size 5 last copied 1m30s ago")) << logs.Text();
  EXPECT_EQ(testing::ReadFile(out), "copy");
}

TEST(TermLogSync, MissingFilesAreLoggedAtDebug) {
  testing::TempDir dir;
  dir.Write("in", "x");
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  // First the input is missing, then the output; each call logs the path it could not stat.
  termLogSync(dir.Join("absent"), dir.Join("in"));
  termLogSync(dir.Join("in"), dir.Join("out"));
  log::SetLevel(log::Level::Info);
  EXPECT_TRUE(logs.Contains("level=debug msg=\"termSync - could not stat " + dir.Join("absent") + "\"")) << logs.Text();
  EXPECT_TRUE(logs.Contains("level=debug msg=\"termSync - could not stat " + dir.Join("out") + "\"")) << logs.Text();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("out")));
}

}  // namespace
}  // namespace qv::monitor
