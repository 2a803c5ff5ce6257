// The REST server: the request router in front of the three handlers, the
// connection tasks and the serving task.
#include "servlet/servlet.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"
#include "servlet/handler_metrics.h"

namespace qv::servlet {
namespace {

constexpr int kDefaultQvRestPort = 9001;
constexpr int kEndpointPortOffset = 14;
constexpr int kStatusEndpointPortOffset = 15;
// Requests per kept connection: a probe's connection is not cut short.
constexpr size_t kKeepAliveRequests = 1000000;

// Connection tasks: one per open connection, as many as connections are
// open, up to a ceiling past which new connections wait for a free task.
// Idle tasks are kept a while for the next connections and then end, so the
// count follows the load back down.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  static constexpr size_t kMaxTasks = 512;
  static constexpr std::chrono::seconds kIdleEnd{30};

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && live_ < kMaxTasks) {
      ++live_;
      std::thread([this] { work(); }).detach();
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_.wait(lk, [&] { return live_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lk, kIdleEnd, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) {
        if (!woke || stopping_) break;
        continue;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
    if (--live_ == 0) done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;
  size_t live_ = 0, idle_ = 0;
  bool stopping_ = false;
};

// Collects a handler's answer for the HTTP library, which writes it whole.
class BufferedWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int code) override {
    if (code_ == 0) code_ = code;
  }
  WriteResult Write(std::string_view data) override {
    if (code_ == 0) code_ = 200;
    body_.append(data);
    return {data.size(), {}};
  }

  void Commit(httplib::Response& res) {
    res.status = code_ == 0 ? 200 : code_;
    for (const auto& [k, v] : headers_.Items()) {
      // The library counts the body itself.
      if (::strcasecmp(k.c_str(), "Content-Length") == 0) continue;
      res.set_header(k, v);
    }
    res.body = std::move(body_);
  }

 private:
  Headers headers_;
  int code_ = 0;
  std::string body_;
};

// Lexical clean of a request path that keeps a final slash.
std::string CleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string q = p[0] == '/' ? p : "/" + p;
  std::string np = CleanPath(q);
  if (q.size() > 1 && q.back() == '/' && np != "/") np += "/";
  return np;
}

// The path part of the request target; an absolute URI loses its scheme and
// authority.
std::string RoutingPath(const httplib::Request& req) {
  std::string_view t = req.path;
  if (size_t s = t.find("://"); s != std::string_view::npos && t.find('/') == s + 1) {
    size_t slash = t.find('/', s + 3);
    return slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
  }
  return std::string(t);
}

