// A fake Kubernetes API server for tests and the lab: HTTPS on 127.0.0.1
// with certificates from a test authority, the API's conventions (Status
// objects, resourceVersion moving on every write, watch streams, field and
// label selectors, status subresources) for nodes, pods, secrets, events,
// configmaps, leases and the storage operator's storagenodes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::fake {

using Object = nlohmann::json;

// A test certificate authority with a server certificate for 127.0.0.1 and
// localhost and a client certificate, made with the openssl program.
struct TestPKI {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
};
// Empty `error` on success; files are written into `dir` (which must exist).
struct PKIResult {
  TestPKI pki;
  std::string error;
};
PKIResult MakeTestPKI(const std::string& dir);

struct Request {
  std::string method;
  std::string path;
  std::string query;  // raw query text
  std::string body;
  std::string authorization;
};

class K8sAPIServer {
 public:
  struct Options {
    std::string certFile, keyFile;  // the server's certificate
    std::string clientCAFile;       // when set, clients must present a certificate of this authority
    std::string token;              // when set, requests must carry it as a bearer token
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
  };

  // Starts serving; nullptr with `error` set when it cannot.
  static std::unique_ptr<K8sAPIServer> Start(const Options& options, std::string* error = nullptr);
  ~K8sAPIServer();

  int Port() const;
  std::string URL() const;  // https://127.0.0.1:PORT

  // A kubeconfig for this server: the CA given inline (-data form), and the
  // token or the client certificate files.
  std::string Kubeconfig(const TestPKI& pki, bool clientCert = false, const std::string& nameSpace = "") const;

  // Store access, as the API would do it: creation assigns uid,
  // creationTimestamp and a new resourceVersion; writes move the version and
  // notify watchers. Objects carry apiVersion and kind.
  Object Create(Object obj);
  // Replaces the whole object (status included), moving its version.
  Object Update(Object obj);
  void Delete(const std::string& kind, const std::string& nameSpace, const std::string& name);
  Object Get(const std::string& kind, const std::string& nameSpace, const std::string& name) const;
  std::vector<Object> List(const std::string& kind, const std::string& nameSpace = "") const;
  // Loads a seed: a JSON array of objects, or an object with "items".
  std::string Seed(const Object& seed);

  // Ends every open watch stream, as an API server does on its time-outs.
  void CloseWatches();
  // Forgets the change history: watches from older versions get 410 Gone.
  void Compact();
  int OpenWatches() const;
  // Writes a raw line into every open watch stream (a broken peer).
  void InjectWatchLine(const std::string& line);
  // Answers every later watch with one ERROR event of this code and ends the
  // stream (a failing server or proxy); 0 serves watches again.
  void FailWatches(int code);
  // Turns off a resource kind, as when its definition is not installed.
  void SetServed(const std::string& kind, bool served);
  // Runs before each request is handled (the store may be changed from it).
  void SetHook(std::function<void(const Request&)> hook);
  std::vector<Request> Requests() const;
  // Waits until `pred` holds (checked after every request and store change).
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

 private:
  K8sAPIServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fake
