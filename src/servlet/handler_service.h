// The "/service/" handler: control of the storage service, one request at a
// time.
#pragma once

#include <memory>
#include <string>

#include "service/qv-oci.h"
#include "servlet/handler_base.h"

namespace qv::servlet {

class ServiceHandler : public BaseHandler {};

// `ctl` is borrowed for the handler's life.
std::unique_ptr<ServiceHandler> newServiceHandler(const std::string& version, const std::string& uri,
                                                  std::shared_ptr<service::QvController> ctl);

}  // namespace qv::servlet