std::string RawQuery(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The request router: exact paths, and paths ending in "/" for everything
// below them; the longest match wins. Redirects and the 404 are the
// router's own answers.
class Router {
 public:
  explicit Router(metrics::RegistryPtr metrics) : metrics_(std::move(metrics)) {}
  void Handle(const std::string& pattern, BaseHandler* h) { routes_.emplace_back(pattern, h); }

  // Serve, counted under the route that answered ("other" for the router's
  // own answers), so that no client can grow the metrics' label set.
  void ServeCounted(const httplib::Request& req, httplib::Response& res) const {
    Serve(req, res);
    BaseHandler* h = res.status == 404 || res.status == 301 ? nullptr : match(RoutingPath(req));
    metrics_->RestRequest(h ? h->GetURI() : "other", res.status);
  }

  void Serve(const httplib::Request& req, httplib::Response& res) const {
    std::string path = RoutingPath(req);
    if (req.method != "CONNECT") {
      std::string clean = CleanRequestPath(path);
      if (BaseHandler* h = match(clean); !h && clean.back() != '/' && match(clean + "/")) {
        return redirect(req, res, clean + "/");
      }
      if (clean != path) return redirect(req, res, clean);
    }
    BaseHandler* h = match(path);
    BufferedWriter w;
    if (h) {
      h->ServeHTTP(w, Request{req.method, req.target, path});
    } else {
      SendNotFound(w);
    }
    w.Commit(res);
  }

 private:
  BaseHandler* match(const std::string& path) const {
    BaseHandler* best = nullptr;
    size_t bestLen = 0;
    for (const auto& [pattern, h] : routes_) {
      bool hit = pattern.back() == '/' ? HasPrefix(path, pattern) : path == pattern;
      if (hit && pattern.size() > bestLen) {
        best = h;
        bestLen = pattern.size();
      }
    }
    return best;
  }

  static void redirect(const httplib::Request& req, httplib::Response& res, std::string to) {
    std::string q = RawQuery(req.target);
    if (!q.empty()) to += "?" + q;
    res.status = 301;
    res.set_header("Location", to);
    if (req.method == "GET" || req.method == "HEAD") {
      res.set_header("Content-Type", "text/html; charset=utf-8");
      if (req.method == "GET") res.body = "<a href=\"" + HtmlEscape(to) + "\">Moved Permanently</a>.\n\n";
    }
  }

  std::vector<std::pair<std::string, BaseHandler*>> routes_;
  const metrics::RegistryPtr metrics_;
};

struct HostPort {
  std::string host;
  int port = 0;
};

Result<HostPort> SplitEndpoint(const std::string& endpoint) {
  auto bad = [&](const char* why) {
    return Result<HostPort>{{}, Error::Format("listen tcp: address {}: {}", endpoint, why)};
  };
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = endpoint.substr(0, colon);
  std::string port = endpoint.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return {{}, Error::Format("listen tcp: lookup tcp/{}: unknown port", port)};
  }
  return {{host.empty() ? "0.0.0.0" : host, std::stoi(port)}, {}};
}

// Why the address cannot be bound, in the form "listen tcp A: bind: reason":
// the library only says that it failed, so a probe asks the system.
Error BindError(const std::string& endpoint, const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* ai = nullptr;
  std::string port = std::to_string(hp.port);
  if (int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &ai); rc != 0) {
    return Error::Format("listen tcp: lookup {}: {}", hp.host, ::gai_strerror(rc));
  }
  Error err = Error::Format("listen tcp {}: bind failed", endpoint);
  for (addrinfo* a = ai; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = ErrnoError(fmt::format("listen tcp {}: socket", endpoint), errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = ErrnoError(fmt::format("listen tcp {}: bind", endpoint), errno);
    } else if (::listen(fd.get(), 1) != 0) {
      err = ErrnoError(fmt::format("listen tcp {}: listen", endpoint), errno);
    }
    break;
  }
  ::freeaddrinfo(ai);
  return err;
}

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

// One listening socket with its router, its serving task and its shutdown.
class Listener {
 public:
  // `failureText` is the log line when listening or serving ends.
  Listener(std::string endpoint, std::string failureText, metrics::RegistryPtr metrics)
      : endpoint_(std::move(endpoint)), failureText_(std::move(failureText)), router_(std::move(metrics)) {}

  ~Listener() {
    bool started;
    {
      std::lock_guard lk(mu_);
      started = srv_ != nullptr;
    }
    if (started) {
      if (Error err = Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
        log::WithError(err).Warn("REST server did not shut down in time");
      }
    }
    if (task_.joinable()) task_.join();
  }

  // Before Start only.
  void Handle(const std::string& pattern, BaseHandler* h) { router_.Handle(pattern, h); }

