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

class ImagesHandler : public BaseHandler {};

// `ch` is borrowed for the handler's life.
std::unique_ptr<ImagesHandler> newImagesHandler(const std::string& version, const std::string& uri,
                                                std::shared_ptr<container::Handler> ch);

// A URL query: pairs separated by "&" or ";", keys and values percent-decoded
// with "+" read as a blank. The first malformed escape is the error; the
// pairs around it are still read.
using QueryValues = std::map<std::string, std::vector<std::string>>;
Result<QueryValues> parseQuery(std::string_view query);

}  // namespace qv::servlet
