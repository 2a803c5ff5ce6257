// The "/health" handler: 503 until the install is done, then the storage
// service's own health through a replaceable status callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/env.h"
#include "common/errors.h"
#include "common/metrics.h"
#include "servlet/handler_base.h"

namespace qv::servlet {

// How far the install has come: one of the three values below.
using InstallState = std::string;
inline const char kStUnknown[] = "ST_UNKNOWN";  // nothing decided yet
inline const char kStInstall[] = "ST_INSTALL";  // the image is being pulled and installed
inline const char kStFinish[] = "ST_FINISH";    // health now follows the storage service

// No error means healthy.
using StatusCallback = std::function<Error()>;
// Called when the status callback saw the service refuse the connection.
using ConnRefusedCallback = std::function<void()>;

// Fixed answers before the install is done, made once.
const Error& ErrNodeStatusUnknown();     // "Node status UNKNOWN"
const Error& ErrNodeStatusInstalling();  // "Node status INSTALLING"

// How long the default status callback waits for the node-health answer: a
// service that accepts the connection and never answers must not keep a
// request and its connection for ever on every probe.
inline constexpr std::chrono::seconds kDefaultHealthTimeout{10};

// How long after creation and after the install finished status failures
// are logged quietly (a service that is still coming up).
inline constexpr std::chrono::seconds kHealthErrorsGrace{60};

class HealthHandler : public BaseHandler {
 public:
  // An empty callback installs one that always reports healthy.
  virtual void ResetExternalStatusCallback(StatusCallback fn) = 0;
  // An empty callback removes it.
  virtual void SetHealthConnRefusedCallback(ConnRefusedCallback fn) = 0;
  virtual void SetStateInstallFinished() = 0;
  virtual void SetStateInstalling() = 0;

  virtual InstallState GetState() = 0;
  // The check behind a GET of "/health", without the answer: the fixed
  // errors before the install is done, then the status callback with its
  // gauge, its logging and the connection-refused callback. The monitor's
  // own periodic check runs it too, so the service's state is known without
  // anybody asking "/health".
  virtual Error CheckHealth() = 0;
};

// A handler in "ST_UNKNOWN" with the given status callback (empty: always
// healthy), registered under `uri`.
std::unique_ptr<HealthHandler> newHealthHandler(const std::string& version, const std::string& uri, StatusCallback fn,
                                                metrics::RegistryPtr metrics = metrics::NewRegistry());

// Asks the node-health URL with an HTTP GET: 200 is healthy, any other
// answer's body is the error; transport failures are returned as they come
// ("... connect: connection refused" when nobody listens). Other hosts
// than the node itself are reached through the environment's proxy
// variables (libcurl's rules).
StatusCallback getDefaultQvHealthCallback(const std::string& url, EnvironmentPtr env);

}  // namespace qv::servlet
