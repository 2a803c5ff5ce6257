// A thin Docker Engine API client over the daemon's Unix socket (the HTTP client):
// plain requests, and streamed responses read as they arrive (container logs,
// pull progress).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "container/docker_log.h"
#include "container/handler.h"

namespace qv::container {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct [[nodiscard]] ApiResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  Error err;                                   // transport failure, or the daemon's error for a status >= 400
};

// A response whose body is read on demand. Read ends with ErrEOF() when the
// daemon closes the stream cleanly.
class ApiStream : public Reader {
 public:
  virtual long status() const = 0;
  // The transport or daemon error found while opening (status >= 400).
  virtual const Error& OpenError() const = 0;
  // Whether the transfer ended because its time limit ran out.
  virtual bool TimedOut() const = 0;
};

class DockerClient {
 public:
  // Calls without a time-out of their own end after callTimeout.
  explicit DockerClient(std::string socketPath, std::chrono::milliseconds callTimeout = kRuntimeCallTimeout);

  const std::string& SocketPath() const { return socket_; }
  const std::string& version() const { return version_; }
  void SetVersion(std::string v) { version_ = std::move(v); }

  // A request to "/v<version><path>" (or <path> as given when unversioned);
  // a non-empty body is sent as JSON. Bounded by the time-out given
  // (kUnbounded: none), else by the client's call time-out.
  ApiResponse Do(const std::string& method, const std::string& path, const std::string& body = "",
                 const Headers& headers = {}, bool versioned = true,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The same request with the body streamed.
  std::unique_ptr<ApiStream> Stream(const std::string& method, const std::string& path, const std::string& body = "",
                                    const Headers& headers = {},
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  std::string url(const std::string& path, bool versioned) const;

  std::string socket_;
  std::string version_;
  std::chrono::milliseconds callTimeout_;
};

// A call whose length is its work's (a pull, a container's run, a followed
// log): no deadline of the client's.
inline constexpr std::chrono::milliseconds kUnbounded{0};

// How long the ping that opens a connection may take (or the call time-out
// when shorter): a daemon that takes the connection but never answers must
// not hold the handler selection.
inline constexpr std::chrono::milliseconds kDockerPingTimeout = std::chrono::seconds(5);

// Percent-encoding of a query or path value (unreserved characters kept).
std::string UrlEscape(const std::string& s, bool keepSlash = false);

// The daemon's error for a failed request: "Error response from daemon: " and
// its message, with the HTTP status as its HTTPStatus().
Error DaemonError(long status, const std::string& body);

// Compares dotted API versions numerically ("1.9" < "1.24").
bool VersionLess(const std::string& a, const std::string& b);

}  // namespace qv::container
