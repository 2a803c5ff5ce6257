// The Kubernetes REST client over libcurl. Every request verifies the
// server's certificate against the configured authority.
#include "k8sops/client.h"

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/gofmt.h"
#include "common/log.h"

namespace qv::k8s {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string Escape(CURL* c, const std::string& s) {
  char* e = curl_easy_escape(c, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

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

class curlClient : public RestClient {
 public:
  explicit curlClient(RestConfig cfg) : cfg_(std::move(cfg)) {}

  const RestConfig& Config() const override { return cfg_; }

  Response Do(const std::string& method, const std::string& path, const Query& query, const Object& body) override {
    Response resp;
    Easy c(curl_easy_init());
    if (!c) {
      resp.err = Error::New("could not create an HTTP request");
      return resp;
    }
    std::string url = URL(c.get(), path, query);
    std::string payload = body.is_null() ? "" : body.dump();
    std::string out;
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto headers = Setup(c.get(), url, errbuf, !body.is_null());
    if (headers.err) {
      resp.err = headers.err;
      return resp;
    }
    curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
    if (!body.is_null()) {
      curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(c.get());
    if (rc != CURLE_OK) {
      resp.err = Error::Format("{} {}: {}", Title(method), Quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
      return resp;
    }
    long code = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    resp.code = static_cast<int>(code);
    if (!out.empty()) {
      resp.body = Object::parse(out, nullptr, false);
      if (resp.body.is_discarded()) resp.body = nullptr;
    }
    if (code < 200 || code > 299) {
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
    Easy c(curl_easy_init());
    if (!c) {
      end.err = Error::New("could not create an HTTP request");
      return end;
    }
    Query q = query;
    q["watch"] = "true";
    std::string url = URL(c.get(), path, q);
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto headers = Setup(c.get(), url, errbuf, false);
    if (headers.err) {
      end.err = headers.err;
      return end;
    }
    Stream s;
    s.c = c.get();
    s.answerDeadline = std::chrono::steady_clock::now() + cfg_.watchAnswerTimeout;
    s.stop = &stop;
    s.onEstablished = &onEstablished;
    s.onEvent = &onEvent;
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &OnStream);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &s);
    CURLcode rc = curl_easy_perform(c.get());
    long code = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    end.established = s.established;
    end.code = static_cast<int>(code);
    if (s.errorEvent) {
      end.code = s.errorCode;
      end.err = StatusError(s.errorCode, s.errorObject, "");
      return end;
    }
    if (!s.established && code != 0) {
      Object body = Object::parse(s.rejected, nullptr, false);
      end.err = StatusError(end.code, body.is_discarded() ? Object() : body, s.rejected);
      return end;
    }
    if (stop.stop_requested()) return end;
    if (s.noAnswer) {
      end.err = Error::Format("Get {}: no response within {}", Quote(url), FormatDuration(cfg_.watchAnswerTimeout));
      return end;
    }
    // A stream that the server closes after data is a normal end; curl
    // reports a cut chunked stream as a partial file or receive error.
    if (rc != CURLE_OK && !(s.established && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR))) {
      end.err = Error::Format("Get {}: {}", Quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    return end;
  }

 private:
  struct Stream {
    CURL* c = nullptr;
    std::stop_token* stop = nullptr;
    const std::function<void()>* onEstablished = nullptr;
    const std::function<void(const std::string&, const Object&)>* onEvent = nullptr;
    bool established = false;
    bool headersDone = false;
    std::chrono::steady_clock::time_point answerDeadline;
    bool noAnswer = false;  // the response headers did not come in time
    std::string buf;
    std::string rejected;
    bool errorEvent = false;
    int errorCode = 0;
    Object errorObject;
  };

  static std::string Title(const std::string& method) {
    if (method.empty()) return method;
    std::string t = method.substr(0, 1);
    for (size_t i = 1; i < method.size(); i++) t += static_cast<char>(std::tolower(method[i]));
    return t;
  }

  static size_t AppendBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Stream*>(user);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      s->headersDone = true;
      long code = 0;
      curl_easy_getinfo(s->c, CURLINFO_RESPONSE_CODE, &code);
      if (code == 200 && !s->established) {
        s->established = true;
        if (*s->onEstablished) (*s->onEstablished)();
      }
    }
    return size * n;
  }

  static size_t OnStream(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Stream*>(user);
    size_t len = size * n;
    if (!s->established) {
      s->rejected.append(data, len);
      return len;
    }
    s->buf.append(data, len);
    size_t pos;
    while ((pos = s->buf.find('\n')) != std::string::npos) {
      std::string line = s->buf.substr(0, pos);
      s->buf.erase(0, pos + 1);
      if (TrimSpace(line).empty()) continue;
      Object ev = Object::parse(line, nullptr, false);
      if (ev.is_discarded() || !ev.is_object() || !ev.contains("type") || !ev["type"].is_string()) {
        log::Warnf("Skipping watch event that is not a JSON event: {}", Quote(line.substr(0, 120)));
        continue;
      }
      std::string type = ev["type"].get<std::string>();
      Object obj = ev.contains("object") ? ev["object"] : Object();
      if (type == "ERROR") {
        s->errorEvent = true;
        s->errorObject = obj;
        s->errorCode =
            obj.is_object() && obj.contains("code") && obj["code"].is_number_integer() ? obj["code"].get<int>() : 500;
        return 0;  // ends the transfer
      }
      (*s->onEvent)(type, obj);
      if (s->stop->stop_requested()) return 0;
    }
    return len;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<Stream*>(user);
    if (s->stop->stop_requested()) return 1;
    // A peer that takes the connection but never answers would hold the
    // watch, and whoever waits for it to start, for good.
    if (!s->headersDone && std::chrono::steady_clock::now() >= s->answerDeadline) {
      s->noAnswer = true;
      return 1;
    }
    return 0;
  }

  std::string URL(CURL* c, const std::string& path, const Query& query) const {
    std::string url = cfg_.server + path;
    char sep = '?';
    for (const auto& [k, v] : query) {
      url += sep;
      url += Escape(c, k) + "=" + Escape(c, v);
      sep = '&';
    }
    return url;
  }

  struct SetupResult {
    Slist headers;
    Error err;
  };

  SetupResult Setup(CURL* c, const std::string& url, char* errbuf, bool json) {
    SetupResult r;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "qv-oci-mon");
    if (!cfg_.caPEM.empty()) {
      curl_blob ca{const_cast<char*>(cfg_.caPEM.data()), cfg_.caPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!cfg_.certPEM.empty()) {
      curl_blob cert{const_cast<char*>(cfg_.certPEM.data()), cfg_.certPEM.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(cfg_.keyPEM.data()), cfg_.keyPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    }
    curl_slist* h = curl_slist_append(nullptr, "Accept: application/json");
    if (json) h = curl_slist_append(h, "Content-Type: application/json");
    std::string token = cfg_.token;
    if (!cfg_.tokenFile.empty()) {
      std::ifstream in(cfg_.tokenFile);
      if (!in) {
        curl_slist_free_all(h);
        r.err = ErrnoError("open " + cfg_.tokenFile, errno);
        return r;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      token = std::string(TrimSpace(ss.str()));
    }
    if (!token.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + token).c_str());
    r.headers.reset(h);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    return r;
  }

  RestConfig cfg_;
};

}  // namespace

Result<std::unique_ptr<RestClient>> NewRestClient(RestConfig config) {
  GlobalInit();
  if (config.server.empty()) return {nullptr, Error::New("no API server address")};
  return {std::make_unique<curlClient>(std::move(config)), {}};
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
