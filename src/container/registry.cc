// Registry client over the HTTP client: reference parsing, manifest resolution and
// blob fetches with the registry's authentication challenges answered.
#include "container/registry.h"

#include <dirent.h>
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/gofmt.h"
#include "common/http.h"
#include "common/io.h"
#include "common/log.h"
#include "common/url.h"
#include "utils/proxy.h"

namespace qv::container::registry {

namespace {

// Resolves image references and streams manifests and blobs over the registry HTTP API. Resolve
// and Fetch parse the reference, build a Req and hand it to perform, which calls once for a single
// exchange and, after a 401, calls authorize and repeats the exchange one time with the new
// Authorization value. Authorization values, schemes and trust anchors are remembered in maps
// guarded by mu_, which is not held during network traffic, so several tasks can share one
// resolver. ParseReference, ParseChallenges and SHA256Digest keep no state and can be used alone.
constexpr const char* kDefaultDomain = "docker.io";
// References say "docker.io", but that registry's API answers on this host; only host() makes the
// swap, so cache keys and the certificate directory keep the short name.
constexpr const char* kDefaultDomainHost = "registry-1.docker.io";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const std::string& ManifestAccept() {
  static const std::string a = fmt::format("Accept: {}, {}, {}, {}, {}", kMediaDockerManifest, kMediaDockerList,
                                           kMediaOCIManifest, kMediaOCIIndex, kMediaDockerSchema1);
  return a;
}

// An empty type passes, because a registry may leave out Content-Type; any other unlisted type,
// such as text/html from a login page or proxy, makes Resolve read the manifest with GET instead.
bool IsManifestType(const std::string& mt) {
  return mt == kMediaDockerManifest || mt == kMediaDockerList || mt == kMediaOCIManifest || mt == kMediaOCIIndex ||
         mt == kMediaDockerSchema1 || mt.empty();
}

// One HTTP exchange's outcome.
struct [[nodiscard]] Response {
  long status = 0;
  http::Headers headers;  // lower-case names, last value wins
  std::string body;       // what did not go to a sink
  std::string scheme;     // the one the exchange used
  Error err;
};

// Below a byte a second for the stall time is a stall.
constexpr long kLowSpeedBytes = 1;

class ResolverImpl : public Resolver {
 public:
  ResolverImpl(std::string user, std::string password, TransportOptions opts)
      : user_(std::move(user)), password_(std::move(password)), opts_(std::move(opts)) {}

  Result<Descriptor> Resolve(const std::string& ref) override;
  Error Fetch(const std::string& ref, const Descriptor& desc, const Sink& sink) override;

 private:
  // The environment of the proxy choice; an empty one when none was given.
  EnvironmentPtr ProxyEnv() const { return opts_.env ? opts_.env : NewEnvironment(); }
  // Filled by position in Resolve and Fetch, so the order of the members matters. ref is borrowed
  // and must outlive the request; url is the part after the repository path, such as
  // "/manifests/latest".
  struct Req {
    const Reference* ref;
    std::string url;
    bool head = false;
    std::vector<std::string> headers;
    // Null keeps a 200 body in Response::body, which Resolve needs for hashing.
    const Sink* sink = nullptr;
    // A manifest: small, so the request has a deadline; a blob runs as long
    // as it moves.
    bool bounded = true;
  };
  Response perform(Req& r);
  Response once(Req& r, const std::string& scheme, const std::string& auth);
  std::string BaseURL(const Reference& ref, const std::string& scheme) const;
  std::string host(const Reference& ref) const {
    return ref.domain == kDefaultDomain ? std::string(kDefaultDomainHost) : ref.domain;
  }
  Error authorize(const Reference& ref, const std::string& header, std::string& auth);
  Result<std::string> FetchToken(const Challenge& c, const std::string& scope);
  std::string CaBundle(const std::string& host);

  std::string user_, password_;
  TransportOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::string> auth_;    // host + scope -> Authorization value
  std::map<std::string, std::string> scheme_;  // host -> "https" / "http"
  std::map<std::string, std::string> cas_;     // host -> PEM bundle
};

// Returns the PEM text for one registry, read from disk on the first request and then served from
// cas_. An empty result is cached too, so certificates added later are not seen by this resolver.
std::string ResolverImpl::CaBundle(const std::string& hostPort) {
  std::lock_guard lk(mu_);
  if (auto it = cas_.find(hostPort); it != cas_.end()) return it->second;
  std::string pem;
  std::string dir = JoinPath({opts_.certsDir, hostPort});
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The added newline keeps the END line of one file apart from the BEGIN line of the next
      // when a file lacks a final newline.
      if (HasSuffix(n, ".crt")) pem += ReadWhole(JoinPath({dir, n})).value + "\n";
    }
    closedir(d);
  }
  if (!pem.empty()) {
    // The extra anchors are added to the system's, not put in their place.
    pem = ReadWhole(http::SystemCAFile()).value + "\n" + pem;
  }
  cas_[hostPort] = pem;
  return pem;
}

