// The HTTP client: one libcurl easy handle per transfer (or per task when it
// keeps its connection), set up from the options of the call.
#include "common/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/gofmt.h"

namespace qv::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The answers whose Location a call follows.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One transfer on an easy handle: its settings, the answer's status and
// headers as they come, and where the body goes.
class Transfer {
 public:
  Transfer(CURL* c, const Request& req, const Options& opts) : c_(c), req_(req), opts_(opts) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the handle up for `url`; an error when the proxy choice failed.
  Error Setup(const std::string& url);
  // The outcome of the transfer that ended with `rc`.
  Outcome Finish(CURLcode rc);

  // Where the body goes when the request has no onBody: appended to a string,
  // or for a stream to a buffer that pauses the transfer when full.
  std::string* collect = nullptr;
  size_t* collectOff = nullptr;  // with a stream: how much of it was read
  bool paused = false;

  long status = 0;  // of the answer being received
  Headers headers;
  bool headersIn = false;

  // Per hop of a call that follows redirects itself: whether this hop may
  // carry the caller's credentials, how much of the call's deadline is left,
  // a method a redirect changed, and whether a redirect answer is followed
  // (its body is then not the caller's).
  bool withCredentials = true;
  std::chrono::milliseconds timeLeft{0};
  std::optional<std::string> method;
  bool mayFollow = false;
  bool following = false;

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  static constexpr size_t kPauseAt = 1 << 20;

  CURL* c_;
  const Request& req_;
  const Options& opts_;
  Slist hdrs_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::chrono::steady_clock::time_point headerDeadline_;
  bool headerTimedOut_ = false;
};

