// File-descriptor reads and writes.
#include "common/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace qv {

const Error& ErrShortWrite() {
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
    if (n == 0) return {done, ErrShortWrite()};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

WriteResult FdWriter::Write(std::string_view data) { return WriteFd(fd_, data); }

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", ErrnoError("read " + std::string(name), errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), {}};
}

Result<std::string> ReadWhole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {"", ErrnoError("open " + path, errno)};
  return ReadAll(fd.get(), path);
}

}  // namespace qv