std::string ResolverImpl::BaseURL(const Reference& ref, const std::string& scheme) const {
  return scheme + "://" + host(ref) + "/v2/" + ref.path;
}

// Runs one exchange with no retry of its own. A registry's error status is not an err: it comes
// back in status for perform and the callers to judge, while err holds transport and sink
// failures.
Response ResolverImpl::once(Req& r, const std::string& scheme, const std::string& auth) {
  Response resp;
  http::Request req;
  req.method = r.head ? "HEAD" : "GET";
  req.url = BaseURL(*r.ref, scheme) + r.url;
  req.headers = r.headers;
  if (!auth.empty()) req.headers.push_back("Authorization: " + auth);
  Error sinkErr;
  req.onBody = [&](long status, std::string_view chunk) {
    // Errors go to the body buffer, whatever the sink: they explain the
    // status; only the final 200 goes to the sink (the client keeps the
    // bodies of the redirects it follows).
    if (r.sink && status == 200) {
      // The sink's error is kept aside because returning false only tells the client to stop; it
      // is reported below in place of the client's own failure.
      sinkErr = (*r.sink)(chunk);
      return !sinkErr;
    }
    // Bounds the memory an error page or manifest can take: once 64 MiB (64 << 20 bytes) are held,
    // later chunks are dropped.
    if (resp.body.size() < (64u << 20)) resp.body.append(chunk);
    return true;
  };

  http::Options o;
  o.connectTimeout = std::chrono::seconds(opts_.connectTimeoutSec);
  o.tcpKeepAlive = std::chrono::seconds(opts_.keepAliveSec);
  o.maxConnections = opts_.maxIdleConns;
  o.maxConnectionAge = std::chrono::seconds(opts_.idleConnTimeoutSec);
  o.expectContinueTimeout = std::chrono::milliseconds(opts_.expectContinueTimeoutMs);
  // A stalled registry ends the transfer; a large blob that keeps moving may
  // take as long as it needs.
  o.lowSpeedBytes = kLowSpeedBytes;
  o.lowSpeedTime = std::chrono::seconds(opts_.stallTimeoutSec);
  // A peer that trickles a manifest out holds nobody for longer than this.
  if (r.bounded) o.deadline = std::chrono::seconds(opts_.requestTimeoutSec);
  o.protocols = "http,https";
  // Redirects (blobs sent to object storage or a CDN) are followed hop by
  // hop, each with its own proxy choice, and the Authorization stays with
  // the registry.
  o.maxRedirects = 10;
  o.caPEM = CaBundle(r.ref->domain);
  // Registries on the loopback interface may speak plain HTTP (the client
  // library's default host mapping).
  o.plainHTTPOnLoopback = true;
  o.proxy = [env = ProxyEnv()](const std::string& url) { return utils::ProxyFromQvEnvironment(*env, url); };
  // One connection per task stays open between requests.
  o.keepConnection = true;
  o.bufferSize = 512L * 1024;

  http::Response h = http::Do(req, o);
  resp.scheme = HasPrefix(h.url, "http://") ? "http" : scheme;
  if (h.err) {
    resp.err = h.err;
    return resp;
  }
  resp.status = h.status;
  resp.headers = std::move(h.headers);
  if (sinkErr) {
    resp.err = sinkErr;
  } else if (!h.outcome.ok()) {
    resp.err = Error::Format("{} {}: {}", req.method, h.url, h.outcome.Text());
  }
  return resp;
}

