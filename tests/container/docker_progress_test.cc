// Pull progress lines: their text, and the Docker pull messages read into
// them with at most one line a period and one at the end.
#include <gtest/gtest.h>

#include "common/hexec.h"
#include "container/docker.h"
#include "container/progress.h"

namespace qv::container {
namespace {

using namespace std::chrono_literals;

TEST(PullProgressLines, LineText) {
  struct Case {
    const char* name;
    std::vector<LayerProgress> active;
    int64_t downloaded;
    int done, layers;
    double seconds;
    std::string want;
  } cases[] = {
      {"layers coming in",
       {{"5b1f2e9a7c3d", 1048576, 4194304}, {"9c8d7e6f5a4b", 0, 0}},
       3 * 1048576 + 524288,
       1,
       3,
       2.0,
       "[5b1f2e9a7c3d:1048576/4194304=25.0%,9c8d7e6f5a4b:0/0=0.0%] 3.5 MiB downloaded, 1/3 layers done, 1.8 MiB/s\n"},
      {"the end", {}, 52428800, 5, 5, 4.0, "50.0 MiB downloaded, 5/5 layers done, 12.5 MiB/s\n"},
      {"all present, no time", {}, 0, 2, 2, 0.0, "0 B downloaded, 2/2 layers done, 0 B/s\n"},
      {"under a KiB", {}, 1023, 0, 1, 1.0, "1023 B downloaded, 0/1 layers done, 1023 B/s\n"},
      {"GiB", {}, int64_t(3) << 30, 1, 1, 1024.0, "3.0 GiB downloaded, 1/1 layers done, 3.0 MiB/s\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatPullProgress(c.active, c.downloaded, c.done, c.layers, c.seconds), c.want) << c.name;
  }
}

// Docker's messages for a two-layer pull, one of them present already, at
// the given times on a fake clock.
TEST(PullProgressLines, DockerMessagesGiveALineAPeriodAndOneAtTheEnd) {
  auto t0 = std::chrono::steady_clock::time_point{};
  auto now = t0;
  BufferWriter out;
  PullProgressLines lines(out, 3s, [&] { return now; });
  PullProgressScanner scan(&lines);
  struct Step {
    std::chrono::milliseconds at;
    std::string message;
  } steps[] = {
      {0ms, R"({"status":"Pulling from qv/img","id":"1"})"},
      {0ms, R"({"status":"Pulling fs layer","progressDetail":{},"id":"aaaaaaaaaaaa"})"},
      {0ms, R"({"status":"Already exists","progressDetail":{},"id":"bbbbbbbbbbbb"})"},
      {1000ms, R"({"status":"Downloading","progressDetail":{"current":1024,"total":4096},"id":"aaaaaaaaaaaa"})"},
      {2999ms, R"({"status":"Downloading","progressDetail":{"current":2048,"total":4096},"id":"aaaaaaaaaaaa"})"},
      {3000ms, R"({"status":"Downloading","progressDetail":{"current":3072,"total":4096},"id":"aaaaaaaaaaaa"})"},
      {5000ms, R"({"status":"Download complete","progressDetail":{},"id":"aaaaaaaaaaaa"})"},
      {5500ms, R"({"status":"Extracting","progressDetail":{"current":4096,"total":4096},"id":"aaaaaaaaaaaa"})"},
      {6000ms, R"({"status":"Pull complete","progressDetail":{},"id":"aaaaaaaaaaaa"})"},
      {6500ms, R"({"status":"Digest: sha256:ab"})"},
      {8000ms, R"({"status":"Status: Downloaded newer image for qv/img:1"})"},
  };
  for (const auto& s : steps) {
    now = t0 + s.at;
    scan.feed(s.message + "\r\n");
  }
  EXPECT_FALSE(scan.finish());
  EXPECT_FALSE(lines.err());
  EXPECT_EQ(out.String(),
            "[aaaaaaaaaaaa:3072/4096=75.0%] 3.0 KiB downloaded, 1/2 layers done, 1.0 KiB/s\n"
            "4.0 KiB downloaded, 2/2 layers done, 682 B/s\n"
            "4.0 KiB downloaded, 2/2 layers done, 512 B/s\n");
}

// Sizes are the daemon's numbers: two layers at the top of the range add up
// to the top, not to a negative sum shown as nothing downloaded.
TEST(PullProgressLines, SizesPastTheRangeStayAtTheTop) {
  BufferWriter out;
  auto t0 = std::chrono::steady_clock::time_point{};
  PullProgressLines lines(out, 3s, [&] { return t0; });
  PullProgressScanner scan(&lines);
  scan.feed(
      R"({"status":"Downloading","progressDetail":{"current":9223372036854775807,"total":9223372036854775807},"id":"aaaaaaaaaaaa"})"
      "\n"
      R"({"status":"Pull complete","progressDetail":{},"id":"aaaaaaaaaaaa"})"
      "\n"
      R"({"status":"Downloading","progressDetail":{"current":9223372036854775807},"id":"bbbbbbbbbbbb"})"
      "\n");
  EXPECT_FALSE(scan.finish());
  EXPECT_EQ(out.String(),
            "[bbbbbbbbbbbb:9223372036854775807/0=0.0%] 8388608.0 TiB downloaded, 1/2 layers done, 0 B/s\n");
}

}  // namespace
}  // namespace qv::container