  void Start() {
    std::lock_guard lk(mu_);
    if (srv_) return;
    srv_ = std::make_unique<httplib::Server>();
    srv_->new_task_queue = [] { return new ConnectionTasks(); };
    // Clients may keep their connection for any number of requests.
    // Address reuse only: with port sharing a second monitor would bind the
    // same address and take half of the requests instead of failing.
    srv_->set_socket_options([](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    });
    srv_->set_keep_alive_max_count(kKeepAliveRequests);
    // The library polls an idle kept connection every 10 ms until this
    // time-out; one second keeps a periodic scraper from holding a thread
    // awake between its scrapes (docs/bench.md, idle rows).
    srv_->set_keep_alive_timeout(1);
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { router_.ServeCounted(req, res); };
    // A request without a body is answered before the library looks for
    // one (it refuses a POST that announces no length, which is a plain
    // "curl -X POST"); one with a body reaches the router after the body was
    // read, so the connection stays in step.
    srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Transfer-Encoding")) return httplib::Server::HandlerResponse::Unhandled;
      if (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      router_.ServeCounted(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    // Every method and path reaches the router, which answers 404 itself.
    const std::string any = ".*";
    srv_->Get(any, serve).Post(any, serve).Put(any, serve).Patch(any, serve).Delete(any, serve).Options(any, serve);
    task_ = std::thread([this] { serve_(); });
  }

  Error Shutdown(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lk(mu_);
      if (!srv_) return {};
      stopping_ = true;
    }
    std::unique_lock lk(doneMu_);
    for (;;) {
      srv_->stop();
      if (done_) return {};
      if (std::chrono::steady_clock::now() >= deadline) return Error::New("context deadline exceeded");
      doneCv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
  }

  const std::string& Endpoint() const { return endpoint_; }

 private:
  void serve_() {
    Error err = ListenAndServe();
    log::WithError(err).Error(failureText_);
    std::lock_guard lk(doneMu_);
    done_ = true;
    doneCv_.notify_all();
  }

  Error ListenAndServe() {
    auto [hp, err] = SplitEndpoint(endpoint_);
    if (err) return err;
    if (!srv_->bind_to_port(hp.host, hp.port)) return BindError(endpoint_, hp);
    {
      std::lock_guard lk(mu_);
      if (stopping_) return ErrServerClosed();
    }
    srv_->listen_after_bind();
    return ErrServerClosed();
  }

  const std::string endpoint_;
  const std::string failureText_;
  Router router_;

  std::mutex mu_;
  std::unique_ptr<httplib::Server> srv_;
  bool stopping_ = false;
  std::thread task_;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

class OciRESTServletImpl : public OciRESTServlet {
 public:
  OciRESTServletImpl(std::unique_ptr<HealthHandler> health, std::unique_ptr<ServiceHandler> svc,
                     std::unique_ptr<ImagesHandler> images, std::unique_ptr<BaseHandler> metricsHandler,
                     std::unique_ptr<ProbeHandler> livez, std::unique_ptr<ProbeHandler> readyz, std::string endpoint,
                     std::string statusEndpoint, const metrics::RegistryPtr& metrics)
      : healthHandler_(std::move(health)),
        serviceHandler_(std::move(svc)),
        imagesHandler_(std::move(images)),
        metricsHandler_(std::move(metricsHandler)),
        livezHandler_(std::move(livez)),
        readyzHandler_(std::move(readyz)),
        main_(std::move(endpoint), "Could not start new HTTP server", metrics) {
    main_.Handle("/service/", serviceHandler_.get());
    main_.Handle("/health", healthHandler_.get());
    main_.Handle("/images/", imagesHandler_.get());
    main_.Handle("/metrics", metricsHandler_.get());
    main_.Handle("/livez", livezHandler_.get());
    main_.Handle("/readyz", readyzHandler_.get());
    if (!statusEndpoint.empty()) {
      // Read-only: nothing here starts, stops or pulls anything, so it may
      // listen on the node's addresses for the kubelet and the scraper.
      status_ = std::make_unique<Listener>(std::move(statusEndpoint), "Could not start status HTTP server", metrics);
      status_->Handle("/metrics", metricsHandler_.get());
      status_->Handle("/livez", livezHandler_.get());
      status_->Handle("/readyz", readyzHandler_.get());
    }
  }

  void Start() override {
    main_.Start();
    if (status_) status_->Start();
  }

  Error Shutdown(std::chrono::steady_clock::time_point deadline) override {
    Error err = main_.Shutdown(deadline);
    if (status_) {
      if (Error e = status_->Shutdown(deadline); e && !err) err = e;
    }
    return err;
  }

  void SetServiceController(std::shared_ptr<service::QvController> ctl) override {
    serviceHandler_->SetController(std::move(ctl));
  }
  void SetContainerHandler(std::shared_ptr<container::Handler> ch) override {
    imagesHandler_->SetContainerHandler(std::move(ch));
  }
  void SetStateInstalling() override { healthHandler_->SetStateInstalling(); }
  void SetStateInstallFinished() override { healthHandler_->SetStateInstallFinished(); }
  void ResetExternalStatusCallback(StatusCallback fn) override {
    healthHandler_->ResetExternalStatusCallback(std::move(fn));
  }
  void SetHealthConnRefusedCallback(ConnRefusedCallback fn) override {
    healthHandler_->SetHealthConnRefusedCallback(std::move(fn));
  }
  void SetLivenessCallback(ProbeCallback fn) override { livezHandler_->SetCallback(std::move(fn)); }
  void SetReadinessCallback(ProbeCallback fn) override { readyzHandler_->SetCallback(std::move(fn)); }
  HealthHandler& GetHealthHandler() override { return *healthHandler_; }
  const std::string& GetEndpoint() const override { return main_.Endpoint(); }
  std::string GetStatusEndpoint() const override { return status_ ? status_->Endpoint() : std::string(); }

 private:
  std::unique_ptr<HealthHandler> healthHandler_;
  std::unique_ptr<ServiceHandler> serviceHandler_;
  std::unique_ptr<ImagesHandler> imagesHandler_;
  std::unique_ptr<BaseHandler> metricsHandler_;
  std::unique_ptr<ProbeHandler> livezHandler_;
  std::unique_ptr<ProbeHandler> readyzHandler_;
  // Declared after the handlers, so they are shut down before the handlers
  // that their requests use go away.
  Listener main_;
  std::unique_ptr<Listener> status_;
};

}  // namespace

std::pair<std::string, std::string> GetDefaultEndpoints(int port) {
  if (port < 1) port = kDefaultQvRestPort;
  return {fmt::format("127.0.0.1:{}", port + kEndpointPortOffset),
          fmt::format("http://127.0.0.1:{}/v1/cluster/nodehealth", port)};
}

std::string GetDefaultStatusEndpoint(int port) {
  if (port < 1) port = kDefaultQvRestPort;
  return fmt::format("0.0.0.0:{}", port + kStatusEndpointPortOffset);
}

Result<std::unique_ptr<OciRESTServlet>> NewRESTServlet(std::shared_ptr<service::QvController> controller,
                                                       std::shared_ptr<container::Handler> ch,
                                                       const std::string& endpoint, const std::string& healthURL,
                                                       const std::string& version, EnvironmentPtr env,
                                                       const std::string& statusEndpoint,
                                                       metrics::RegistryPtr metrics) {
  auto health = newHealthHandler(version, "/health", getDefaultQvHealthCallback(healthURL, env), metrics);
  auto svc = NewServiceHandler(version, "/service/", std::move(controller), metrics);
  auto images = NewImagesHandler(version, "/images/", std::move(ch));
  // Until the monitor says otherwise: a process that answers is alive, and
  // nothing is ready before the service was checked.
  auto livez = NewProbeHandler(version, "/livez", "ok\n", [] { return Error(); });
  auto readyz = NewProbeHandler(version, "/readyz", "ready\n", [] { return ErrNotCheckedYet(); });
  return {std::make_unique<OciRESTServletImpl>(std::move(health), std::move(svc), std::move(images),
                                               NewMetricsHandler(version, "/metrics", metrics), std::move(livez),
                                               std::move(readyz), endpoint, statusEndpoint, metrics),
          {}};
}

}  // namespace qv::servlet
