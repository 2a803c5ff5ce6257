// The multiplexed log relay: frames, prefixes, buffer growth and cut streams.
#include "container/docker_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printers.h"
#include "testing/testing.h"

namespace qv::container {
namespace {

// Builds multiplexed log streams in memory, runs them through dockerLogReader and checks the exact
// writes, the returned error and, in some tests, the captured log lines. The input comes from
// frame() and is served by a StringReader in chunks of a chosen size, or by a BrokenReader that
// puts an error where the end would be. StringWriter keeps every write as its own entry, so the
// tests see how frames are grouped as well as their text. FailingWriter refuses whatever it is
// given.
std::string frame(int type, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The payload length fills bytes 4 to 7, high byte first, while bytes 1 to 3 stay zero. A size
  // of 40000 is 0x9C40, so these become 00 00 9C 40.
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + payload;
}

class StringWriter : public Writer {
 public:
  WriteResult Write(std::string_view d) override {
    writes.emplace_back(d);
    text.append(d);
    return {d.size(), {}};
  }
  std::string text;
  std::vector<std::string> writes;
};

class FailingWriter : public Writer {
 public:
  WriteResult Write(std::string_view d) override {
    calls++;
    return {0, Error::New("pipe closed")};
  }
  int calls = 0;
};

// A stream that yields its bytes, then a read error instead of the end.
class BrokenReader : public Reader {
 public:
  // Members are initialised in declaration order, so data_ must stay declared before inner_, which
  // is built from it; the parameter has been moved from by then.
  explicit BrokenReader(std::string data) : data_(std::move(data)), inner_(data_) {}
  ReadResult Read(char* p, size_t n) override {
    ReadResult r = inner_.Read(p, n);
    // Only the end of the stream is swapped for an error; other results pass through unchanged.
    if (r.err == ErrEOF()) r.err = Error::New("connection reset by peer");
    return r;
  }