// Sends the request with what is remembered about the registry, and answers at most one 401. The
// Authorization value is stored per host and repository, because the scope that perform's token
// request falls back to names one repository.
Response ResolverImpl::perform(Req& r) {
  const std::string h = r.ref->domain;
  std::string scheme, auth;
  {
    std::lock_guard lk(mu_);
    scheme = scheme_.count(h) ? scheme_[h] : "https";
    auto it = auth_.find(h + " " + r.ref->path);
    if (it != auth_.end()) auth = it->second;
  }
  // A loopback registry whose TLS handshake fails, or for which no trust
  // anchors exist, is asked over plain HTTP instead (the client's rule).
  Response resp = once(r, scheme, auth);
  scheme = resp.scheme;
  if (!resp.err) {
    std::lock_guard lk(mu_);
    scheme_[h] = scheme;
  }
  // An expired token lands here as well: the registry answers 401 and a new one is fetched.
  if (resp.err || resp.status != 401) return resp;
  std::string newAuth;
  if (Error e = authorize(*r.ref, resp.headers["www-authenticate"], newAuth)) {
    resp.err = e;
    return resp;
  }
  // No answer to the challenge, or the same value that was just refused: a repeat would end in the
  // same 401, so the first response is returned.
  if (newAuth.empty() || newAuth == auth) return resp;
  {
    std::lock_guard lk(mu_);
    auth_[h + " " + r.ref->path] = newAuth;
  }
  // Repeating with the same sink does not duplicate data, because the body of a 401 never goes to
  // the sink. A second 401 is returned to the caller.
  return once(r, scheme, newAuth);
}

// Leaves auth empty and returns no error when no challenge can be answered, which perform takes as
// a reason to hand back the 401. Bearer is looked for in the full list before basic, whatever the
// order in the header.
Error ResolverImpl::authorize(const Reference& ref, const std::string& header, std::string& auth) {
  auto challenges = ParseChallenges(header);
  for (const auto& c : challenges) {
    if (c.scheme == "bearer") {
      auto tok = FetchToken(c, "repository:" + ref.path + ":pull");
      if (tok.err) return tok.err;
      auth = "Bearer " + tok.value;
      return {};
    }
  }
  for (const auto& c : challenges) {
    if (c.scheme == "basic" && (!user_.empty() || !password_.empty())) {
      auth = "Basic " + Base64Encode(user_ + ":" + password_);
      return {};
    }
  }
  return {};
}

// Asks the challenge's realm for a token. With service "reg" and no scope in the challenge, a
// realm ending in "/token" becomes "/token?service=reg&scope=" plus the escaped
// "repository:library/busybox:pull".
Result<std::string> ResolverImpl::FetchToken(const Challenge& c, const std::string& scope) {
  auto realm = c.params.find("realm");
  if (realm == c.params.end() || realm->second.empty()) return {"", Error::New("no realm in the bearer challenge")};
  std::string url = realm->second;
  std::string q;
  if (auto s = c.params.find("service"); s != c.params.end()) q += "service=" + http::Escape(s->second);
  std::string sc = c.params.count("scope") ? c.params.at("scope") : scope;
  if (!sc.empty()) q += std::string(q.empty() ? "" : "&") + "scope=" + http::Escape(sc);
  if (!q.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + q;

  auto proxy = utils::ProxyFromQvEnvironment(*ProxyEnv(), url);
  if (proxy.err) return {"", proxy.err};
  http::Request req;
  req.url = url;
  http::Options o;
  o.connectTimeout = std::chrono::seconds(opts_.connectTimeoutSec);
  o.deadline = std::chrono::seconds(opts_.requestTimeoutSec);
  o.protocols = "http,https";
  o.proxy = [p = proxy.value](const std::string&) { return Result<std::string>{p, {}}; };
  o.keepConnection = true;
  bool haveCredentials = !user_.empty() || !password_.empty();
  if (haveCredentials && !CredentialsMayGoToRealm(realm->second)) {
    // Asked anonymously instead: the registry may still hand out a pull token.
    log::Warnf("Registry credentials withheld from the token service {} (plain HTTP)", realm->second);
    haveCredentials = false;
  }
  if (haveCredentials) o.basicAuth = std::make_pair(user_, password_);
  http::Response h = http::Do(req, o);
  if (!h.outcome.ok()) return {"", Error::Format("fetching a registry token: {}", h.outcome.Text())};
  if (h.status != 200) return {"", Error::Format("fetching a registry token: unexpected status {}", h.status)};
  const std::string& body = h.body;
  // With exceptions off, an unreadable body parses to a discarded value, which is not an object
  // and so ends in the error below.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    // Both names are in use among token services; an empty or non-string "token" falls through to
    // "access_token".
    for (const char* k : {"token", "access_token"}) {
      if (j.contains(k) && j[k].is_string() && !j[k].get<std::string>().empty()) return {j[k].get<std::string>(), {}};
    }
  }
  return {"", Error::New("no token in the registry's answer")};
}

