// The monitor's one HTTP client over libcurl, for every peer it asks: the
// Docker daemon on its Unix socket, the Kubernetes API, image registries and
// the storage service's health URL. Every call has a low-speed limit and
// may have a deadline, both set per call; a stream that may stay quiet for
// good turns them off and is bounded by a stop request or a header time-out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/errors.h"

namespace qv::http {

// Response headers: names in lower case; of a repeated name the last value.
using Headers = std::map<std::string, std::string>;

// How a transfer ended, in the terms callers tell apart; the texts are
// libcurl's, for callers to put into their own messages.
struct Outcome {
  int code = 0;                 // libcurl's result code, 0 for success
  std::string detail;           // libcurl's message about this transfer, if any
  int osErrno = 0;              // the errno of a failed connect, 0 when none
  bool noHandle = false;        // no transfer could be set up at all
  bool headerTimedOut = false;  // the answer's headers did not come in time

  bool ok() const { return code == 0 && !noHandle; }
  bool TimedOut() const;         // the deadline or the low-speed limit ran out
  bool CouldNotConnect() const;  // nobody took the connection
  bool CutShort() const;         // the answer broke off (a cut chunked stream, a reset)
  std::string Text() const;      // the text for the code ("Timeout was reached")
  std::string Detail() const;    // the detail when there is one, else Text()
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Extra header lines, "Name: value"; "Name:" drops one libcurl would send.
  std::vector<std::string> headers;
  // The body to send; a POST without one sends an empty body.
  std::optional<std::string> body;
  // Called when the headers of an answer that is not interim (1xx) are in,
  // with its status.
  std::function<void(long status)> onHeaders;
  // Receives the body in pieces as they arrive, with the status of the
  // answer they belong to (a redirect's or an error's as well); false ends
  // the transfer. Unset: the body is collected in Response::body.
  std::function<bool(long status, std::string_view chunk)> onBody;
};

// The proxy for a URL, "" to go direct; an error ends the call before
// anything is sent.
using ProxyChooser = std::function<Result<std::string>(const std::string& url)>;
// Always direct.
ProxyChooser Direct();

// The proxy variables libcurl would read for a URL, taken from an
// environment: "<scheme>_proxy" (for other schemes than http also in upper
// case), else all_proxy or ALL_PROXY; and no_proxy or NO_PROXY. Set but empty
// counts as set, as for libcurl.
struct ProxyVariables {
  std::string proxy;
  std::string noProxy;
};
ProxyVariables LibcurlProxyVariables(const Environment& env, std::string_view url);

struct Options {
  // The connection goes to this Unix socket instead of the URL's host.
  std::string unixSocket;

  // The whole call, from connecting to the last byte; zero: none, for an
  // answer that may rightly take as long as it likes (bounded otherwise).
  std::chrono::milliseconds deadline{0};
  // Zero: libcurl's own (300 s).
  std::chrono::milliseconds connectTimeout{0};
  // How long the answer's headers may take; zero: no bound of their own.
  std::chrono::milliseconds headerTimeout{0};
  // Fewer than lowSpeedBytes a second for lowSpeedTime is a stall that ends
  // the transfer; a zero time turns the limit off (a stream that may stay
  // quiet while nothing happens).
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{60};
  // A stop request ends the transfer.
  std::stop_token stop;

  // Allowed schemes ("https", "http,https"); empty: libcurl's.
  std::string protocols;
  // Trust anchors for the peer's certificate, which is always verified;
  // empty: the system's.
  std::string caPEM;
  // A client certificate and its key.
  std::string certPEM, keyPEM;
  // An https URL on a loopback host (a redirect's hop as well as the first)
  // is asked again over plain HTTP when the TLS handshake fails or no trust anchors could be loaded (a registry
  // reached from an image without a CA bundle); a certificate that does not
  // verify never falls back.
  bool plainHTTPOnLoopback = false;

  // Unset: libcurl's choice from the proxy variables (http_proxy, ...) of
  // `env`, never of the process; direct without an environment.
  ProxyChooser proxy;
  EnvironmentPtr env;
  std::string userAgent;
  // Basic credentials, sent when set.
  std::optional<std::pair<std::string, std::string>> basicAuth;
  // Redirects that Do follows, zero for none (Open follows none). Each hop
  // has its own proxy choice and plain-HTTP rule; credentials (basicAuth and
  // an Authorization header) go only to the scheme, host and port asked
  // first (blob storage carries its own signature). The deadline covers all
  // hops.
  long maxRedirects = 0;

  // The calling task keeps its connection open for its next call.
  bool keepConnection = false;
  // Keep-alive probes after this idle time, and between them; zero: none.
  std::chrono::seconds tcpKeepAlive{0};
  // Zero: libcurl's defaults.
  long maxConnections = 0;
  std::chrono::seconds maxConnectionAge{0};
  std::chrono::milliseconds expectContinueTimeout{0};
  long bufferSize = 0;
};

struct [[nodiscard]] Response {
  long status = 0;       // the last answer's status; 0 when none came
  Headers headers;       // the last answer's
  std::string body;      // when Request::onBody is unset
  std::string url;       // the URL asked first (the http one after its fallback)
  std::string finalURL;  // the hop whose answer this is, after any redirects
  Outcome outcome;
  Error err;  // the proxy choice failed: nothing was sent (to that hop)
};

Response Do(const Request& req, const Options& opts);

// An answer whose body is read on demand: the transfer moves only as the
// reader asks, and pauses while a megabyte waits unread.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual long status() const = 0;
  virtual const Headers& headers() const = 0;
  // Whether the answer's headers came (else outcome() says why not).
  virtual bool HeadersIn() const = 0;
  // Up to n bytes of the body; 0 once the transfer has ended, and outcome()
  // then says how.
  virtual size_t Read(char* p, size_t n) = 0;
  virtual const Outcome& outcome() const = 0;
  // The proxy choice failed: nothing was sent.
  virtual const Error& err() const = 0;
};

// Sends the request and returns once the answer's headers are in or the
// transfer has ended. The request's onBody is not used.
std::unique_ptr<Stream> Open(Request req, Options opts);

// The file of the system's trust anchors that libcurl reads by default.
std::string SystemCAFile();

// Percent-encoding: unreserved characters are kept, and with keepSlash also
// '/', ':' and '@'.
std::string Escape(std::string_view s, bool keepSlash = false);

// Whether a host, with or without a port ("127.0.0.1:5000", "[::1]:80",
// "localhost"), names this machine's loopback interface: an address in
// 127.0.0.0/8, ::1, or the name "localhost".
bool IsLoopbackHost(std::string_view hostPort);

}  // namespace qv::http