Error Transfer::Setup(const std::string& url) {
  errbuf_[0] = 0;
  status = 0;
  headers.clear();
  headersIn = false;
  headerTimedOut_ = false;
  following = false;
  curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
  if (!opts_.unixSocket.empty()) curl_easy_setopt(c_, CURLOPT_UNIX_SOCKET_PATH, opts_.unixSocket.c_str());

  const std::chrono::milliseconds deadline = timeLeft.count() > 0 ? timeLeft : opts_.deadline;
  if (deadline.count() > 0) curl_easy_setopt(c_, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  if (opts_.connectTimeout.count() > 0) {
    curl_easy_setopt(c_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  }
  if (opts_.lowSpeedTime.count() > 0) {
    curl_easy_setopt(c_, CURLOPT_LOW_SPEED_LIMIT, opts_.lowSpeedBytes);
    curl_easy_setopt(c_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.lowSpeedTime.count()));
  }
  if (opts_.tcpKeepAlive.count() > 0) {
    curl_easy_setopt(c_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.tcpKeepAlive.count()));
    curl_easy_setopt(c_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.tcpKeepAlive.count()));
  }
  if (opts_.maxConnections > 0) curl_easy_setopt(c_, CURLOPT_MAXCONNECTS, opts_.maxConnections);
  if (opts_.maxConnectionAge.count() > 0) {
    curl_easy_setopt(c_, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.maxConnectionAge.count()));
  }
  if (opts_.expectContinueTimeout.count() > 0) {
    curl_easy_setopt(c_, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts_.expectContinueTimeout.count()));
  }
  if (opts_.bufferSize > 0) curl_easy_setopt(c_, CURLOPT_BUFFERSIZE, opts_.bufferSize);

  if (!opts_.protocols.empty()) curl_easy_setopt(c_, CURLOPT_PROTOCOLS_STR, opts_.protocols.c_str());
  curl_easy_setopt(c_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.caPEM.empty()) {
    curl_blob ca{const_cast<char*>(opts_.caPEM.data()), opts_.caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c_, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!opts_.certPEM.empty()) {
    curl_blob cert{const_cast<char*>(opts_.certPEM.data()), opts_.certPEM.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(opts_.keyPEM.data()), opts_.keyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c_, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c_, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c_, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(c_, CURLOPT_SSLKEY_BLOB, &key);
  }
  if (!opts_.userAgent.empty()) curl_easy_setopt(c_, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  if (opts_.basicAuth && withCredentials) {
    curl_easy_setopt(c_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c_, CURLOPT_USERNAME, opts_.basicAuth->first.c_str());
    curl_easy_setopt(c_, CURLOPT_PASSWORD, opts_.basicAuth->second.c_str());
  }
  if (opts_.proxy) {
    auto proxy = opts_.proxy(url);
    if (proxy.err) return proxy.err;
    // Empty turns off the proxy variables that libcurl would read by itself.
    curl_easy_setopt(c_, CURLOPT_PROXY, proxy.value.c_str());
  } else {
    // libcurl's own choice, from the passed environment: set, the options
    // keep libcurl from reading the process's.
    const ProxyVariables vars = opts_.env ? LibcurlProxyVariables(*opts_.env, url) : ProxyVariables{};
    curl_easy_setopt(c_, CURLOPT_PROXY, vars.proxy.c_str());
    curl_easy_setopt(c_, CURLOPT_NOPROXY, vars.noProxy.c_str());
  }

  // A method a redirect changed to GET sends no body.
  const std::string& m = method ? *method : req_.method;
  const std::string* sent = method || !req_.body ? nullptr : &*req_.body;
  if (sent || m == "POST") {
    const std::string none;
    const std::string& body = sent ? *sent : none;
    if (m == "POST") curl_easy_setopt(c_, CURLOPT_POST, 1L);
    curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (m != "POST") curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(c_, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  hdrs_.reset();
  for (const auto& h : req_.headers) {
    // Credentials belong to the host asked first; blob storage elsewhere
    // carries its own signature.
    if (!withCredentials && HasPrefix(Lower(h.substr(0, h.find(':') + 1)), "authorization:")) continue;
    hdrs_.reset(curl_slist_append(hdrs_.release(), h.c_str()));
  }
  if (hdrs_) curl_easy_setopt(c_, CURLOPT_HTTPHEADER, hdrs_.get());

  curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(c_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(c_, CURLOPT_WRITEDATA, this);
  if (opts_.stop.stop_possible() || opts_.headerTimeout.count() > 0) {
    headerDeadline_ = std::chrono::steady_clock::now() + opts_.headerTimeout;
    curl_easy_setopt(c_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c_, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(c_, CURLOPT_XFERINFODATA, this);
  }
  return {};
}

Outcome Transfer::Finish(CURLcode rc) {
  Outcome o;
  o.code = rc;
  o.detail = errbuf_;
  o.headerTimedOut = headerTimedOut_;
  if (rc != CURLE_OK) {
    long osErr = 0;
    curl_easy_getinfo(c_, CURLINFO_OS_ERRNO, &osErr);
    o.osErrno = static_cast<int>(osErr);
  }
  return o;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->c_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // not after an interim answer
      t->headersIn = true;
      t->following = t->mayFollow && IsRedirect(code) && t->headers.count("location");
      if (t->req_.onHeaders) t->req_.onHeaders(code);
    }
  } else if (HasPrefix(line, "HTTP/")) {  // a new answer (after a redirect or an interim one)
    t->headers.clear();
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers[Lower(TrimSpace(line.substr(0, colon)))] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->following) return len;  // a redirect's body, not the answer
  if (t->req_.onBody) return t->req_.onBody(t->status, std::string_view(data, len)) ? len : 0;
  if (t->collectOff && t->collect->size() - *t->collectOff >= kPauseAt) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->collect->append(data, len);
  return len;
}

int Transfer::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->opts_.stop.stop_requested()) return 1;
  // A peer that takes the connection but never answers would hold the
  // caller, and whoever waits for it, for good.
  if (t->opts_.headerTimeout.count() > 0 && !t->headersIn && std::chrono::steady_clock::now() >= t->headerDeadline_) {
    t->headerTimedOut_ = true;
    return 1;
  }
  return 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// The handle a task keeps between calls, so that its connections stay open.
// A call made from inside another's callback gets a handle of its own.
struct TaskHandle {
  Easy easy;
  bool busy = false;
};

// The scheme, host and port of a URL (the scheme's port when none is
// written); all empty when it cannot be read.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin OriginOf(const std::string& url) {
  Origin o;
  CURLU* u = curl_url();
  if (!u) return o;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart what, unsigned flags) {
      char* v = nullptr;
      std::string out;
      if (curl_url_get(u, what, &v, flags) == CURLUE_OK && v) out = Lower(v);
      curl_free(v);
      return out;
    };
    o.scheme = part(CURLUPART_SCHEME, 0);
    o.host = part(CURLUPART_HOST, 0);
    o.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  return o;
}

// Whether a redirect may take the call to `scheme`: one of the call's
// protocols, http and https when it names none.
bool SchemeAllowed(const Options& opts, const std::string& scheme) {
  if (scheme.empty()) return false;
  const std::string list = "," + Lower(opts.protocols.empty() ? "http,https" : opts.protocols) + ",";
  return list.find("," + scheme + ",") != std::string::npos;
}

// Whether the failed https call to `url`, the hop that failed, may be asked
// again over plain HTTP: the handshake failed, or no trust anchors could be
// loaded, and the hop's host is on the loopback interface.
bool PlainHTTPAllowed(const Options& opts, CURLcode rc, const std::string& url) {
  if (!opts.plainHTTPOnLoopback) return false;
  if (rc != CURLE_SSL_CONNECT_ERROR && rc != CURLE_SSL_CACERT_BADFILE) return false;
  Origin o = OriginOf(url);
  return o.scheme == "https" && IsLoopbackHost(o.host);
}

}  // namespace

