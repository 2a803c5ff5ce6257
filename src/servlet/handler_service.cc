// The "/service/" handler.
#include "servlet/handler_service.h"

#include <mutex>

#include "common/log.h"
#include "common/metrics.h"

namespace qv::servlet {
namespace {

// Two separate guards are at work: ctl_ hands out the current controller, while lock_ lets one
// action run at a time. SetController does not take lock_, so it need not wait for a running
// action.
class ServiceHandlerImpl : public CoreHandler<ServiceHandler> {
 public:
  ServiceHandlerImpl(const std::string& version, const std::string& uri, std::shared_ptr<service::QvController> ctl,
                     metrics::RegistryPtr metrics)
      : CoreHandler(version, uri), metrics_(std::move(metrics)) {
    ctl_.Set(std::move(ctl));
  }

  void SetController(std::shared_ptr<service::QvController> ctl) override { ctl_.Set(std::move(ctl)); }

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    base_.addServerHeader(w);
    auto [action, ok] = base_.getURIPath(r.requestURI);
    if (!ok || r.method != "POST") {
      base_.sendNotAllowed(w, r);
      return;
    }
    // This reference keeps the controller alive for the whole action. It is taken before lock_, so
    // a request that queues for the lock still uses the controller it found here, even if another
    // was set meanwhile.
    std::shared_ptr<service::QvController> ctl = ctl_.Get();
    if (!ctl) {
      base_.SendPlain(w, 503, kNotReady);
      return;
    }
    // Service actions must never overlap: the lock is held until the answer
    // is written.
    std::lock_guard lk(lock_);
    std::string status;
    Error err;
    // Only "status" yields text for the answer; other action names go to the controller, which
    // reports those it does not support through the error checked below.
    if (action == "status") {
      auto res = ctl->Status();
      status = std::move(res.value);
      err = res.err;
    } else {
      err = ctl->HandleRequest(action);
    }
    // Counted once the action has returned, so requests turned away above do not appear here.
    metrics_->ServiceRequest(metrics::RequestSource::REST, action, !err);
    if (err && err == service::ErrUnsupportedMethod()) {
      base_.sendNotAllowed(w, r);
      return;
    }
    if (err) {
      // The cause goes to the log only; the client gets a fixed text.
      log::WithError(err).Errorf("Error with REST call POST {}", r.requestURI);
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(500);
      w.Write("INTERNAL ERROR - please check servers logs\n");
      return;
    }
    std::string upper = action;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string msg = fmt::format("REST action {} completed successfully\n", upper);
    // Logged without the final newline, and before the status text is appended.
    log::Info(std::string_view(msg).substr(0, msg.size() - 1));
    // A status "up" gives the success line, an empty line, then "up".
    if (!status.empty()) msg += "\n" + status;
    base_.SendPlain(w, 200, msg);
  }

 private:
  static constexpr std::string_view kNotReady = "Service not ready";

  const metrics::RegistryPtr metrics_;
  std::mutex lock_;
  Published<service::QvController> ctl_;
};

}  // namespace

std::unique_ptr<ServiceHandler> NewServiceHandler(const std::string& version, const std::string& uri,
                                                  std::shared_ptr<service::QvController> ctl,
                                                  metrics::RegistryPtr metrics) {
  return std::make_unique<ServiceHandlerImpl>(version, uri, std::move(ctl), std::move(metrics));
}

}  // namespace qv::servlet