 private:
  std::string data_;
  StringReader inner_;
};

struct RelayCase {
  const char* name;
  std::string stream;
  size_t chunk;                     // bytes per read; 0 = as many as asked
  std::vector<std::string> writes;  // each write's text, in order
  std::string wantErr;              // empty: success
};

TEST(DockerLogReader, RelaysWholeFramesInOrderOrFailsWithTheReadersErrors) {
  const std::string big(40000, 'x');
  const std::string mid(2000, 'm');
  const std::string line(120, 'l');
  // In the 24-byte case the frames take 10, 10 and 11 bytes, so the first read completes two and
  // leaves 4 header bytes of the third; hence one joint write, then a single one.
  const RelayCase cases[] = {
      {"stderr frame", frame(2, "hello"), 0, {"E hello"}, ""},
      {"frames of one read go out together", frame(1, "out\n") + frame(2, "err\n"), 0, {"> out\nE err\n"}, ""},
      {"stdin and unknown types take the error prefix", frame(0, "a") + frame(7, "b"), 0, {"E aE b"}, ""},
      {"one byte per read", frame(1, "slow") + frame(2, "er"), 1, {"> slow", "E er"}, ""},
      // 13-byte reads end inside headers and payloads: the partial frame
      // waits for the next read, and what a read completed goes out first.
      {"partial frames at the ends of reads",
       frame(1, "ab\n") + frame(2, "c\n") + frame(1, "defghi\n") + frame(1, "j\n"),
       13,
       {"> ab\n", "E c\n", "> defghi\n", "> j\n"},
       ""},
      {"a read completing two frames and starting a third",
       frame(1, "1\n") + frame(2, "2\n") + frame(1, "345\n"),
       24,
       {"> 1\nE 2\n", "> 345\n"},
       ""},
      {"a frame over 1 KiB goes out on its own",
       frame(1, line) + frame(2, mid) + frame(1, line),
       0,
       {"> " + line, "E " + mid, "> " + line},
       ""},
      {"empty frame writes its prefix", frame(1, "") + frame(1, "z"), 0, {"> > z"}, ""},
      {"empty stream", "", 0, {}, ""},
      {"cut inside a header", frame(1, "ok") + std::string("\x01\0\0", 3), 0, {"> ok"}, "Short write (hdr)"},
      {"cut inside a payload",
       frame(1, "ok") + frame(2, "hello").substr(0, 10),
       0,
       {"> ok"},
       "Could not read docker log data: unexpected EOF"},
      {"cut right after a header", frame(2, "hello").substr(0, 8), 0, {}, "Could not read docker log data: EOF"},
      {"a large frame", frame(1, big), 4096, {"> " + big}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.stream, c.chunk);
    StringWriter w;
    Error err = dockerLogReader(r, w);
    // Comparing the list rather than the joined text also catches writes that were merged or split
    // differently.
    EXPECT_EQ(w.writes, c.writes);
    EXPECT_EQ(err.message(), c.wantErr);
  }
}

TEST(DockerLogReader, GrowsTheFrameBufferOnceAndReusesIt) {
  testing::LogCapture logs;
  log::SetLevel(log::Level::Debug);
  const std::string big(40000, 'b');
  // The first frame needs 40000 bytes plus a two-byte prefix, which gives the 40002 in the log
  // line. The last needs 39002, so it fits the grown buffer.
  const std::string stream = frame(1, big) + frame(2, "small") + frame(1, std::string(39000, 'c'));
  StringReader r(stream);
  StringWriter w;
  ASSERT_FALSE(dockerLogReader(r, w));
  EXPECT_EQ(w.writes.size(), 3u);  // prefix and payload go out in one write each
  EXPECT_TRUE(logs.Contains("dockerLogsReader - reallocating bufsiz 32770 to 40002")) << logs.Text();
  size_t n = 0;
  for (const auto& l : logs.Lines()) n += l.find("reallocating") != std::string::npos;
  EXPECT_EQ(n, 1u);
}

TEST(DockerLogReader, AHugeAnnouncedFrameOnACutStreamFailsWithoutAllocatingIt) {
  std::string hdr = frame(1, "");
  hdr[4] = '\xff';  // announces almost 4 GiB
  hdr[5] = '\xff';
  // The header announces 0xFFFF0000 bytes but only 3 MiB follow, so the payload ends early and
  // none of it may reach the writer.
  const std::string stream = hdr + std::string(3 << 20, 'q');
  StringReader r(stream);
  StringWriter w;
  Error err = dockerLogReader(r, w);
  EXPECT_EQ(err.message(), "Could not read docker log data: unexpected EOF");
  EXPECT_TRUE(w.text.empty());
}

TEST(DockerLogReader, ReadErrorsCarryTheCause) {
  // The frame is complete, so the error strikes where the next header would begin.
  BrokenReader inHeader(frame(1, "a"));
  StringWriter w;
  EXPECT_EQ(dockerLogReader(inHeader, w).message(), "Could not read docker log header: connection reset by peer");
  // Nine bytes are the header and one of three payload bytes, which moves the error into the
  // payload.
  BrokenReader inPayload(frame(1, "abc").substr(0, 9));
  EXPECT_EQ(dockerLogReader(inPayload, w).message(), "Could not read docker log data: connection reset by peer");
}

TEST(DockerLogReader, AFailingWriterIsWarnedAboutAndTheRelayGoesOn) {
  testing::LogCapture logs;
  const std::string stream = frame(1, "one") + frame(2, "two");
  StringReader r(stream);
  FailingWriter w;
  // A failed write is only logged; the relay still returns success.
  EXPECT_FALSE(dockerLogReader(r, w));
  EXPECT_EQ(w.calls, 1);  // both frames arrived in one read
  EXPECT_TRUE(logs.Contains("msg=\"Could not copy docker-logs\"")) << logs.Text();
  EXPECT_TRUE(logs.Contains("error=\"pipe closed\"")) << logs.Text();
}

}  // namespace
}  // namespace qv::container
