// The "/livez" and "/readyz" handlers.
#include "servlet/handler_probe.h"

#include <mutex>

namespace qv::servlet {
namespace {

// A probe's reason is one line: the storage service's own answers may hold
// several.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A run of line breaks becomes one blank, and breaks at the start vanish: "a\r\n\nb\n" grows
    // to "a b " here and leaves the trim below as "a b".
    if (c == '\r' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ServeHTTP copies the callback's pointer under mu_ and runs it unlocked, so SetCallback can swap
// it while a probe is still running.
class ProbeHandlerImpl : public CoreHandler<ProbeHandler> {
 public:
  ProbeHandlerImpl(const std::string& version, const std::string& uri, std::string okBody, ProbeCallback fallback)
      : CoreHandler(version, uri),
        okBody_(std::move(okBody)),
        fallback_(std::make_shared<const ProbeCallback>(std::move(fallback))),
        fn_(fallback_) {}

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    base_.addServerHeader(w);
    if (r.method != "GET" && r.method != "HEAD") {
      base_.sendNotAllowed(w, r);
      return;
    }
    std::shared_ptr<const ProbeCallback> fn;
    {
      // The copied pointer keeps this callback alive until the call ends, even if SetCallback
      // replaces fn_ meanwhile.
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    // Called outside the lock: a probe never waits for another.
    Error err = *fn ? (*fn)() : Error();
    bool isGet = r.method == "GET";
    if (!err) {
      base_.SendPlain(w, 200, isGet ? okBody_ : std::string());
      return;
    }
    base_.SendPlain(w, 503, isGet ? OneLine(err.message()) + "\n" : std::string());
  }

  void SetCallback(ProbeCallback fn) override {
    // An empty `fn` selects fallback_, so fn_ never holds a null pointer and ServeHTTP may
    // dereference it unchecked. The allocation happens before the lock is taken.
    auto p = fn ? std::make_shared<const ProbeCallback>(std::move(fn)) : fallback_;
    std::lock_guard lk(mu_);
    fn_ = std::move(p);
  }

 private:
  const std::string okBody_;
  // Must stay declared before fn_: members are initialised in declaration order, and fn_ starts as
  // a copy of this pointer.
  const std::shared_ptr<const ProbeCallback> fallback_;
  std::mutex mu_;
  std::shared_ptr<const ProbeCallback> fn_;
};

}  // namespace

const Error& ErrNotCheckedYet() {
  static const Error e = Error::New("service state not checked yet");
  return e;
}

std::unique_ptr<ProbeHandler> NewProbeHandler(const std::string& version, const std::string& uri, std::string okBody,
                                              ProbeCallback fallback) {
  return std::make_unique<ProbeHandlerImpl>(version, uri, std::move(okBody), std::move(fallback));
}

}  // namespace qv::servlet
