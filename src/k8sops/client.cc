// The Kubernetes REST client over the HTTP client. Every request verifies
// the server's certificate against the configured authority.
#include "k8sops/client.h"

#include <chrono>

#include "common/gofmt.h"
#include "common/http.h"
#include "common/io.h"
#include "common/log.h"

namespace qv::k8s {
namespace {

// The API's error for a non-2xx answer: its Status message when there is one.
Error StatusError(int code, const Object& body, const std::string& raw) {
  if (body.is_object() && body.value("kind", "") == "Status") {
    std::string msg = body.value("message", "");
    if (!msg.empty()) return Error::New(msg);
    std::string reason = body.value("reason", "");
    if (!reason.empty()) return Error::New(reason);
  }
  std::string text(TrimSpace(raw));
  if (text.size() > 200) text = text.substr(0, 200);
  if (text.empty()) return Error::Format("the server responded with HTTP status {}", code);
  return Error::Format("the server responded with HTTP status {}: {}", code, text);
}

const Error& ErrNoRequest() {
  static const Error e = Error::New("could not create an HTTP request");
  return e;
}

// How long a plain request may take, and its connection.
constexpr std::chrono::seconds kRequestTimeout{60};
constexpr std::chrono::seconds kConnectTimeout{10};

class RestClientImpl : public RestClient {
 public:
  explicit RestClientImpl(RestConfig cfg) : cfg_(std::move(cfg)) {}

  const RestConfig& Config() const override { return cfg_; }

  Response Do(const std::string& method, const std::string& path, const Query& query, const Object& body) override {
    Response resp;
    std::string url = URL(path, query);
    auto headers = HeaderLines(!body.is_null());
    if (headers.err) {
      resp.err = headers.err;
      return resp;
    }
    http::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers.value);
    if (!body.is_null()) req.body = body.dump();
    http::Options opts = TransportOptions();
    opts.deadline = kRequestTimeout;
    http::Response r = http::Do(req, opts);
    if (r.outcome.noHandle) {
      resp.err = ErrNoRequest();
      return resp;
    }
    if (!r.outcome.ok()) {
      resp.err = Error::Format("{} {}: {}", Title(method), Quote(url), r.outcome.Detail());
      return resp;
    }
    resp.code = static_cast<int>(r.status);
    const std::string& out = r.body;
    if (!out.empty()) {
      resp.body = Object::parse(out, nullptr, false);
      if (resp.body.is_discarded()) resp.body = nullptr;
    }
    if (resp.code < 200 || resp.code > 299) {
      resp.err = StatusError(resp.code, resp.body, out);
    } else if (!out.empty() && resp.body.is_null()) {
      resp.err = Error::Format("{} {}: the answer is not JSON", Title(method), Quote(url));
    }
    return resp;
  }

  WatchEnd Watch(const std::string& path, const Query& query, std::stop_token stop,
                 const std::function<void()>& onEstablished,
                 const std::function<void(const std::string&, const Object&)>& onEvent) override {
    WatchEnd end;
    Query q = query;
    q["watch"] = "true";
    std::string url = URL(path, q);
    auto headers = HeaderLines(false);
    if (headers.err) {
      end.err = headers.err;
      return end;
    }
    Stream s;
    s.stop = &stop;
    s.onEvent = &onEvent;
    http::Request req;
    req.url = url;
    req.headers = std::move(headers.value);
    req.onHeaders = [&](long code) {
      if (code == 200 && !s.established) {
        s.established = true;
        if (onEstablished) onEstablished();
      }
    };
    req.onBody = [&](long, std::string_view chunk) { return s.Take(chunk); };
    http::Options opts = TransportOptions();
    // A peer that takes the connection but never answers would hold the
    // watch, and whoever waits for it to start, for good. The stream itself
    // stays quiet for as long as the object does not change: no deadline
    // and no low-speed limit; a stop request ends it.
    opts.headerTimeout = cfg_.watchAnswerTimeout;
    opts.lowSpeedTime = std::chrono::seconds(0);
    opts.stop = stop;
    http::Response r = http::Do(req, opts);
    if (r.outcome.noHandle) {
      end.err = ErrNoRequest();
      return end;
    }
    end.established = s.established;
    end.code = static_cast<int>(r.status);
    if (s.errorEvent) {
      end.code = s.errorCode;
      end.err = StatusError(s.errorCode, s.errorObject, "");
      return end;
    }
    if (!s.established && r.status != 0) {
      Object body = Object::parse(s.rejected, nullptr, false);
      end.err = StatusError(end.code, body.is_discarded() ? Object() : body, s.rejected);
      return end;
    }
    if (stop.stop_requested()) return end;
    if (r.outcome.headerTimedOut) {
      end.err = Error::Format("Get {}: no response within {}", Quote(url), FormatDuration(cfg_.watchAnswerTimeout));
      return end;
    }
    // A stream that the server closes after data is a normal end; a cut
    // chunked stream shows as a partial file or receive error.
    if (!r.outcome.ok() && !(s.established && r.outcome.CutShort())) {
      end.err = Error::Format("Get {}: {}", Quote(url), r.outcome.Detail());
    }
    return end;
  }

