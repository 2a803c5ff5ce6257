// A small REST client for the Kubernetes API over the HTTP client: JSON requests,
// Status objects turned into errors, and streamed watches.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "common/errors.h"
#include "k8sops/config.h"

namespace qv::k8s {

using Object = nlohmann::json;
using Query = std::map<std::string, std::string>;

// The outcome of one request: the HTTP status (0 when no answer came), the
// decoded body, and an error for anything but 2xx. For an API error the text
// is the Status object's message, as the server wrote it.
struct [[nodiscard]] Response {
  int code = 0;
  Object body;
  Error err;
  bool IsNotFound() const { return code == 404; }
  bool IsConflict() const { return code == 409; }
  bool IsGone() const { return code == 410; }
};

// What a watch stream ended with: `established` when the server accepted the
// watch (HTTP 200), `code` the HTTP status or the code of an ERROR event's
// Status (410 when the resource version is too old).
struct [[nodiscard]] WatchEnd {
  bool established = false;
  int code = 0;
  Error err;
};

class RestClient {
 public:
  virtual ~RestClient() = default;
  virtual const RestConfig& Config() const = 0;
  // `path` is absolute ("/api/v1/nodes"); `body` is sent as JSON unless null.
  virtual Response Do(const std::string& method, const std::string& path, const Query& query = {},
                      const Object& body = nullptr) = 0;
  // Streams watch events (one JSON object per line) to `onEvent` until the
  // server ends the stream, an ERROR event arrives or `stop` is requested.
  // `onEstablished` runs once when the server has answered 200. Lines that
  // are not JSON are skipped with a warning.
  virtual WatchEnd Watch(const std::string& path, const Query& query, std::stop_token stop,
                         const std::function<void()>& onEstablished,
                         const std::function<void(const std::string& type, const Object& object)>& onEvent) = 0;
};

Result<std::unique_ptr<RestClient>> NewRestClient(RestConfig config);

// "a=b,c=d" for label selectors, in key order.
std::string FormatSelector(const std::map<std::string, std::string>& labels);

}  // namespace qv::k8s
