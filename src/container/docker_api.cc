// Docker Engine API requests over the Unix socket through the HTTP client.
// The Host header is "localhost": the daemon ignores it, and a socket path is
// no host name.
#include "container/docker_api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/gofmt.h"
#include "common/http.h"

namespace qv::container {

namespace {

// The daemon may rightly stay quiet for long (a container wait, a log
// follow, a pull), so its calls have no low-speed limit; the time-out given
// is their deadline.
http::Options options(const std::string& socket, std::chrono::milliseconds timeout) {
  http::Options o;
  o.unixSocket = socket;
  o.proxy = http::Direct();  // never a proxy on a local socket
  o.userAgent = "qv-oci-mon";
  o.deadline = timeout;
  o.lowSpeedTime = std::chrono::seconds(0);
  return o;
}

http::Request request(const std::string& method, const std::string& url, const std::string& body,
                      const Headers& headers) {
  // Shared by Do() and Stream(), so a plain and a streamed call put the same request on the wire.
  http::Request r;
  r.method = method;
  r.url = url;
  r.headers.push_back("Expect:");
  if (!body.empty()) r.headers.push_back("Content-Type: application/json");
  // The caller's headers go after the built-in ones with no check for a repeated name: passing a
  // Content-Type along with a body puts two such lines in the list.
  for (const auto& [k, v] : headers) r.headers.push_back(k + ": " + v);
  if (method == "POST") r.body = body;
  return r;
}

const Error& ErrNoHandle() {
  static const Error e = Error::New("could not create an HTTP client handle");
  return e;
}

Error TransportError(const std::string& socket, const http::Outcome& o) {
  return Error::Format("Cannot connect to the Docker daemon at unix://{}: {}", socket, o.Text());
}

// The streamed body, read as the reader asks for it.
class DaemonStream : public ApiStream {
 public:
  // The failure, if any, is kept for OpenError().
  void open(const std::string& socket, const http::Request& req, const http::Options& opts) {
    // Everything below, and Read() itself, goes through s_, so open() has to run before the first
    // Read().
    s_ = http::Open(req, opts);
    if (s_->outcome().noHandle) {
      openErr_ = ErrNoHandle();
      return;
    }
    // Only a failure before the headers arrived counts as a failed opening. Once they are in, the
    // status is known and a later break in the transfer is reported by Read().
    if (!s_->HeadersIn() && !s_->outcome().ok()) {
      openErr_ = TransportError(socket, s_->outcome());
      return;
    }
    status_ = s_->status();
    // An error reply is drained here for its message, so its text reaches the caller through
    // OpenError(). Draining stops at the end, at a read error or past 1 MiB; the size is tested
    // after each append, so at most 1048576 + 4096 bytes are held. A read error here is dropped,
    // and whatever arrived still makes the message.
    if (status_ >= 400) {
      std::string errBody;
      char tmp[4096];
      for (;;) {
        ReadResult r = Read(tmp, sizeof tmp);
        errBody.append(tmp, r.n);
        if (r.err || errBody.size() > (1 << 20)) break;
      }
      openErr_ = DaemonError(status_, errBody);
    }
  }

  ReadResult Read(char* p, size_t n) override {
    // Bytes always go out without an error, and the outcome is looked at only when no more come,
    // so a reader gets all data received before it learns how the transfer ended.
    if (size_t k = s_->Read(p, n); k > 0) return {k, {}};
    const http::Outcome& o = s_->outcome();
    if (o.ok()) return {0, ErrEOF()};
    // Noted before the error is chosen, so TimedOut() holds whichever of the two errors below is
    // returned.
    if (o.TimedOut()) timedOut_ = true;
    if (o.CutShort()) return {0, ErrUnexpectedEOF()};
    return {0, Error::New(o.Text())};
  }

  long status() const override { return status_; }
  const Error& OpenError() const override { return openErr_; }
  bool TimedOut() const override { return timedOut_; }

 private:
  std::unique_ptr<http::Stream> s_;
  bool timedOut_ = false;
  // Stays 0 when opening failed before a status was known.
  long status_ = 0;
  Error openErr_;
};

}  // namespace

std::string UrlEscape(const std::string& s, bool keepSlash) { return http::Escape(s, keepSlash); }

Error DaemonError(long status, const std::string& body) {
  std::string msg;
  // With exceptions turned off, text that is not JSON yields a discarded value, for which
  // is_object() is false, so the raw body is used instead.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string()) msg = it->get<std::string>();
  }
  // The fallbacks go from the JSON "message" to the trimmed body to the bare status: an empty body
  // with status 500 ends as "Error response from daemon: HTTP status 500".
  if (msg.empty()) msg = std::string(TrimSpace(body));
  if (msg.empty()) msg = fmt::format("HTTP status {}", status);
  return Error::FromHTTPStatus("Error response from daemon: " + msg, status);
}

bool VersionLess(const std::string& a, const std::string& b) {
  auto pa = Split(a, "."), pb = Split(b, ".");
  // The first differing part decides, and a missing part counts as 0: "1.24" is less than "1.24.1"
  // (0 < 1), while "1.24" and "1.24.0" are equal, so neither is less.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long x = i < pa.size() ? std::strtol(pa[i].c_str(), nullptr, 10) : 0;
    long y = i < pb.size() ? std::strtol(pb[i].c_str(), nullptr, 10) : 0;
    if (x != y) return x < y;
  }
  return false;
}

DockerClient::DockerClient(std::string socketPath, std::chrono::milliseconds callTimeout)
    : socket_(std::move(socketPath)), callTimeout_(callTimeout) {}

std::string DockerClient::url(const std::string& path, bool versioned) const {
  if (versioned && !version_.empty()) return "http://localhost/v" + version_ + path;
  return "http://localhost" + path;
}

ApiResponse DockerClient::Do(const std::string& method, const std::string& path, const std::string& body,
                             const Headers& headers, bool versioned, std::optional<std::chrono::milliseconds> timeout) {
  ApiResponse r;
  // A time-out of zero is still a value and replaces callTimeout_, which is how kUnbounded gets
  // past the client's default.
  http::Response h =
      http::Do(request(method, url(path, versioned), body, headers), options(socket_, timeout.value_or(callTimeout_)));
  if (h.outcome.noHandle) {
    r.err = ErrNoHandle();
    return r;
  }
  // Moved before the outcome is checked, so a transfer that broke off still hands over the part
  // received, with the status left at 0.
  r.body = std::move(h.body);
  if (!h.outcome.ok()) {
    r.err = TransportError(socket_, h.outcome);
    return r;
  }
  r.status = h.status;
  r.headers = std::move(h.headers);
  // The body and headers stay filled beside the error, so a caller can still inspect them.
  if (r.status >= 400) r.err = DaemonError(r.status, r.body);
  return r;
}

std::unique_ptr<ApiStream> DockerClient::Stream(const std::string& method, const std::string& path,
                                                const std::string& body, const Headers& headers,
                                                std::optional<std::chrono::milliseconds> timeout) {
  // The result is never null, even when opening failed: callers must check OpenError() before they
  // read.
  auto s = std::make_unique<DaemonStream>();
  s->open(socket_, request(method, url(path, true), body, headers), options(socket_, timeout.value_or(callTimeout_)));
  return s;
}

}  // namespace qv::container
