// The "/metrics" handler: the monitor's metrics for a Prometheus scrape.
#pragma once

#include <memory>
#include <string>

#include "common/metrics.h"
#include "servlet/handler_base.h"

namespace qv::servlet {

// GET answers the metrics in the Prometheus text format; any other method
// gets the router's own "404 page not found", as an unknown path does.
std::unique_ptr<BaseHandler> NewMetricsHandler(const std::string& version, const std::string& uri,
                                               metrics::RegistryPtr metrics);

}  // namespace qv::servlet
