// The relay of Docker's multiplexed log stream: frames of an 8-byte header
// (stream type, three zero bytes, big-endian payload size) and a payload,
// written out with a "> " (standard output) or "E " (other streams) prefix.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/io.h"

namespace qv::container {

// The end of a stream, and a stream that ended inside a read that needed more.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// Reads from a text in memory, at most `chunk` bytes per read (0: no limit).
// The text is borrowed and must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data, size_t chunk = 0) : data_(data), chunk_(chunk) {}
  StringReader(std::string&&, size_t = 0) = delete;
  ReadResult Read(char* p, size_t n) override;

 private:
  std::string_view data_;
  size_t chunk_;
  size_t off_ = 0;
};

// Reads until n bytes arrived or the stream failed: ErrEOF() when nothing was
// read before the end, ErrUnexpectedEOF() when the end came after some bytes.
ReadResult ReadFull(Reader& r, char* p, size_t n);

// Relays the frames of `stream` to `out` until the stream ends. Writes hold
// whole frames, in order: the frames a read completed go out together before
// the next read, a frame larger than 1 KiB in a write of its own.
Error dockerLogReader(Reader& stream, Writer& out);

// The initial frame buffer: 32 KiB of payload plus the two prefix bytes.
inline constexpr size_t kLogFrameBufSize = 32 * 1024 + 2;

}  // namespace qv::container
