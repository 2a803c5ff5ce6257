// The monitor's REST endpoint: "/health" for the storage service's health,
// "/images/" for image listing and pulls, "/service/" for service control,
// "/metrics", and "/livez" and "/readyz" for the pod's probes; a second,
// read-only listener serves only the last three.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/metrics.h"
#include "container/handler.h"
#include "service/qv-oci.h"
#include "servlet/handler_health.h"
#include "servlet/handler_images.h"
#include "servlet/handler_probe.h"
#include "servlet/handler_service.h"

namespace qv::servlet {

// The default listen address ("127.0.0.1:" and port + 14) and node-health URL
// of the storage service's REST port (below 1: 9001).
std::pair<std::string, std::string> GetDefaultEndpoints(int port);
// The default address of the read-only status listener: "0.0.0.0:" and port
// + 15 (below 1: 9001), beside the loopback one, so that the kubelet and a
// scraper off the node reach it.
std::string GetDefaultStatusEndpoint(int port);

class OciRESTServlet {
 public:
  virtual ~OciRESTServlet() = default;

  // Starts serving from a task of its own per listener and returns at once;
  // a failure to listen is logged there ("Could not start new HTTP server",
  // "Could not start status HTTP server") and leaves the other listener and
  // the monitor running. Once started, later calls do nothing.
  virtual void Start() = 0;
  // Stops accepting connections on both listeners and waits until the
  // requests in progress are answered or the deadline passes. No error
  // before Start.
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
  // "/livez" answers 200 "ok" until a callback is set; "/readyz" answers
  // 503 (ErrNotCheckedYet) until one is set. An empty callback puts that back.
  virtual void SetLivenessCallback(ProbeCallback fn) = 0;
  virtual void SetReadinessCallback(ProbeCallback fn) = 0;

  virtual HealthHandler& GetHealthHandler() = 0;
  virtual const std::string& GetEndpoint() const = 0;
  // Empty when there is no status listener.
  virtual std::string GetStatusEndpoint() const = 0;
};

// The three handlers and an unstarted server on `endpoint` ("host:port"). The
// health handler asks `healthURL` (getDefaultQvHealthCallback); the
// controller and the container handler are shared with the rest of the
// monitor, and either may be none until it is set; `env` is the monitor's
// environment (the health request's proxy variables). `statusEndpoint` is
// the read-only listener's address ("/metrics", "/livez", "/readyz" only);
// empty: none. `metrics` is where the handlers record and what "/metrics"
// serves: start-up's registry; unset, one of the server's own. Never fails;
// the error is there for the form.
Result<std::unique_ptr<OciRESTServlet>> NewRESTServlet(std::shared_ptr<service::QvController> controller,
                                                       std::shared_ptr<container::Handler> ch,
                                                       const std::string& endpoint, const std::string& healthURL,
                                                       const std::string& version, EnvironmentPtr env,
                                                       const std::string& statusEndpoint = "",
                                                       metrics::RegistryPtr metrics = metrics::NewRegistry());

}  // namespace qv::servlet
