// The monitor's REST endpoint: "/health" for the pod's probes, "/images/"
// for image listing and pulls, "/service/" for service control.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "container/handler.h"
#include "service/qv-oci.h"
#include "servlet/handler_health.h"
#include "servlet/handler_images.h"
#include "servlet/handler_service.h"

namespace qv::servlet {

// The default listen address ("127.0.0.1:" and port + 14) and node-health URL
// of the storage service's REST port (below 1: 9001).
std::pair<std::string, std::string> GetDefaultEndpoints(int port);

class OciRESTServlet {
 public:
  virtual ~OciRESTServlet() = default;

  // Starts serving from a task of its own and returns at once; a failure to
  // listen is logged there ("Could not start new HTTP server"). Once a server
  // exists, later calls do nothing.
  virtual void Start() = 0;
  // Stops accepting connections and waits until the requests in progress are
  // answered or the deadline passes. No error before Start.
  virtual Error Shutdown(std::chrono::steady_clock::time_point deadline) = 0;

  // The server listens before the host is probed, so before the service
  // controller and the container handler exist: until each is handed over
  // here, "/service/" and "/images/" answer 503 with a short text.
  virtual void SetServiceController(std::shared_ptr<service::QvController> ctl) = 0;
  virtual void SetContainerHandler(std::shared_ptr<container::Handler> ch) = 0;

  virtual void SetStateInstalling() = 0;
  virtual void SetStateInstallFinished() = 0;
  // An empty callback installs one that always reports healthy.
  virtual void ResetExternalStatusCallback(StatusCallback fn) = 0;
  virtual void SetHealthConnRefusedCallback(ConnRefusedCallback fn) = 0;

  virtual HealthHandler& GetHealthHandler() = 0;
  virtual const std::string& GetEndpoint() const = 0;
};

// The three handlers and an unstarted server on `endpoint` ("host:port"). The
// health handler asks `healthURL` (getDefaultQvHealthCallback); the
// controller and the container handler are shared with the rest of the
// monitor, and either may be none until it is set; `env` is the monitor's
// environment (the health request's proxy variables). Never fails; the error
// is there for the form.
Result<std::unique_ptr<OciRESTServlet>> NewRESTServlet(std::shared_ptr<service::QvController> controller,
                                                       std::shared_ptr<container::Handler> ch,
                                                       const std::string& endpoint, const std::string& healthURL,
                                                       const std::string& version, EnvironmentPtr env);

}  // namespace qv::servlet
