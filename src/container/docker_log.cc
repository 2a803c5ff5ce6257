// The multiplexed log relay: the whole frames of each read in one write, and
// one reused frame buffer, grown only to the largest frame seen, for frames
// larger than a read.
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

// Bytes are read from the stream in pieces of up to this size. The frames a
// read completed are relayed from here in one write: each header's last two
// bytes become its prefix, and the prefixed payloads are moved together.
constexpr size_t kInputBuf = 64 * 1024;

// A frame larger than this goes out in a write of its own, from where it
// arrived: next to its bytes, one more write costs less than moving them.
constexpr size_t kBatchedFrameMax = 1024;

}  // namespace

Error dockerLogReader(Reader& stream, Writer& out) {
  std::unique_ptr<char[]> in(new char[kInputBuf]);
  size_t beg = 0, end = 0;
  bool eof = false;
  Error readErr;

  // Reads until `want` bytes are buffered, the stream ended or failed; one
  // read at a time, so a live stream is relayed as it arrives.
  auto fill = [&](size_t want) {
    if (kInputBuf - beg < want) {
      std::memmove(in.get(), in.get() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    while (end - beg < want && !eof && !readErr) {
      ReadResult r = stream.Read(in.get() + end, kInputBuf - end);
      end += r.n;
      if (r.err == ErrEOF()) {
        eof = true;
      } else if (r.err) {
        readErr = r.err;
      }
    }
  };
  auto dataError = [&](size_t got) {
    Error cause = readErr ? readErr : (got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    return Error::Wrap("Could not read docker log data", cause);
  };
  auto emit = [&](const char* p, size_t n) {
    WriteResult w = out.Write(std::string_view(p, n));
    if (w.err) log::WithError(w.err).Warn("Could not copy docker-logs");
  };
  // The relayed frames not yet written: in[batch, batch + batchLen), before
  // beg. They go out before every read, so a live stream is relayed as it
  // arrives, and before the buffer's bytes move.
  size_t batch = 0, batchLen = 0;
  auto flush = [&] {
    if (batchLen > 0) emit(in.get() + batch, batchLen);
    batchLen = 0;
  };

  size_t bufSize = kLogFrameBufSize;  // the frame buffer's size, grown to the largest frame
  std::unique_ptr<char[]> frame;      // made only for frames larger than the input buffer
  size_t frameCap = 0;

  for (;;) {
    // The short frames that have fully arrived, each moved behind the one
    // before; nothing else to check for them.
    while (end - beg >= 8) {
      const auto* h = reinterpret_cast<const unsigned char*>(in.get() + beg);
      const size_t size = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
      if (size + 2 > kBatchedFrameMax || 8 + size > end - beg) break;
      in[beg + 6] = h[0] == 1 ? '>' : 'E';
      in[beg + 7] = ' ';
      if (batchLen == 0) {
        batch = beg + 6;
      } else {
        std::memmove(in.get() + batch + batchLen, in.get() + beg + 6, size + 2);
      }
      batchLen += size + 2;
      beg += 8 + size;
    }

    // Any other frame: one not yet whole, one too large for a batch, or the end.
    size_t avail = end - beg;
    if (avail < 8) {
      flush();
      fill(8);
      avail = end - beg;
      if (avail < 8) {
        if (readErr) return Error::Wrap("Could not read docker log header", readErr);
        if (avail == 0) return {};
        return Error::New("Short write (hdr)");
      }
    }
    const auto* h = reinterpret_cast<const unsigned char*>(in.get() + beg);
    const size_t size = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
    const size_t need = size + 2;
    const char prefix = h[0] == 1 ? '>' : 'E';
    if (bufSize < need) {
      log::Debugf("dockerLogsReader - reallocating bufsiz {} to {}", bufSize, need);
      if (need <= kEagerGrow) bufSize = need;
    }

    if (8 + size <= kInputBuf) {
      if (avail < 8 + size) {
        flush();
        fill(8 + size);
        avail = end - beg;
        if (avail < 8 + size) return dataError(avail - 8);
      }
      if (need <= kBatchedFrameMax) continue;  // now whole: batched above
      flush();
      in[beg + 6] = prefix;
      in[beg + 7] = ' ';
      emit(in.get() + beg + 6, need);
      beg += 8 + size;
      continue;
    }

    // A frame larger than the input buffer is gathered in the frame buffer.
    flush();
    size_t have = avail - 8;
    auto reserve = [&](size_t n) {
      if (frameCap >= n) return;
      std::unique_ptr<char[]> next(new char[n]);
      if (frame) std::memcpy(next.get(), frame.get(), std::min(frameCap, n));
      frame = std::move(next);
      frameCap = n;
    };
    reserve(std::min(need, std::max({bufSize, kEagerGrow, have + 2})));
    frame[0] = prefix;
    frame[1] = ' ';
    std::memcpy(frame.get() + 2, in.get() + beg + 8, have);
    beg = end = 0;
    if (readErr || eof) return dataError(have);
    while (have < size) {
      if (frameCap < 2 + have + 1) reserve(std::min(need, frameCap * 2));
      const size_t want = std::min(size - have, frameCap - 2 - have);
      ReadResult r = readFull(stream, frame.get() + 2 + have, want);
      have += r.n;
      if (r.err) {
        Error cause = r.err;
        if (cause == ErrEOF() && have > 0) cause = ErrUnexpectedEOF();
        return Error::Wrap("Could not read docker log data", cause);
      }
    }
    bufSize = std::max(bufSize, need);
    emit(frame.get(), need);
  }
}

}  // namespace qv::container
