// The "/images/" handler: the container runtime's image list as JSON and
// image pulls through the monitor's container handler.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "container/handler.h"
#include "servlet/handler_base.h"

namespace qv::servlet {

class ImagesHandler : public BaseHandler {
 public:
  // Until a container handler is set, listing and pulling answer 503
  // "Images not ready": the server listens before the handler exists.
  virtual void SetContainerHandler(std::shared_ptr<container::Handler> ch) = 0;
};

// `ch` (none: set later) is shared with the rest of the monitor.
std::unique_ptr<ImagesHandler> NewImagesHandler(const std::string& version, const std::string& uri,
                                                std::shared_ptr<container::Handler> ch);

// A URL query: pairs separated by "&" or ";", keys and values percent-decoded
// with "+" read as a blank. The first malformed escape is the error; the
// pairs around it are still read.
using QueryValues = std::map<std::string, std::vector<std::string>>;
Result<QueryValues> ParseQuery(std::string_view query);

}  // namespace qv::servlet
