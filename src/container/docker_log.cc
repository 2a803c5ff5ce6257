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

ReadResult ReadFull(Reader& r, char* p, size_t n) {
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

// A frame header's payload size (big-endian, its last four bytes).
size_t FrameSize(const unsigned char* h) {
  return (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
}

// One relay: the input buffer with its unread bytes in [beg_, end_), the
// relayed frames not yet written, and the frame buffer for frames larger
// than the input buffer.
class LogRelay {
 public:
  LogRelay(Reader& stream, Writer& out) : stream_(stream), out_(out), in_(new char[kInputBuf]) {}

  Error Run() {
    for (;;) {
      BatchWholeShortFrames();

      // Any other frame: one not yet whole, one too large for a batch, or the end.
      size_t avail = end_ - beg_;
      if (avail < 8) {
        Flush();
        Fill(8);
        avail = end_ - beg_;
        if (avail < 8) {
          if (readErr_) return Error::Wrap("Could not read docker log header", readErr_);
          if (avail == 0) return {};
          return Error::New("Short write (hdr)");
        }
      }
      const auto* h = reinterpret_cast<const unsigned char*>(in_.get() + beg_);
      const size_t size = FrameSize(h);
      const size_t need = size + 2;
      const char prefix = h[0] == 1 ? '>' : 'E';
      if (bufSize_ < need) {
        log::Debugf("dockerLogsReader - reallocating bufsiz {} to {}", bufSize_, need);
        if (need <= kEagerGrow) bufSize_ = need;
      }
      Error err = 8 + size <= kInputBuf ? RelayBufferedFrame(size, prefix) : RelayLargeFrame(size, prefix);
      if (err) return err;
    }
  }

 private:
  // Reads until `want` bytes are buffered, the stream ended or failed; one
  // read at a time, so a live stream is relayed as it arrives.
  void Fill(size_t want) {
    if (kInputBuf - beg_ < want) {
      std::memmove(in_.get(), in_.get() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    while (end_ - beg_ < want && !eof_ && !readErr_) {
      ReadResult r = stream_.Read(in_.get() + end_, kInputBuf - end_);
      end_ += r.n;
      if (r.err == ErrEOF()) {
        eof_ = true;
      } else if (r.err) {
        readErr_ = r.err;
      }
    }
  }

  Error DataError(size_t got) const {
    Error cause = readErr_ ? readErr_ : (got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    return Error::Wrap("Could not read docker log data", cause);
  }

  void Emit(const char* p, size_t n) {
    WriteResult w = out_.Write(std::string_view(p, n));
    if (w.err) log::WithError(w.err).Warn("Could not copy docker-logs");
  }

  // The batch goes out before every read, so a live stream is relayed as it
  // arrives, and before the buffer's bytes move.
  void Flush() {
    if (batchLen_ > 0) Emit(in_.get() + batch_, batchLen_);
    batchLen_ = 0;
  }

  // The short frames that have fully arrived, each moved behind the one
  // before; nothing else to check for them.
  void BatchWholeShortFrames() {
    while (end_ - beg_ >= 8) {
      const auto* h = reinterpret_cast<const unsigned char*>(in_.get() + beg_);
      const size_t size = FrameSize(h);
      if (size + 2 > kBatchedFrameMax || 8 + size > end_ - beg_) break;
      in_[beg_ + 6] = h[0] == 1 ? '>' : 'E';
      in_[beg_ + 7] = ' ';
      if (batchLen_ == 0) {
        batch_ = beg_ + 6;
      } else {
        std::memmove(in_.get() + batch_ + batchLen_, in_.get() + beg_ + 6, size + 2);
      }
      batchLen_ += size + 2;
      beg_ += 8 + size;
    }
  }

  // A frame that fits the input buffer: read whole; a short one is then
  // batched by the next round, a longer one goes out from where it is.
  Error RelayBufferedFrame(size_t size, char prefix) {
    const size_t need = size + 2;
    size_t avail = end_ - beg_;
    if (avail < 8 + size) {
      Flush();
      Fill(8 + size);
      avail = end_ - beg_;
      if (avail < 8 + size) return DataError(avail - 8);
    }
    if (need <= kBatchedFrameMax) return {};  // now whole: batched next round
    Flush();
    in_[beg_ + 6] = prefix;
    in_[beg_ + 7] = ' ';
    Emit(in_.get() + beg_ + 6, need);
    beg_ += 8 + size;
    return {};
  }

  void Reserve(size_t n) {
    if (frameCap_ >= n) return;
    std::unique_ptr<char[]> next(new char[n]);
    if (frame_) std::memcpy(next.get(), frame_.get(), std::min(frameCap_, n));
    frame_ = std::move(next);
    frameCap_ = n;
  }

  // A frame larger than the input buffer is gathered in the frame buffer.
  Error RelayLargeFrame(size_t size, char prefix) {
    const size_t need = size + 2;
    Flush();
    size_t have = end_ - beg_ - 8;
    Reserve(std::min(need, std::max({bufSize_, kEagerGrow, have + 2})));
    frame_[0] = prefix;
    frame_[1] = ' ';
    std::memcpy(frame_.get() + 2, in_.get() + beg_ + 8, have);
    beg_ = end_ = 0;
    if (readErr_ || eof_) return DataError(have);
    while (have < size) {
      if (frameCap_ < 2 + have + 1) Reserve(std::min(need, frameCap_ * 2));
      const size_t want = std::min(size - have, frameCap_ - 2 - have);
      ReadResult r = ReadFull(stream_, frame_.get() + 2 + have, want);
      have += r.n;
      if (r.err) {
        Error cause = r.err;
        if (cause == ErrEOF() && have > 0) cause = ErrUnexpectedEOF();
        return Error::Wrap("Could not read docker log data", cause);
      }
    }
    bufSize_ = std::max(bufSize_, need);
    Emit(frame_.get(), need);
    return {};
  }

  Reader& stream_;
  Writer& out_;
  std::unique_ptr<char[]> in_;
  size_t beg_ = 0, end_ = 0;
  bool eof_ = false;
  Error readErr_;
  // The relayed frames not yet written: in_[batch_, batch_ + batchLen_), before beg_.
  size_t batch_ = 0, batchLen_ = 0;
  size_t bufSize_ = kLogFrameBufSize;  // the frame buffer's size, grown to the largest frame
  std::unique_ptr<char[]> frame_;      // made only for frames larger than the input buffer
  size_t frameCap_ = 0;
};

}  // namespace

Error dockerLogReader(Reader& stream, Writer& out) { return LogRelay(stream, out).Run(); }

}  // namespace qv::container
