// Answer rules shared by the REST handlers.
#include "servlet/handler_base.h"

#include <strings.h>

#include <string>

#include "common/gofmt.h"
#include "common/log.h"

namespace qv::servlet {
namespace {

// Keeps answer headers in a list searched without regard to case, and builds the fixed answers of
// the handlers on it. A plain answer sets its headers, sends the status, writes the body and then
// flushes; the status must follow the headers, since later ones are ignored. The refusal reuses
// that path with an empty body, while the not-found answer writes directly and does not flush.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::Set(std::string_view name, std::string value) {
  // Values stored earlier by Add go too, and the new entry lands at the end of the list.
  std::erase_if(items_, [&](const auto& kv) { return SameName(kv.first, name); });
  items_.emplace_back(std::string(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    // The first match wins; a missing name and an empty value both give "".
    if (SameName(k, name)) return v;
  }
  return "";
}

void HandlerCore::addServerHeader(ResponseWriter& w) const {
  w.Header().Set("Server", "Quvenor/OCI-monitor v" + version_);
}

WriteResult HandlerCore::SendPlain(ResponseWriter& w, int code, std::string_view body) const {
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(code);
  WriteResult res = w.Write(body);
  Flush(w);
  return res;
}

void HandlerCore::Flush(ResponseWriter& w) const {
  if (w.CanFlush()) w.Flush();
}

void SendNotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  if (WriteResult res = w.Write("404 page not found\n"); res.err) log::WithError(res.err).Debug("Could not send a 404");
}

void HandlerCore::sendNotAllowed(ResponseWriter& w, const Request& r) const {
  log::Warnf("Ignoring REST call {} {}", r.method, r.requestURI);
  w.Header().Set("Connection", "close");
  SendPlain(w, 405, "");
}

std::pair<std::string, bool> HandlerCore::getURIPath(std::string_view requestURI) const {
  // With "/images/" as uri_, "/images/json?x=1" gives "json?x=1", query included.
  if (!HasPrefix(requestURI, uri_)) return {"", false};
  return {std::string(requestURI.substr(uri_.size())), true};
}

}  // namespace qv::servlet
