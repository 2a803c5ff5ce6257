// The "/service/" handler: control of the storage service, one request at a
// time.
#pragma once

#include <memory>
#include <string>

#include "common/metrics.h"
#include "service/qv-oci.h"
#include "servlet/handler_base.h"

namespace qv::servlet {

class ServiceHandler : public BaseHandler {
 public:
  // Until a controller is set, service requests answer 503 "Service not
  // ready": the server listens before the controller exists.
  virtual void SetController(std::shared_ptr<service::QvController> ctl) = 0;
};

// `ctl` (none: set later) is shared with the rest of the monitor.
std::unique_ptr<ServiceHandler> NewServiceHandler(const std::string& version, const std::string& uri,
                                                  std::shared_ptr<service::QvController> ctl,
                                                  metrics::RegistryPtr metrics = metrics::NewRegistry());

}  // namespace qv::servlet
