// File-descriptor reads and writes.
#include "common/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/fd.h"

namespace qv {

const Error& ErrShortWrite() {
  // Built once on the first call, even when several threads arrive together, so callers may keep
  // the reference.
  static const Error err = Error::New("short write");
  return err;
}

WriteResult WriteFd(int fd, std::string_view data, std::string_view name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoError(name.empty() ? std::string("write") : "write " + std::string(name), errno)};
    }
    // A zero count for a non-empty request makes no progress; without this return the loop would
    // spin forever.
    if (n == 0) return {done, ErrShortWrite()};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

WriteResult FdWriter::Write(std::string_view data) { return WriteFd(fd_, data); }

namespace {

// Reads to the end, or until `limit` bytes are in.
Result<std::string> ReadUpTo(int fd, std::string_view name, size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    // The cap keeps the text from passing the limit: with a limit of 10001, full reads ask for
    // 8192 bytes and then 1809.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", ErrnoError("read " + std::string(name), errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), {}};
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {"", ErrnoError("open " + path, errno)};
  return ReadUpTo(fd.get(), path, limit);
}

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

}  // namespace

Result<std::string> ReadAll(int fd, std::string_view name) { return ReadUpTo(fd, name, kNoLimit); }

Result<std::string> ReadWhole(const std::string& path) { return ReadFileUpTo(path, kNoLimit); }

Result<std::string> ReadWhole(const std::string& path, size_t maxBytes) {
  // The extra byte tells a file that just fits from a longer one: with maxBytes 100, a text of 101
  // bytes means too long. The largest size_t is passed on unchanged, since adding 1 would wrap to
  // 0 and read nothing.
  return ReadFileUpTo(path, maxBytes == kNoLimit ? kNoLimit : maxBytes + 1);
}

}  // namespace qv
