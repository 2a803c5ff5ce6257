// The multiplexed log relay: one reused frame buffer that grows only to the
// largest frame seen.
#include "container/docker_log.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/log.h"

namespace qv::container {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

ReadResult StringReader::Read(char* p, size_t n) {
  if (off_ >= data_.size()) return {0, ErrEOF()};
  size_t k = std::min(n, data_.size() - off_);
  if (chunk_ > 0) k = std::min(k, chunk_);
  std::memcpy(p, data_.data() + off_, k);
  off_ += k;
  return {k, {}};
}

ReadResult readFull(Reader& r, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ReadResult rr = r.Read(p + got, n - got);
    got += rr.n;
    if (got >= n) return {got, {}};
    if (rr.err) {
      if (rr.err == ErrEOF()) return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      return {got, rr.err};
    }
  }
  return {got, {}};
}

namespace {

// Frames up to this size get their buffer at once. A larger size announced by
// a header is only trusted as its bytes arrive, so that a cut or corrupt
// stream cannot make the relay allocate gigabytes it never fills.
constexpr size_t kEagerGrow = 1 << 20;

}  // namespace

Error dockerLogReader(Reader& stream, Writer& out) {
  unsigned char hdr[8];
  size_t bufSize = kLogFrameBufSize;
  std::unique_ptr<char[]> buf(new char[bufSize]);

  for (;;) {
    ReadResult h = readFull(stream, reinterpret_cast<char*>(hdr), sizeof hdr);
    if (h.err) {
      if (h.err == ErrEOF()) return {};
      if (h.err == ErrUnexpectedEOF()) return Error::New("Short write (hdr)");
      return Error::Wrap("Could not read docker log header", h.err);
    }
    const size_t size = (size_t{hdr[4]} << 24) | (size_t{hdr[5]} << 16) | (size_t{hdr[6]} << 8) | size_t{hdr[7]};
    const size_t need = size + 2;
    if (bufSize < need) {
      log::Debugf("dockerLogsReader - reallocating bufsiz {} to {}", bufSize, need);
      if (need <= kEagerGrow) {
        buf.reset(new char[need]);
        bufSize = need;
      }
    }
    buf[0] = hdr[0] == 1 ? '>' : 'E';
    buf[1] = ' ';

    size_t have = 0;
    while (have < size) {
      if (bufSize < 2 + have + 1) {
        // Grows a large frame's buffer by doubling, up to the exact size.
        size_t grown = std::min(need, std::max(bufSize * 2, kEagerGrow));
        std::unique_ptr<char[]> next(new char[grown]);
        std::memcpy(next.get(), buf.get(), 2 + have);
        buf = std::move(next);
        bufSize = grown;
      }
      const size_t want = std::min(size - have, bufSize - 2 - have);
      ReadResult r = readFull(stream, buf.get() + 2 + have, want);
      have += r.n;
      if (r.err) {
        Error cause = r.err;
        if (cause == ErrEOF() && have > 0) cause = ErrUnexpectedEOF();
        return Error::Wrap("Could not read docker log data", cause);
      }
    }

    WriteResult w = out.Write(std::string_view(buf.get(), need));
    if (w.err) log::WithError(w.err).Warn("Could not copy docker-logs");
  }
}

}  // namespace qv::container
