// The client side of the image registry protocol for runtimes that do not
// pull on their own (containerd): references, manifest resolution and blob
// fetches over the HTTP client, with verified TLS, bearer-token and basic
// authentication and the monitor's proxy rules.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/errors.h"

namespace qv::container::registry {

// Media types the fetch understands.
inline constexpr const char* kMediaDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kMediaDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* kMediaDockerSchema1 = "application/vnd.docker.distribution.manifest.v1+prettyjws";
inline constexpr const char* kMediaOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kMediaOCIIndex = "application/vnd.oci.image.index.v1+json";

// An image reference split into its registry domain, repository path, tag and
// digest. References without a domain are on the default public registry.
struct Reference {
  std::string domain;  // "127.0.0.1:5000", "docker.io"
  std::string path;    // "library/busybox"
  std::string tag;     // "latest" when neither tag nor digest is given
  std::string digest;  // "sha256:..." or empty
  // The object the registry is asked for: the digest when known, else the tag.
  const std::string& Object() const { return digest.empty() ? tag : digest; }
};
Result<Reference> ParseReference(std::string_view ref);

struct Platform {
  std::string os, architecture, variant;
};

struct Descriptor {
  std::string mediaType;
  std::string digest;
  int64_t size = 0;
  bool hasPlatform = false;
  Platform platform;
};

// Receives a fetched body in pieces; an error stops the transfer.
using Sink = std::function<Error(std::string_view)>;

// Settings of the HTTP transport (the resolver's client).
struct TransportOptions {
  long connectTimeoutSec = 60;
  long keepAliveSec = 60;
  long maxIdleConns = 5;
  long idleConnTimeoutSec = 60;
  long tlsHandshakeTimeoutSec = 20;
  long expectContinueTimeoutMs = 10000;
  // A transfer that moves less than a byte a second for this long has
  // stalled and ends; a blob that keeps moving may take as long as it needs.
  long stallTimeoutSec = 60;
  // Manifest and token requests end after this long, however they move.
  long requestTimeoutSec = 60;
  // Directory of per-registry trust anchors: <dir>/<host[:port]>/*.crt are
  // trusted beside the system's roots.
  std::string certsDir = "/etc/docker/certs.d";
  // The proxy variables (QV_HTTP_PROXY, ...) are read from it at each hop;
  // none: every request goes direct.
  EnvironmentPtr env;
};

// Resolves references and fetches manifests and blobs from their registries.
// The given credentials answer every registry's challenge. Safe to use from
// several tasks at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The reference's name (as given) and the descriptor of its top object.
  virtual Result<Descriptor> Resolve(const std::string& ref) = 0;
  // Streams the object of the descriptor (a manifest or a blob) of the
  // reference's repository to the sink.
  virtual Error Fetch(const std::string& ref, const Descriptor& desc, const Sink& sink) = 0;
};

std::unique_ptr<Resolver> NewResolver(const std::string& user, const std::string& password, TransportOptions opts = {});

// "sha256:" + the hex SHA-256 of the data.
std::string SHA256Digest(std::string_view data);

// One WWW-Authenticate challenge: its scheme and parameters.
struct Challenge {
  std::string scheme;  // lower case: "bearer", "basic"
  std::map<std::string, std::string> params;
};
std::vector<Challenge> ParseChallenges(std::string_view header);

// Whether basic credentials may go to a bearer challenge's token service at
// `realm`: over HTTPS, or over plain HTTP only to this host's loopback
// interface (how the registry itself is reached does not matter: a local
// mirror may name a token service elsewhere).
bool CredentialsMayGoToRealm(std::string_view realm);

}  // namespace qv::container::registry