Error StatusError(const std::string& what, const Response& r) {
  std::string detail;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("errors") && j["errors"].is_array() && !j["errors"].empty()) {
    const auto& e = j["errors"][0];
    if (e.contains("message") && e["message"].is_string()) detail = ": " + e["message"].get<std::string>();
  }
  if (r.status == 404) return Error::Format("{}: not found", what);
  if (r.status == 401) return Error::Format("{}: 401 Unauthorized{}", what, detail);
  return Error::Format("{}: unexpected status {}{}", what, r.status, detail);
}

// Gives -1 for a missing header and, through atoll, 0 for text that is not a number; Resolve
// accepts neither as a size.
int64_t HeaderInt(const Response& r, const char* name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? -1 : std::atoll(it->second.c_str());
}

}  // namespace

bool CredentialsMayGoToRealm(std::string_view realm) {
  auto u = SplitURL(realm);
  if (u.err) return false;
  return u.value.scheme == "https" || http::IsLoopbackHost(u.value.host);
}

// Peels the reference from the right: digest, then tag, then domain, leaving the path. "busybox"
// becomes domain "docker.io", path "library/busybox", tag "latest"; "localhost:5000/app:2" becomes
// domain "localhost:5000", path "app", tag "2".
Result<Reference> ParseReference(std::string_view in) {
  std::string s(in);
  Reference r;
  if (s.empty()) return {r, Error::New("invalid reference: empty")};
  if (auto at = s.find('@'); at != std::string::npos) {
    r.digest = s.substr(at + 1);
    s = s.substr(0, at);
    // Seven characters of prefix and the 64 hex digits of a SHA-256 make 71.
    if (!HasPrefix(r.digest, "sha256:") || r.digest.size() != 71) {
      return {r, Error::Format("invalid reference {}: bad digest", Quote(std::string(in)))};
    }
  }
  auto slash = s.rfind('/');
  auto colon = s.rfind(':');
  // A colon before the last slash belongs to a port: in "localhost:5000/app" the colon is at 9 and
  // the slash at 14, so no tag is cut off.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    r.tag = s.substr(colon + 1);
    s = s.substr(0, colon);
  }
  auto first = s.find('/');
  std::string head = s.substr(0, first);
  if (first != std::string::npos &&
      (head.find('.') != std::string::npos || head.find(':') != std::string::npos || head == "localhost")) {
    r.domain = head;
    r.path = s.substr(first + 1);
  } else {
    r.domain = kDefaultDomain;
    r.path = s;
  }
  if (r.domain == kDefaultDomain && r.path.find('/') == std::string::npos) r.path = "library/" + r.path;
  if (r.path.empty() || r.path.find("//") != std::string::npos) {
    return {r, Error::Format("invalid reference {}", Quote(std::string(in)))};
  }
  for (char c : r.path) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      return {r, Error::Format("invalid reference {}: repository name must be lowercase", Quote(std::string(in)))};
    }
  }
  if (r.tag.empty() && r.digest.empty()) r.tag = "latest";
  return {r, {}};
}

// Reads a header that may carry several challenges in one comma-separated value. From Bearer
// realm="x",service="y", Basic realm="z" it makes "bearer" with two parameters and "basic" with
// one.
std::vector<Challenge> ParseChallenges(std::string_view h) {
  std::vector<Challenge> out;
  size_t i = 0;
  auto skipWS = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == ',')) ++i;
  };
  while (true) {
    skipWS();
    if (i >= h.size()) break;
    size_t s = i;
    while (i < h.size() && h[i] != ' ' && h[i] != ',') ++i;
    Challenge c;
    c.scheme = lower(h.substr(s, i - s));
    // Parameters: key=value or key="quoted", separated by commas.
    while (true) {
      while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
      size_t ks = i;
      while (i < h.size() && h[i] != '=' && h[i] != ' ' && h[i] != ',') ++i;
      // Commas separate both parameters and challenges, so a word not followed by "=" is the only
      // sign that a new challenge starts; i goes back to let the outer loop read it as a scheme.
      if (i >= h.size() || h[i] != '=') {
        i = ks;  // the next challenge's scheme
        break;
      }
      std::string key = lower(h.substr(ks, i - ks));
      ++i;
      std::string val;
      if (i < h.size() && h[i] == '"') {
        ++i;
        while (i < h.size() && h[i] != '"') {
          // A backslash in a quoted string is dropped and the character after it taken as it is,
          // even a quote.
          if (h[i] == '\\' && i + 1 < h.size()) ++i;
          val += h[i++];
        }
        if (i < h.size()) ++i;
      } else {
        while (i < h.size() && h[i] != ',' && h[i] != ' ') val += h[i++];
      }
      c.params[key] = val;
      while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
      if (i < h.size() && h[i] == ',') ++i;
    }
    out.push_back(std::move(c));
    if (i < h.size() && h[i] != ' ' && h[i] != ',' && out.back().params.empty() && out.back().scheme.empty()) ++i;
  }
  return out;
}