bool Outcome::TimedOut() const { return code == CURLE_OPERATION_TIMEDOUT; }
bool Outcome::CouldNotConnect() const { return code == CURLE_COULDNT_CONNECT; }
bool Outcome::CutShort() const { return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR; }
std::string Outcome::Text() const { return curl_easy_strerror(static_cast<CURLcode>(code)); }
std::string Outcome::Detail() const { return detail.empty() ? Text() : detail; }

ProxyChooser Direct() {
  return [](const std::string&) { return Result<std::string>{}; };
}

ProxyVariables LibcurlProxyVariables(const Environment& env, std::string_view url) {
  auto first = [&](std::initializer_list<std::string> names) -> std::optional<std::string> {
    for (const auto& n : names) {
      if (auto v = env.Lookup(n)) return v;
    }
    return std::nullopt;
  };
  ProxyVariables out;
  const size_t sep = url.find("://");
  const std::string scheme = sep == std::string_view::npos ? "http" : Lower(url.substr(0, sep));
  std::string upper = scheme + "_PROXY";
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // HTTP_PROXY is never read: a CGI program's request could set it.
  auto proxy = scheme == "http" ? first({"http_proxy"}) : first({scheme + "_proxy", upper});
  if (!proxy) proxy = first({"all_proxy", "ALL_PROXY"});
  out.proxy = proxy.value_or("");
  out.noProxy = first({"no_proxy", "NO_PROXY"}).value_or("");
  return out;
}

Response Do(const Request& req, const Options& opts) {
  GlobalInit();
  Response resp;
  thread_local TaskHandle task;
  Easy own;
  CURL* c = nullptr;
  bool usesTask = opts.keepConnection && !task.busy;
  if (usesTask) {
    if (!task.easy) task.easy.reset(curl_easy_init());
    c = task.easy.get();
    if (c) curl_easy_reset(c);
  } else {
    own.reset(curl_easy_init());
    c = own.get();
  }
  if (!c) {
    resp.outcome.code = CURLE_FAILED_INIT;
    resp.outcome.noHandle = true;
    return resp;
  }
  struct Busy {
    TaskHandle* t;
    ~Busy() {
      if (t) t->busy = false;
    }
  } busy{usesTask ? &task : nullptr};
  if (usesTask) task.busy = true;

  Transfer t(c, req, opts);
  t.collect = &resp.body;
  resp.url = req.url;
  // Redirects are followed here, hop by hop, rather than by libcurl: each
  // hop gets its own proxy choice and plain-HTTP rule, and credentials only
  // where the first hop went.
  const auto start = std::chrono::steady_clock::now();
  std::string url = req.url;
  Origin first = OriginOf(url);
  long hops = 0;
  for (;;) {
    if (opts.deadline.count() > 0) {
      auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      t.timeLeft = std::max(opts.deadline - used, std::chrono::milliseconds(1));
    }
    t.mayFollow = hops < opts.maxRedirects;
    t.withCredentials = hops == 0 || OriginOf(url) == first;
    if (Error err = t.Setup(url)) {
      resp.err = err;
      break;
    }
    CURLcode rc = curl_easy_perform(c);
    resp.outcome = t.Finish(rc);
    resp.finalURL = url;
    if (PlainHTTPAllowed(opts, rc, url)) {
      url = "http://" + url.substr(std::strlen("https://"));
      if (hops == 0) {
        resp.url = url;
        first = OriginOf(url);
      }
      resp.body.clear();
      curl_easy_reset(c);
      continue;
    }
    if (rc != CURLE_OK || !t.following) break;
    char* next = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) break;
    const std::string nextURL = next;
    if (!SchemeAllowed(opts, OriginOf(nextURL).scheme)) {
      resp.outcome.code = CURLE_UNSUPPORTED_PROTOCOL;
      resp.outcome.detail = "redirect to a scheme that is not allowed";
      break;
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    const std::string& method = t.method ? *t.method : req.method;
    // As browsers and libcurl do: 303 asks again with GET, and so do 301
    // and 302 after a POST; 307 and 308 keep the method and the body.
    if ((code == 303 && method != "HEAD") || ((code == 301 || code == 302) && method == "POST")) t.method = "GET";
    url = nextURL;
    ++hops;
    curl_easy_reset(c);
  }
  if (resp.err) return resp;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.headers = std::move(t.headers);
  return resp;
}

