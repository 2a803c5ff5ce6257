// "/livez" and "/readyz": the orchestrator's questions whether to restart the
// monitor and whether it may go on with a rollout, each answered by a
// callback that the monitor sets.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"
#include "servlet/handler_base.h"

namespace qv::servlet {

// No error means yes; the error's text is the one-line reason of a no.
using ProbeCallback = std::function<Error()>;

class ProbeHandler : public BaseHandler {
 public:
  // An empty callback puts back the handler's default.
  virtual void SetCallback(ProbeCallback fn) = 0;
};

// GET and HEAD: 200 with `okBody`, or 503 with the reason and a newline
// (HEAD: no body). Other methods: 405. `fallback` answers until a callback is set.
std::unique_ptr<ProbeHandler> NewProbeHandler(const std::string& version, const std::string& uri, std::string okBody,
                                              ProbeCallback fallback);

// Until the monitor's periodic check has run once.
const Error& ErrNotCheckedYet();  // "service state not checked yet"

}  // namespace qv::servlet