// SHA-256 gives 32 bytes, so the result is 7 + 64 = 71 characters, the length ParseReference asks
// for. The hex is lower case, which matters because Resolve compares digests as text.
std::string SHA256Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Tries HEAD first to avoid reading the manifest, and falls back to GET when HEAD answers 404 or
// 405, or 200 without a digest, a positive size or a manifest type. Other statuses and failed
// exchanges end it at once.
Result<Descriptor> ResolverImpl::Resolve(const std::string& refText) {
  auto pr = ParseReference(refText);
  if (pr.err) return {{}, pr.err};
  const Reference& ref = pr.value;
  Req r{&ref, "/manifests/" + ref.Object(), true, {ManifestAccept()}, nullptr, true};
  Response resp = perform(r);
  Descriptor d;
  if (!resp.err && resp.status == 200) {
    d.mediaType = resp.headers["content-type"];
    if (auto sc = d.mediaType.find(';'); sc != std::string::npos)
      d.mediaType = std::string(TrimSpace(d.mediaType.substr(0, sc)));
    d.digest = !ref.digest.empty() ? ref.digest : resp.headers["docker-content-digest"];
    d.size = HeaderInt(resp, "content-length");
    if (!d.digest.empty() && d.size > 0 && IsManifestType(d.mediaType)) return {d, {}};
  } else if (resp.err) {
    return {d, Error::Wrap(fmt::format("failed to resolve reference {}", Quote(refText)), resp.err)};
  } else if (resp.status != 404 && resp.status != 405) {
    return {d, StatusError(fmt::format("failed to resolve reference {}", Quote(refText)), resp)};
  }
  // Without a usable HEAD answer the manifest is read whole and hashed here.
  r.head = false;
  resp = perform(r);
  if (resp.err) return {d, Error::Wrap(fmt::format("failed to resolve reference {}", Quote(refText)), resp.err)};
  if (resp.status != 200) return {d, StatusError(fmt::format("{}", refText), resp)};
  d.mediaType = resp.headers["content-type"];
  if (auto sc = d.mediaType.find(';'); sc != std::string::npos)
    d.mediaType = std::string(TrimSpace(d.mediaType.substr(0, sc)));
  d.digest = SHA256Digest(resp.body);
  if (!ref.digest.empty() && d.digest != ref.digest) {
    return {d, Error::Format("manifest of {} has digest {}, not {}", refText, d.digest, ref.digest)};
  }
  d.size = static_cast<int64_t>(resp.body.size());
  return {d, {}};
}

// Takes only the repository from the reference; what is fetched is the descriptor's digest, so a
// child manifest or layer can be read with the same reference.
Error ResolverImpl::Fetch(const std::string& refText, const Descriptor& desc, const Sink& sink) {
  auto pr = ParseReference(refText);
  if (pr.err) return pr.err;
  const Reference& ref = pr.value;
  // Registries serve manifests and blobs under different paths, and the media type alone decides
  // which one; an unlisted or empty type is asked for as a blob.
  bool manifest = desc.mediaType == kMediaDockerManifest || desc.mediaType == kMediaDockerList ||
                  desc.mediaType == kMediaOCIManifest || desc.mediaType == kMediaOCIIndex ||
                  desc.mediaType == kMediaDockerSchema1;
  Req r{&ref, (manifest ? "/manifests/" : "/blobs/") + desc.digest, false, {}, &sink, manifest};
  if (manifest) r.headers.push_back(ManifestAccept());
  Response resp = perform(r);
  if (resp.err) return Error::Wrap(fmt::format("failed to fetch {}", desc.digest), resp.err);
  if (resp.status != 200) return StatusError(fmt::format("failed to fetch {}", desc.digest), resp);
  return {};
}

std::unique_ptr<Resolver> NewResolver(const std::string& user, const std::string& password, TransportOptions opts) {
  return std::make_unique<ResolverImpl>(user, password, std::move(opts));
}

}  // namespace qv::container::registry