namespace {

class CurlStream : public Stream {
 public:
  CurlStream(Request req, Options opts) : req_(std::move(req)), opts_(std::move(opts)) {}
  ~CurlStream() override {
    if (multi_) {
      if (easy_) curl_multi_remove_handle(multi_, easy_.get());
      curl_multi_cleanup(multi_);
    }
  }

  void Open() {
    GlobalInit();
    easy_.reset(curl_easy_init());
    if (!easy_) {
      outcome_.code = CURLE_FAILED_INIT;
      outcome_.noHandle = true;
      done_ = true;
      return;
    }
    req_.onBody = nullptr;
    t_ = std::make_unique<Transfer>(easy_.get(), req_, opts_);
    t_->collect = &buf_;
    t_->collectOff = &off_;
    if (Error err = t_->Setup(req_.url)) {
      err_ = err;
      done_ = true;
      return;
    }
    multi_ = curl_multi_init();
    curl_multi_add_handle(multi_, easy_.get());
    for (Pump(); !t_->headersIn && !done_; Pump()) Wait();
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
  }

  long status() const override { return status_; }
  const Headers& headers() const override {
    static const Headers none;
    return t_ ? t_->headers : none;
  }
  bool HeadersIn() const override { return t_ && t_->headersIn; }
  const Outcome& outcome() const override { return outcome_; }
  const Error& err() const override { return err_; }

  size_t Read(char* p, size_t n) override {
    while (buf_.size() == off_ && !done_) {
      Pump();
      if (buf_.size() == off_ && !done_) Wait();
    }
    if (buf_.size() == off_) return 0;
    size_t k = std::min(n, buf_.size() - off_);
    std::memcpy(p, buf_.data() + off_, k);
    off_ += k;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return k;
  }

 private:
  void Pump() {
    if (t_->paused) {
      t_->paused = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        outcome_ = t_->Finish(m->data.result);
      }
    }
  }

  void Wait() { curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); }

  Request req_;
  Options opts_;
  Easy easy_;
  std::unique_ptr<Transfer> t_;
  CURLM* multi_ = nullptr;
  std::string buf_;
  size_t off_ = 0;
  bool done_ = false;
  long status_ = 0;
  Outcome outcome_;
  Error err_;
};

}  // namespace

std::unique_ptr<Stream> Open(Request req, Options opts) {
  auto s = std::make_unique<CurlStream>(std::move(req), std::move(opts));
  s->Open();
  return s;
}

std::string SystemCAFile() {
  curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  if (v && v->age >= CURLVERSION_NINTH && v->cainfo) return v->cainfo;
  return "/etc/ssl/certs/ca-certificates.crt";
}

std::string Escape(std::string_view s, bool keepSlash) {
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

bool IsLoopbackHost(std::string_view hostPort) {
  std::string_view host = hostPort;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos && host.find(':') == c) {
    host = host.substr(0, c);
  }
  // An address, not a name that looks like one ("127.0.0.1.example"): a
  // name is loopback only when it is "localhost".
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace qv::http
