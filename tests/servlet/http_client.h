// A small libcurl client for the REST tests: one request, the whole answer.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace qv::testing {

// Sends one HTTP request through libcurl and gathers the answer in an HttpReply, with helpers to
// pick a loopback port and to wait for a server on it. HttpDo hands its reply to both callbacks,
// which fill headers and body during the transfer; code and error are set afterwards. Callers take
// a port from FreePort, start the server and call WaitListening before the first request. An HTTP
// failure such as 404 sets `code` and leaves `error` empty.
struct HttpReply {
  long code = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                           // transport failure
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// libcurl aborts the transfer if a callback returns fewer bytes than it was given.
inline size_t HttpBody(char* p, size_t s, size_t n, void* u) {
  static_cast<HttpReply*>(u)->body.append(p, s * n);
  return s * n;
}

inline size_t HttpHeader(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  auto* r = static_cast<HttpReply*>(u);
  if (line.rfind("HTTP/", 0) == 0) r->headers.clear();  // a new answer (redirects are not followed)
  // Only the first colon splits, so a value may hold more of them, and a status line such as
  // "HTTP/1.1 200 OK" is not stored.
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    // A repeated header keeps its last value.
    r->headers[k] = v;
  }
  return s * n;
}

// `target` is sent as it stands (no normalising of the path).
inline HttpReply HttpDo(const std::string& method, const std::string& base, const std::string& target,
                        long timeoutMs = 20000, const char* body = nullptr) {
  HttpReply r;
  CURL* c = curl_easy_init();
  std::string url = base + target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy overrides proxy settings from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (method == "HEAD") {
    // A custom "HEAD" would leave libcurl waiting for a body; NOBODY does not.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    // No body and no length, as "curl -X POST" sends it.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // libcurl does not copy this text, so it must live until the transfer ends.
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, HttpBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HttpHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.code);
  curl_easy_cleanup(c);
  return r;
}

// A loopback port that nobody listens on at the moment.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel choose one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits until something accepts connections on the loopback port.
inline bool WaitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each try takes a new socket, as one whose connect failed should not be reused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qv::testing
