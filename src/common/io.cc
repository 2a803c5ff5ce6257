// File-descriptor writer.
#include "common/io.h"

#include <unistd.h>

#include <cerrno>

namespace qv {

const Error& ErrShortWrite() {
  static const Error err = Error::New("short write");
  return err;
}

WriteResult FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoError("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

}  // namespace qv
