// A minimal writer interface for streams that copy or relay output.
#pragma once

#include <string_view>

#include "common/errors.h"

namespace qv {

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

}  // namespace qv
