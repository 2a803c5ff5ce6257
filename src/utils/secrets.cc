// Docker configuration parsing and Kubernetes pull secrets.
#include "utils/secrets.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "k8sops/ops.h"

namespace qv::utils {
namespace {

using nlohmann::json;

// Shown in place of an auth value: nothing of the credential, not even its length.
constexpr char kMaskedAuth[] = "<redacted>";

// Turns Docker configuration text into user and password pairs, reads such text from Kubernetes
// secrets, and finds the pair for an image's registry. ScanConfigForDockerAuth runs the whole
// path: it takes the given text or fetches one with GetSecret, lets ParseDockerSecrets build a map
// ordered by registry key, and returns the pair of the first key containing the RegistryWord.
// FilterValidSecrets goes through GetSecret alone, so it learns whether a secret can be read, not
// whether its text parses. Entry is the raw record between the JSON and the finished pair.
struct Entry {
  std::string username, password, auth;
};

// Docker's authentication record; false when a member has the wrong type.
bool ReadEntry(const json& j, Entry* e) {
  // A null record counts as an empty one; any other value that is not an object fails.
  if (!j.is_object()) return j.is_null();
  for (const auto& [key, member] : {std::pair<const char*, std::string*>{"username", &e->username},
                                    {"password", &e->password},
                                    {"auth", &e->auth}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return false;
    *member = j[key].get<std::string>();
  }
  return true;
}

// A map of registry key to record; an error text when the shape is wrong.
std::string ReadEntries(const json& j, std::map<std::string, Entry>* out) {
  if (!j.is_object()) return "cannot unmarshal " + std::string(j.type_name()) + " into a map of registries";
  for (const auto& [key, value] : j.items()) {
    Entry e;
    // Stops at the first bad record and leaves the earlier ones in *out, so the caller has to
    // clear the map on an error.
    if (!ReadEntry(value, &e)) return "cannot unmarshal the entry of " + Quote(key);
    (*out)[key] = e;
  }
  return "";
}

}  // namespace

Result<DockerCredentials> ParseDockerSecrets(std::string_view text) {
  std::map<std::string, Entry> entries;
  std::string parseErr;
  // With exceptions turned off by the last argument, bad input gives a discarded value instead of
  // a throw.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    parseErr = "the text is not JSON";
  } else {
    // When "auths" is malformed or has no entries, the whole document is read again in the legacy
    // form. {"auths": {}} then becomes one empty record under the key "auths", which gives no
    // credentials and no error.
    if (doc.is_object() && doc.contains("auths") && !ReadEntries(doc["auths"], &entries).empty()) entries.clear();
    if (entries.empty()) {
      parseErr = ReadEntries(doc, &entries);
      if (parseErr.empty() && entries.empty()) parseErr = "no registry entries";
    }
  }
  if (!parseErr.empty()) {
    entries.clear();
    return {{}, Error::Format("Could not unmarshal input: {}", parseErr)};
  }
  DockerCredentials creds;
  for (const auto& [key, e] : entries) {
    // A complete username and password pair takes precedence over auth, which is then not even
    // decoded.
    if (!e.username.empty() && !e.password.empty()) {
      creds[key] = {e.username, e.password};
      continue;
    }
    if (e.auth.empty()) continue;
    auto decoded = Base64Decode(e.auth);
    // Three characters are the least that "u:p" needs.
    if (decoded.err || decoded.value.size() < 3) {
      Error err = decoded.err ? decoded.err : Error::New("decoded auth is too short");
      log::WithError(err).Warnf("Could not decode Docker auth for {} ({})", key, kMaskedAuth);
      continue;
    }
    // The first colon separates the two, so a password may contain colons: "bob:a:b" is user "bob"
    // with password "a:b".
    size_t colon = decoded.value.find(':');
    if (colon == std::string::npos) {
      log::Warnf("Could not parse Docker auth for {} ({})", key, kMaskedAuth);
      continue;
    }
    creds[key] = {decoded.value.substr(0, colon), decoded.value.substr(colon + 1)};
  }
  return {creds, {}};
}

const Error& ErrNoKubernetesOps() {
  static const Error e = Error::New("no Kubernetes client to read the secret");
  return e;
}

Result<std::string> GetSecret(k8s::Ops& ops, const std::string& name, const std::string& nameSpace) {
  auto r = ops.GetSecret(name, nameSpace);
  if (r.err) return {"", r.err};
  // A reply that is not an object gets an empty type and ends in the unsupported-type error, so
  // below r.value is an object.
  std::string type = r.value.is_object() ? r.value.value("type", "") : "";
  std::string key;
  if (type == "kubernetes.io/dockercfg") {
    key = ".dockercfg";
  } else if (type == "kubernetes.io/dockerconfigjson") {
    key = ".dockerconfigjson";
  } else {
    return {"", Error::Format("unsupported secret type: {}", Quote(type))};
  }
  // The conditional yields a temporary in both cases; binding it to a const reference keeps it
  // alive until the function returns.
  const json& data = r.value.contains("data") && r.value["data"].is_object() ? r.value["data"] : json::object();
  // A missing key is no error but gives an empty text, so FilterValidSecrets keeps such a secret's
  // name.
  if (!data.contains(key) || !data[key].is_string()) return {"", {}};
  // Kubernetes delivers data values in base64. An auth member inside the text has a base64 layer
  // of its own, which ParseDockerSecrets removes.
  auto decoded = Base64Decode(data[key].get<std::string>());
  if (decoded.err)
    return {"", Error::Wrap(fmt::format("invalid data {} in secret {}/{}", key, nameSpace, name), decoded.err)};
  return {decoded.value, {}};
}

std::vector<std::string> FilterValidSecrets(k8s::Ops& ops, const std::vector<std::string>& names,
                                            std::string nameSpace) {
  if (names.empty()) return names;
  if (nameSpace.empty()) nameSpace = "default";
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(Quote(n));
  log::Debugf("FilterValidSecrets() -- checking valid secrets in {}: [{}]", nameSpace, Join(quoted, " "));
  std::vector<std::string> kept;
  for (const auto& n : names) {
    auto r = GetSecret(ops, n, nameSpace);
    if (r.err) {
      log::WithError(r.err).Debugf("> Could not retrieve secret {}/{}  (skipped)", nameSpace, n);
      continue;
    }
    log::Debugf("> Secret {}/{} works", nameSpace, n);
    kept.push_back(n);
  }
  return kept;
}

std::string RegistryWord(const std::string& image, const std::string& defaultRegistryDomain) {
  if (image.empty()) return "." + defaultRegistryDomain;
  // Without a slash, find returns npos and substr takes the whole text: "quay.io/a/b" gives
  // "quay.io", "nginx" gives "nginx".
  return image.substr(0, image.find('/'));
}

DockerAuth ScanConfigForDockerAuth(k8s::Ops* ops, const std::string& image, const std::string& configText,
                                   const std::string& secretName, const std::string& dflPodNamespace,
                                   const std::string& defaultRegistryDomain) {
  std::string text = configText;
  // Given configuration text wins; the secret is read only when that text is empty.
  if (text.empty() && !secretName.empty()) {
    std::string ns = dflPodNamespace.empty() ? "default" : dflPodNamespace;
    std::string name = secretName;
    // A namespace in the name overrides the default: "prod/pull" reads the secret "pull" in
    // "prod".
    if (size_t slash = secretName.find('/'); slash != std::string::npos) {
      ns = secretName.substr(0, slash);
      name = secretName.substr(slash + 1);
    }
    // ops may be null, so it is dereferenced only after this test; a null one becomes an ordinary
    // error.
    auto s = ops ? GetSecret(*ops, name, ns) : Result<std::string>{"", ErrNoKubernetesOps()};
    if (s.err) {
      log::WithError(s.err).Errorf("Failed retrieving {}/{}", ns, name);
      return {"", "", s.err};
    }
    log::Infof("Retrieved {}/{} secret", ns, name);
    text = s.value;
  }
  if (text.empty()) return {};
  std::string reg = RegistryWord(image, defaultRegistryDomain);
  auto creds = ParseDockerSecrets(text);
  if (log::IsLevelEnabled(log::Level::Debug)) {
    std::vector<std::string> users;  // registry and user only: passwords never reach the log
    for (const auto& [key, up] : creds.value) users.push_back(key + ":" + up[0]);
    log::Debugf("CERT IMAGE='{}', REG='{}', MAP='map[{}]'", image, reg, Join(users, " "));
  }
  if (creds.err) return {"", "", Error::Format("Error parsing Docker/dockerconfigjson secret: {}", creds.err)};
  for (const auto& [key, up] : creds.value) {
    if (key.find(reg) != std::string::npos) {
      log::Infof("Matched '{}' with '{}' image registry - user '{}'", reg, key, up[0]);
      return {up[0], up[1], {}};
    }
    log::Debugf("> Not matched '{}' and '{}'", key, reg);
  }
  return {};
}

}  // namespace qv::utils
