// Docker Engine API requests over the Unix socket through libcurl. The Host
// header is "localhost": the daemon ignores it, and a socket path is no host
// name.
#include "container/docker_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/gofmt.h"

namespace qv::container {

namespace {

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One transfer's handle with its request settings and the response headers.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  std::map<std::string, std::string> respHeaders;
  bool headersDone = false;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (hdrs) curl_slist_free_all(hdrs);
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t->headersDone = true;  // not after an interim 1xx answer
    } else if (HasPrefix(line, "HTTP/")) {
      t->respHeaders.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->respHeaders[lower(std::string(line.substr(0, colon)))] = std::string(TrimSpace(line.substr(colon + 1)));
    }
    return size * n;
  }

  Error setup(const std::string& socket, const std::string& method, const std::string& url, const std::string& body,
              const Headers& headers, std::chrono::milliseconds timeout) {
    globalInit();
    easy = curl_easy_init();
    if (!easy) return Error::New("could not create an HTTP client handle");
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy on a local socket
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    if (timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    hdrs = curl_slist_append(hdrs, "Expect:");
    hdrs = curl_slist_append(hdrs, "User-Agent: qv-oci-mon");
    if (!body.empty()) hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
    for (const auto& [k, v] : headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);
    return {};
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

Error transportError(const std::string& socket, CURLcode rc) {
  return Error::Format("Cannot connect to the Docker daemon at unix://{}: {}", socket, curl_easy_strerror(rc));
}

size_t appendBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// The streamed body: curl's multi interface is driven from Read, so bytes are
// fetched only as the reader asks for them; a full buffer pauses the transfer.
class curlStream : public ApiStream {
 public:
  ~curlStream() override {
    if (multi_) {
      if (t_.easy) curl_multi_remove_handle(multi_, t_.easy);
      curl_multi_cleanup(multi_);
    }
  }

  Error open(const std::string& socket, const std::string& method, const std::string& url, const std::string& body,
             const Headers& headers, std::chrono::milliseconds timeout) {
    socket_ = socket;
    if (Error err = t_.setup(socket, method, url, body, headers, timeout)) return openErr_ = err;
    curl_easy_setopt(t_.easy, CURLOPT_WRITEFUNCTION, &curlStream::onData);
    curl_easy_setopt(t_.easy, CURLOPT_WRITEDATA, this);
    multi_ = curl_multi_init();
    curl_multi_add_handle(multi_, t_.easy);
    for (pump(); !t_.headersDone && !done_; pump()) wait();
    if (done_ && result_ != CURLE_OK && !t_.headersDone) return openErr_ = transportError(socket, result_);
    status_ = t_.status();
    if (status_ >= 400) {
      std::string errBody;
      char tmp[4096];
      for (;;) {
        ReadResult r = Read(tmp, sizeof tmp);
        errBody.append(tmp, r.n);
        if (r.err || errBody.size() > (1 << 20)) break;
      }
      openErr_ = daemonError(status_, errBody);
    }
    return openErr_;
  }

  ReadResult Read(char* p, size_t n) override {
    while (buf_.size() == off_ && !done_) {
      pump();
      if (buf_.size() == off_ && !done_) wait();
    }
    if (buf_.size() > off_) {
      size_t k = std::min(n, buf_.size() - off_);
      std::memcpy(p, buf_.data() + off_, k);
      off_ += k;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      return {k, {}};
    }
    if (result_ == CURLE_OK) return {0, ErrEOF()};
    if (result_ == CURLE_OPERATION_TIMEDOUT) timedOut_ = true;
    if (result_ == CURLE_PARTIAL_FILE || result_ == CURLE_RECV_ERROR) return {0, ErrUnexpectedEOF()};
    return {0, Error::New(curl_easy_strerror(result_))};
  }

  long status() const override { return status_; }
  const Error& openError() const override { return openErr_; }
  bool timedOut() const override { return timedOut_; }

 private:
  static constexpr size_t kPauseAt = 1 << 20;

  static size_t onData(char* p, size_t size, size_t n, void* ud) {
    auto* s = static_cast<curlStream*>(ud);
    if (s->buf_.size() - s->off_ >= kPauseAt) {
      s->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->buf_.append(p, size * n);
    return size * n;
  }

  void pump() {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(t_.easy, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
  }

  void wait() { curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); }

  Transfer t_;
  CURLM* multi_ = nullptr;
  std::string socket_;
  std::string buf_;
  size_t off_ = 0;
  bool done_ = false;
  bool paused_ = false;
  bool timedOut_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  Error openErr_;
};

}  // namespace

std::string urlEscape(const std::string& s, bool keepSlash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keepSlash && (c == '/' || c == ':' || c == '@'))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Error daemonError(long status, const std::string& body) {
  std::string msg;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string()) msg = it->get<std::string>();
  }
  if (msg.empty()) msg = std::string(TrimSpace(body));
  if (msg.empty()) msg = fmt::format("HTTP status {}", status);
  return Error::New("Error response from daemon: " + msg);
}

bool versionLess(const std::string& a, const std::string& b) {
  auto pa = Split(a, "."), pb = Split(b, ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long x = i < pa.size() ? std::strtol(pa[i].c_str(), nullptr, 10) : 0;
    long y = i < pb.size() ? std::strtol(pb[i].c_str(), nullptr, 10) : 0;
    if (x != y) return x < y;
  }
  return false;
}

namespace {
std::atomic<int64_t> gPingTimeoutMs{5000};
}

std::chrono::milliseconds DockerPingTimeout() { return std::chrono::milliseconds(gPingTimeoutMs.load()); }

void SetDockerPingTimeoutForTest(std::chrono::milliseconds timeout) { gPingTimeoutMs = timeout.count(); }

dockerClient::dockerClient(std::string socketPath) : socket_(std::move(socketPath)) {}

std::string dockerClient::url(const std::string& path, bool versioned) const {
  if (versioned && !version_.empty()) return "http://localhost/v" + version_ + path;
  return "http://localhost" + path;
}

ApiResponse dockerClient::Do(const std::string& method, const std::string& path, const std::string& body,
                             const Headers& headers, bool versioned, std::chrono::milliseconds timeout) {
  ApiResponse r;
  Transfer t;
  if (Error err = t.setup(socket_, method, url(path, versioned), body, headers, timeout)) {
    r.err = err;
    return r;
  }
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(t.easy);
  if (rc != CURLE_OK) {
    r.err = transportError(socket_, rc);
    return r;
  }
  r.status = t.status();
  r.headers = std::move(t.respHeaders);
  if (r.status >= 400) r.err = daemonError(r.status, r.body);
  return r;
}

std::unique_ptr<ApiStream> dockerClient::Stream(const std::string& method, const std::string& path,
                                                const std::string& body, const Headers& headers,
                                                std::chrono::milliseconds timeout) {
  auto s = std::make_unique<curlStream>();
  s->open(socket_, method, url(path, true), body, headers, timeout);
  return s;
}

}  // namespace qv::container
