// The shared descriptor helpers: whole-file reads keep the errno of the
// step that failed, and the write loop carries on through interrupted and
// partial writes until every byte is out.
#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/fd.h"
#include "testing/testing.h"

namespace qv {
namespace {

TEST(ReadWhole, ReadsTheWholeFile) {
  testing::TempDir d;
  std::string content(100 * 1024 + 7, 'x');  // more than one read's buffer
  for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
  d.Write("f", content);
  auto r = ReadWhole(d.Join("f"));
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, content);

  d.Write("empty", "");
  auto e = ReadWhole(d.Join("empty"));
  ASSERT_FALSE(e.err) << e.err;
  EXPECT_EQ(e.value, "");
}

TEST(ReadWhole, FailureKeepsItsStepAndErrno) {
  testing::TempDir d;
  struct {
    std::string path;
    int errnum;
    std::string want;
  } cases[] = {
      {d.Join("missing"), ENOENT, "open " + d.Join("missing") + ": no such file or directory"},
      {d.Join("missing/below"), ENOENT, "open " + d.Join("missing/below") + ": no such file or directory"},
      {d.path(), EISDIR, "read " + d.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadWhole(c.path);
    ASSERT_TRUE(r.err) << c.path;
    EXPECT_EQ(r.err.Errno(), c.errnum) << r.err;
    EXPECT_TRUE(IsErrno(r.err, c.errnum)) << r.err;
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_EQ(r.value, "");
  }
}

// A record kept on disk is read with a bound: a longer file gives one byte
// more than the bound (so the caller sees it is too long), never all of it.
TEST(ReadWhole, StopsOneBytePastTheBound) {
  testing::TempDir d;
  const std::string big(64 * 1024, 'y');  // several reads' worth
  d.Write("big", big);
  d.Write("small", "abc");
  d.Write("exact", std::string(10, 'z'));
  struct {
    std::string name;
    size_t max;
    std::string want;
  } cases[] = {
      {"small", 10, "abc"},
      {"exact", 10, std::string(10, 'z')},
      {"big", 10, std::string(11, 'y')},
      {"big", 10000, std::string(10001, 'y')},
      {"big", 0, "y"},
  };
  for (const auto& c : cases) {
    auto r = ReadWhole(d.Join(c.name), c.max);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err;
    EXPECT_EQ(r.value, c.want) << c.name << " bounded at " << c.max;
  }

  auto missing = ReadWhole(d.Join("missing"), 10);
  EXPECT_EQ(missing.err.Errno(), ENOENT) << missing.err;
  EXPECT_EQ(missing.err.message(), "open " + d.Join("missing") + ": no such file or directory");
  auto dir = ReadWhole(d.path(), 10);
  EXPECT_EQ(dir.err.Errno(), EISDIR) << dir.err;
}

void NoteSignal(int) {}

// A reader that takes the pipe's data in small pieces while the writer is
// interrupted by a signal again and again: each interruption ends a write
// early, with part of the data written or with EINTR. Every byte must still
// arrive, once and in order.
TEST(WriteFd, CarriesOnThroughShortAndInterruptedWrites) {
  struct sigaction sa = {};
  struct sigaction old = {};
  sa.sa_handler = NoteSignal;  // no SA_RESTART: the write returns early
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  std::string data(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

  std::atomic<bool> writing{true};
  WriteResult result;
  std::thread w([&] {
    result = WriteFd(writeEnd.get(), data, "pipe");
    writing = false;
  });
  const pthread_t writer = w.native_handle();

  std::string got;
  char buf[1000];
  int signals = 0;
  while (got.size() < data.size()) {
    if (writing) {
      ::pthread_kill(writer, SIGUSR1);
      ++signals;
    }
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "read: " << ErrnoText(errno);
    got.append(buf, static_cast<size_t>(n));
  }
  w.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_FALSE(result.err) << result.err;
  EXPECT_EQ(result.n, data.size());
  EXPECT_GT(signals, 0);
  EXPECT_TRUE(got == data) << "the data arrived changed (" << got.size() << " bytes)";
}

TEST(WriteFd, ClosedReaderGivesTheErrnoAndTheCountSoFar) {
  struct sigaction ign = {};
  struct sigaction old = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  readEnd.reset();

  WriteResult named = WriteFd(writeEnd.get(), "abc", "the pipe");
  WriteResult plain = WriteFd(writeEnd.get(), "abc");
  ::sigaction(SIGPIPE, &old, nullptr);

  EXPECT_EQ(named.n, 0u);
  EXPECT_TRUE(IsErrno(named.err, EPIPE)) << named.err;
  EXPECT_EQ(named.err.message(), "write the pipe: broken pipe");
  EXPECT_EQ(plain.err.message(), "write: broken pipe");  // FdWriter's text
  EXPECT_EQ(FdWriter(writeEnd.get()).Write("").n, 0u);
}

}  // namespace
}  // namespace qv
