// Minimal reader and writer interfaces for streams that copy or relay
// output, and the whole-buffer read and write of a file descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace qv {

// Not [[nodiscard]]: a relay's writer (an HTTP answer, a log copy) often has
// no one to tell of a failed write. WriteFd's result is marked instead.
struct WriteResult {
  size_t n = 0;
  Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
};

// Writes to a file descriptor (standard output, standard error, a pipe).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view data) override;

 private:
  int fd_;
};

// The standard "short write" error, made once.
const Error& ErrShortWrite();

struct [[nodiscard]] ReadResult {
  size_t n = 0;
  Error err;
};

// A byte stream read in pieces; a read may return bytes together with an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(char* p, size_t n) = 0;
};

// Writes all of `data`, again after an interrupted or partial write. The
// error keeps the errno: "write: <reason>", or "write <name>: <reason>" when
// a name is given; ErrShortWrite() when the descriptor takes nothing. `n`
// counts the bytes written before it.
[[nodiscard]] WriteResult WriteFd(int fd, std::string_view data, std::string_view name = {});

// Reads the descriptor to its end, again after an interrupted read; the
// error keeps the errno: "read <name>: <reason>".
Result<std::string> ReadAll(int fd, std::string_view name);

// The whole file; the error keeps the errno: "open <path>: <reason>" or
// "read <path>: <reason>". A missing file is such an error with Errno()
// ENOENT, so a caller to whom it means "none yet" can tell it apart.
Result<std::string> ReadWhole(const std::string& path);

// The same for a small record kept on disk: it stops after maxBytes + 1
// bytes, so a damaged or foreign file cannot fill the memory, and a text
// longer than maxBytes tells the caller the file was too long.
Result<std::string> ReadWhole(const std::string& path, size_t maxBytes);

}  // namespace qv
