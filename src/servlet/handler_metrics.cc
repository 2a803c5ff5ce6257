// The "/metrics" handler.
#include "servlet/handler_metrics.h"

#include "common/log.h"
#include "common/metrics.h"

namespace qv::servlet {
namespace {

class MetricsHandlerImpl : public CoreHandler<BaseHandler> {
 public:
  MetricsHandlerImpl(const std::string& version, const std::string& uri, metrics::RegistryPtr metrics)
      : CoreHandler(version, uri), metrics_(std::move(metrics)) {}

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    if (r.method != "GET") {
      // The path is the scraper's only: other methods learn nothing of it
      // and get the router's own answer for an unknown path.
      SendNotFound(w);
      return;
    }
    base_.addServerHeader(w);
    auto [text, err] = metrics_->Serialize();
    if (err) {
      log::WithError(err).Error("Could not answer a metrics scrape");
      base_.SendPlain(w, 500, err.message() + "\n");
      return;
    }
    // SendPlain's form, with the content type that names the format's version.
    w.Header().Set("Content-Type", metrics::kContentType);
    w.Header().Set("Content-Length", std::to_string(text.size()));
    w.WriteHeader(200);
    if (WriteResult res = w.Write(text); res.err) log::WithError(res.err).Debug("Could not send the metrics");
    base_.Flush(w);
  }

 private:
  metrics::RegistryPtr metrics_;
};

}  // namespace

std::unique_ptr<BaseHandler> NewMetricsHandler(const std::string& version, const std::string& uri,
                                               metrics::RegistryPtr metrics) {
  return std::make_unique<MetricsHandlerImpl>(version, uri, std::move(metrics));
}

}  // namespace qv::servlet
