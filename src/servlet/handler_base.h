// The REST endpoint's handler vocabulary: the request and answer seen by a
// handler, and the answer rules every handler shares (the "Server" header,
// plain-text answers, the 405 refusal, the path remainder).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/io.h"

namespace qv::servlet {

// Answer headers in the order they were set; names compare without case.
class Headers {
 public:
  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What a handler sees of a request.
struct Request {
  std::string method;
  std::string requestURI;  // path and query exactly as sent, not decoded
  std::string path;        // the decoded path the router matched
};

// The answer under construction. Headers set after WriteHeader are ignored;
// a Write before WriteHeader answers 200.
class ResponseWriter : public Writer {
 public:
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  // Whether Flush pushes what was written so far to the client.
  virtual bool CanFlush() const { return false; }
  virtual void Flush() {}
};

class BaseHandler {
 public:
  virtual ~BaseHandler() = default;
  virtual void Flush(ResponseWriter& w) = 0;
  virtual std::string GetURI() const = 0;
  virtual WriteResult SendPlain(ResponseWriter& w, int code, std::string_view body) = 0;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

// A peer client that start-up hands over once it exists, while request
// tasks already read it: each reader gets the whole pointer or none.
template <class T>
class Published {
 public:
  void Set(std::shared_ptr<T> p) {
    std::lock_guard lk(mu_);
    p_ = std::move(p);
  }
  std::shared_ptr<T> Get() const {
    std::lock_guard lk(mu_);
    return p_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

// The router's own "not found" answer (no "Server" header), also given by a
// handler for what it keeps to itself.
void SendNotFound(ResponseWriter& w);

// The part every handler holds; its operations answer for the handler.
class HandlerCore {
 public:
  HandlerCore(std::string version, std::string uri) : version_(std::move(version)), uri_(std::move(uri)) {}

  void addServerHeader(ResponseWriter& w) const;
  WriteResult SendPlain(ResponseWriter& w, int code, std::string_view body) const;
  void Flush(ResponseWriter& w) const;
  void sendNotAllowed(ResponseWriter& w, const Request& r) const;
  // The remainder of the raw request URI after the handler's path.
  std::pair<std::string, bool> getURIPath(std::string_view requestURI) const;
  const std::string& uri() const { return uri_; }

 private:
  std::string version_;
  std::string uri_;
};

// A handler's answers to the router's questions, given by its core: each
// handler implements only ServeHTTP (and what its own interface adds).
template <class Iface>
class CoreHandler : public Iface {
 public:
  void Flush(ResponseWriter& w) override { base_.Flush(w); }
  std::string GetURI() const override { return base_.uri(); }
  WriteResult SendPlain(ResponseWriter& w, int code, std::string_view body) override {
    return base_.SendPlain(w, code, body);
  }

 protected:
  CoreHandler(const std::string& version, const std::string& uri) : base_(version, uri) {}
  HandlerCore base_;
};

}  // namespace qv::servlet