 private:
  // A watch stream's state: events are lines of JSON.
  struct Stream {
    std::stop_token* stop = nullptr;
    const std::function<void(const std::string&, const Object&)>* onEvent = nullptr;
    bool established = false;
    std::string buf;
    std::string rejected;
    bool errorEvent = false;
    int errorCode = 0;
    Object errorObject;

    // False ends the transfer.
    bool Take(std::string_view chunk) {
      if (!established) {
        rejected.append(chunk);
        return true;
      }
      buf.append(chunk);
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        if (TrimSpace(line).empty()) continue;
        Object ev = Object::parse(line, nullptr, false);
        if (ev.is_discarded() || !ev.is_object() || !ev.contains("type") || !ev["type"].is_string()) {
          log::Warnf("Skipping watch event that is not a JSON event: {}", Quote(line.substr(0, 120)));
          continue;
        }
        std::string type = ev["type"].get<std::string>();
        Object obj = ev.contains("object") ? ev["object"] : Object();
        if (type == "ERROR") {
          errorEvent = true;
          errorObject = obj;
          errorCode =
              obj.is_object() && obj.contains("code") && obj["code"].is_number_integer() ? obj["code"].get<int>() : 500;
          return false;
        }
        (*onEvent)(type, obj);
        if (stop->stop_requested()) return false;
      }
      return true;
    }
  };

  static std::string Title(const std::string& method) {
    if (method.empty()) return method;
    std::string t = method.substr(0, 1);
    for (size_t i = 1; i < method.size(); i++) t += static_cast<char>(std::tolower(method[i]));
    return t;
  }

  std::string URL(const std::string& path, const Query& query) const {
    std::string url = cfg_.server + path;
    char sep = '?';
    for (const auto& [k, v] : query) {
      url += sep;
      url += http::Escape(k) + "=" + http::Escape(v);
      sep = '&';
    }
    return url;
  }

  // Every request verifies the server's certificate against the configured
  // authority, over HTTPS only.
  http::Options TransportOptions() const {
    http::Options o;
    o.protocols = "https";
    o.caPEM = cfg_.caPEM;
    o.certPEM = cfg_.certPEM;
    o.keyPEM = cfg_.keyPEM;
    o.userAgent = "qv-oci-mon";
    o.connectTimeout = kConnectTimeout;
    o.tcpKeepAlive = std::chrono::seconds(60);
    o.env = cfg_.env;
    return o;
  }

  // The request's header lines; the token file is read again every time
  // (rotated service-account tokens).
  Result<std::vector<std::string>> HeaderLines(bool json) const {
    std::vector<std::string> h{"Accept: application/json"};
    if (json) h.push_back("Content-Type: application/json");
    std::string token = cfg_.token;
    if (!cfg_.tokenFile.empty()) {
      auto file = ReadWhole(cfg_.tokenFile);
      if (file.err) return {{}, file.err};
      token = std::string(TrimSpace(file.value));
    }
    if (!token.empty()) h.push_back("Authorization: Bearer " + token);
    return {std::move(h), {}};
  }

  RestConfig cfg_;
};

}  // namespace

Result<std::unique_ptr<RestClient>> NewRestClient(RestConfig config) {
  if (config.server.empty()) return {nullptr, Error::New("no API server address")};
  return {std::make_unique<RestClientImpl>(std::move(config)), {}};
}

std::string FormatSelector(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ",";
    out += k + "=" + v;
  }
  return out;
}

}  // namespace qv::k8s
