// Handler selection, the options, and the operations every handler shares:
// the pull decision, product image naming, clean-up and config sorting.
#include "container/base.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"
#include "utils/fileutil.h"
#include "utils/logutil.h"
#include "utils/strutil.h"

namespace qv::container {

// ---- vocabulary ------------------------------------------------------------

bool Type::IsValid() const { return v_ == "docker" || v_ == "containerd" || v_ == "cri"; }

// The match is exact and case-sensitive, so "always" and an empty string are both invalid.
bool PullPolicy::IsValid() const { return v_ == "Always" || v_ == "IfNotPresent" || v_ == "Never"; }

bool PullPolicy::OneOf(std::initializer_list<PullPolicy> policies) const {
  return std::any_of(policies.begin(), policies.end(), [this](const PullPolicy& p) { return p.v_ == v_; });
}

// The members come out in the order written here, because ordered_json keeps insertion order. An
// empty vector gives "[]", not "null".
std::string ImageInfoJSON(const std::vector<ImageInfo>& images) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : images) {
    out.push_back({{"Id", i.ID}, {"Repo", i.Repo}, {"Tag", i.Tag}, {"Digest", i.Digest}, {"Size", i.Size}});
  }
  return out.dump();
}

// This accessor and the four after it build their error at the first call and then return a
// reference to that same object, so a caller may keep the reference.
const Error& ErrContainerNotFound() {
  static const Error e = Error::New("Container not found");
  return e;
}
const Error& ErrNoContainerID() {
  static const Error e = Error::New("Must provide container ID");
  return e;
}
const Error& ErrCleanupAborted() {
  static const Error e = Error::New("cleanup aborted");
  return e;
}
const Error& ErrNoContainerHandler() {
  static const Error e = Error::New("could not initialize container handler");
  return e;
}
const Error& ErrContainerdNotServing() {
  static const Error e = Error::New("containerd not serving");
  return e;
}
const Error& ErrNotImplemented() {
  static const Error e = Error::New("Not implemented");
  return e;
}

// ---- registry settings -----------------------------------------------------

namespace {

// Build-time defaults of the registry hosts; the environment may override them.
constexpr const char* kDefaultRegistryHost = "docker.io";
constexpr const char* kPartnerRegistryHost = "registry.connect.redhat.com";

// A variable that is set but empty counts as unset: with QV_DEFAULT_REGISTRY="" the caller still
// gets the built-in host. The value is copied, so a later change of the environment cannot alter
// it.
std::string envOr(const char* name, const char* dfl) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(dfl);
}

}  // namespace

// The variable is read once, at the first call, and kept for the life of the process.
// DefaultRegistryDomain() and DefaultQvImage() derive from it, so they are fixed in the same way.
const std::string& DefaultRegistryHost() {
  static const std::string v = envOr("QV_DEFAULT_REGISTRY", kDefaultRegistryHost);
  return v;
}

const std::string& PartnerRegistryHost() {
  static const std::string v = envOr("QV_PARTNER_REGISTRY", kPartnerRegistryHost);
  return v;
}

const std::string& DefaultRegistryDomain() {
  static const std::string v = "." + DefaultRegistryHost();
  return v;
}

// The reference is to the shared vector itself, so a caller can replace the defaults for the whole
// process. ComposeQvEnterpriseImageURN reads elements 0 (registry and repository) and 1 (image
// name), so both must stay present.
std::vector<std::string>& DefaultQvImage() {
  static std::vector<std::string> v = {DefaultRegistryHost() + "/quvenor", "qv-enterprise"};
  return v;
}

// ---- selection -------------------------------------------------------------

HandlerOptions applyHandlerOptions(const std::vector<HandlerOption>& options) {
  // Options run in the order given. A later option that sets the same field replaces the earlier
  // value, while the checks add up and run later, in checkOptions.
  HandlerOptions o;
  for (const auto& opt : options) opt(o);
  return o;
}

// Builds the candidates one at a time and returns the first that both constructs and passes the
// checks. A request for a particular type therefore works by rejection: a Docker handler that was
// built without trouble is dropped again when WithType asks for another runtime.
Result<std::unique_ptr<Base>> selectHandler(const std::vector<HandlerOption>& options) {
  log::Info("Locating my container handler");
  const HandlerOptions opts = applyHandlerOptions(options);
  struct Candidate {
    const char* name;
    Result<std::unique_ptr<Base>> (*make)(const HandlerOptions&);
  };
  // The order is the order of preference: on a host where several runtimes answer, the earliest
  // entry whose checks pass is used.
  static const Candidate candidates[] = {
      {"Docker", newDockerInstaller}, {"ContainerD", newContainerdFromModule}, {"k8s-CRI", newCriFromModule}};
  for (const auto& c : candidates) {
    auto h = c.make(opts);
    Error err = h.err;
    if (!err) {
      // The environment and the Kubernetes access must be in place before checkOptions, since the
      // checks already call operations of the handler. A rejected handler is destroyed at the end
      // of its loop pass, before the next one is built.
      h.value->setEnvironment(opts.env);
      h.value->setKubernetes(opts.k8s);
      err = h.value->checkOptions(opts);
    }
    if (!err) {
      log::Infof("> Using {} as container handler", c.name);
      return {std::move(h.value), {}};
    }
    const bool last = &c == &candidates[std::size(candidates) - 1];
    log::WithError(err).Infof("> Attempt to use {} as container handler failed{}", c.name,
                              last ? "" : ", trying next...");
  }
  // The reasons for the single failures are in the log only; the caller gets the one general
  // error.
  log::Debug("No suitable container handler found");
  return {nullptr, ErrNoContainerHandler()};
}

Result<std::unique_ptr<Handler>> NewContainerHandler(const std::vector<HandlerOption>& options) {
  auto h = selectHandler(options);
  return {std::move(h.value), h.err};
}

// The check runs against each candidate that selection builds. An empty type accepts whatever is
// found; a valid but different type, or an unknown one, returns an error, which makes selection go
// on to the next candidate.
HandlerOption WithType(Type t) {
  return [t](HandlerOptions& o) {
    o.checks.push_back([t](Base& h) -> Error {
      log::Debugf("> opt WithType({}) on {}", t.String(), h.typeName());
      if (t.empty()) return {};
      if (t.IsValid()) {
        if (h.GetType() == t) return {};
        return Error::Format("Wrong container-handler type (requested {} got {})", t.String(), h.GetType().String());
      }
      return Error::Format("Requesting invalid contianer-handler type {}", t.String());
    });
  };
}

// The version is stored for the handlers' constructors, and the check itself only logs. The
// containerd handler writes it as a label on the images it pulls.
HandlerOption WithQvVersion(std::string version) {
  return [version](HandlerOptions& o) {
    o.qvVersion = version;
    o.checks.push_back([version](Base& h) -> Error {
      log::Debugf("> opt WithQvVersion({}) on {}", version, h.typeName());
      return {};
    });
  };
}

// Besides proving that this runtime knows the containers, the check takes the default pod
// namespace from their labels. It is set again for each ID, so the last one decides: with two IDs
// of which only the first has the label, the namespace ends up empty.
HandlerOption WithRunsContainerIDs(std::vector<std::string> ids) {
  return [ids](HandlerOptions& o) {
    o.checks.push_back([ids](Base& h) -> Error {
      if (log::IsLevelEnabled(log::Level::Debug)) {
        std::vector<std::string> quoted;
        for (const auto& id : ids) quoted.push_back(Quote(id));
        log::Debugf("> opt WithRunsContainerIDs([{}]) on {}", Join(quoted, " "), h.typeName());
      }
      for (const auto& id : ids) {
        auto conf = h.ExtractConfig(id);
        if (conf.err) return conf.err;
        if (!conf.value) return Error::Format("Container ID {} not present", id);
        auto it = conf.value->Labels.find("io.kubernetes.pod.namespace");
        h.setDefaultPodNamespace(it == conf.value->Labels.end() ? std::string() : it->second);
      }
      return {};
    });
  };
}

// The CRI handler connects when it is built; the other runtimes are found at
// their own sockets and take no notice of this one.
HandlerOption WithCriSocket(std::string socketPath) {
  return [socketPath](HandlerOptions& o) {
    o.criSocket = socketPath;
    o.checks.push_back([socketPath](Base& h) -> Error {
      log::Debugf("> opt WithCriSocket({}) on {}", socketPath, h.typeName());
      return {};
    });
  };
}

HandlerOption WithHostExec(std::shared_ptr<HostExec> hexec) {
  return [hexec](HandlerOptions& o) {
    o.hostExec = hexec;
    o.checks.push_back([](Base& h) -> Error {
      log::Debugf("> opt WithHostExec() on {}", h.typeName());
      return {};
    });
  };
}

HandlerOption WithHostRunDir(std::string dir) {
  return [dir](HandlerOptions& o) { o.hostRunDir = dir; };
}

// The writer is borrowed, not owned: it must outlive the handler that is built with it. The
// containerd handler sends its progress to the log when the pointer is null.
HandlerOption WithPullProgress(Writer* w) {
  return [w](HandlerOptions& o) { o.pullProgress = w; };
}

HandlerOption WithKubernetes(std::shared_ptr<k8s::Ops> ops) {
  return [ops](HandlerOptions& o) { o.k8s = ops; };
}

// A null argument is replaced by a new environment, because the shared operations use env_ without
// testing it.
HandlerOption WithEnvironment(EnvironmentPtr env) {
  return [env](HandlerOptions& o) { o.env = env ? env : NewEnvironment(); };
}

// The checks run in the order of the options and stop at the first error. What earlier checks
// changed on the handler, such as the pod namespace, is not undone; selection discards a handler
// that fails here.
Error Base::checkOptions(const HandlerOptions& options) {
  if (!rt_) return Error::New("Container-handler is not properly initalized");
  for (const auto& check : options.checks) {
    if (Error err = check(*this)) return err;
  }
  return {};
}

// ---- sorting ---------------------------------------------------------------

void Base::SortConfigElements(SimpleContainerConfig* config) { sortConfigElements(config); }

// Binds and environment are handled independently: an error in one is logged and leaves that list
// as it was, while the other is still sorted.
void sortConfigElements(SimpleContainerConfig* config) {
  if (!config) return;
  auto binds = utils::SortAndUniq(
      config->Binds,
      [](const std::string& b) -> Result<std::string> {
        // The key is the destination, so "/a:/data:ro" and "/b:/data" have the same key "/data"
        // and count as duplicates. A bind without a colon, such as "/data", has no second part and
        // makes the sort of the binds fail.
        auto parts = Split(b, ":");
        if (parts.size() < 2) return {{}, Error::Format("INTERNAL ERROR: Invalid mount detected: '{}'", b)};
        return {parts[1], {}};
      },
      utils::WarnDuplicate);
  if (binds.err) {
    log::WithError(binds.err).Error("Error sorting mounts  (skipped)");
  } else {
    config->Binds = std::move(binds.value);
  }
  auto env = utils::SortAndUniq(
      config->Env,
      [](const std::string& e) -> Result<std::string> {
        // Only the first "=" separates, so "OPTS=a=b" has the key "OPTS". An entry without "=" is
        // its own key.
        return {SplitN(e, "=", 2)[0], {}};
      },
      // Both entries are masked: the environment carries registry and proxy secrets.
      [](std::string_view a, std::string_view kept, std::string_view c, std::string_view added, std::string_view e) {
        utils::WarnDuplicate(a, MaskEnvEntry(kept), c, MaskEnvEntry(added), e);
      });
  if (env.err) {
    log::WithError(env.err).Error("Error sorting env-vars  (skipped)");
  } else {
    config->Env = std::move(env.value);
  }
}

// ---- image naming ----------------------------------------------------------

ImageRefMatch MatchImageRef(const std::string& image) {
  // "docker.io/quvenor/monitor:5.0" gives registryRepo "docker.io/quvenor" and name "monitor"; the
  // greedy first group reaches to the last usable slash. "sha256:ab12" fills bareDigest alone. A
  // reference with neither tag nor digest, such as "docker.io/monitor", does not match. Groups
  // that took no part are left empty.
  static const RE2 re(R"((.+)/([^@:]+)(?:@sha256:([0-9a-f]+)|:.+)|sha256:([0-9a-f]+))");
  ImageRefMatch m;
  m.matched = RE2::PartialMatch(image, re, &m.registryRepo, &m.name, &m.digest, &m.bareDigest);
  return m;
}

// Three sources in order: the named environment variable, taken as it is and without adding the
// version; the registry of the monitor's own image, if it is a custom one; the default image. An
// own image from "myhost/team" with version "5.1" and the default image name gives
// "myhost/team/qv-enterprise:5.1".
std::string Base::ComposeQvEnterpriseImageURN(const std::string& ownImage, const std::string& version,
                                              const std::string& envName) {
  if (!envName.empty()) {
    std::string v = env_->Get(envName);
    if (!v.empty()) {
      log::Infof("Requested QV-OCI from {} via env. variable", v);
      return v;
    }
  }
  const auto& dfl = DefaultQvImage();
  if (!ownImage.empty()) {
    log::Debugf("OCI-Monitor image: {}", ownImage);
    auto reg = rt_->extractDockerRegistryAndRepository(ownImage);
    if (!reg.err && !reg.value.empty()) {
      // A monitor from one of these places is not a sign of a private mirror, so the default image
      // is used. That includes the partner registry: a monitor pulled from there still gets the
      // product image from the default location.
      const std::vector<std::string> known = {dfl[0], "quvenor", DefaultRegistryHost() + "/quvenor",
                                              PartnerRegistryHost() + "/quvenor"};
      if (std::find(known.begin(), known.end(), reg.value) == known.end()) {
        std::string img = reg.value + "/" + dfl[1] + ":" + version;
        log::Infof("Detected custom registry server/repo -- installing QV-OCI from {}", img);
        return img;
      }
    }
  }
  return JoinPath(dfl) + ":" + version;
}

// ---- pull decision ---------------------------------------------------------

Result<std::string> Base::PullAccordingToPolicy(const std::string& image, const std::string& current,
                                                const PullPolicy& policy, bool skip) {
  log::Debugf("PullAccordingToPolicy() w/ imgName:{}, currDig:{}, ppolicy:{}", image, current, policy.String());
  // This policy does not contact a registry. A failed local lookup yields an empty digest without
  // an error, so the caller goes on to start the container and meets a missing image there.
  if (policy == PullNever) {
    log::Infof("Image pull request for {} IGNORED (pullPolicy {})", image, policy.String());
    auto dig = rt_->getImageDigest(image);
    if (dig.err) {
      log::WithError(dig.err).Warnf(
          "Got error retrieving image digest for {} -- will attempt to start container regardless", image);
      return {"", {}};
    }
    return {dig.value, {}};
  }
  // Presence means a non-empty digest: the containerd handler answers an unknown image with an
  // empty digest and no error. Both that and a lookup error fall through to the pull below.
  if (policy == PullIfNotPresent) {
    auto dig = rt_->getImageDigest(image);
    if (!dig.err && !dig.value.empty()) {
      log::Infof("Image {} with digest {} already present (pullPolicy {})", image, dig.value, policy.String());
      return {dig.value, {}};
    }
    log::WithError(dig.err).With("digest", dig.value).Warnf("Got error or empty digest while checking image {}", image);
  } else {
    log::Infof("Attempting to retrieve latest {} image (pullPolicy {})", image, policy.String());
  }

  // Missing credentials do not stop the pull. On an error the whole record is reset, so that the
  // digest query and the pull both go out as anonymous rather than with half of a login.
  RegistryAuth auth = scanEnvForDockerAuth(image);
  if (auth.err) {
    log::WithError(auth.err).Warn("Could not retrieve Docker-registry credentials -- will still attempt to pull");
    auth = RegistryAuth{};
  }

  if (skip) {
    log::Info("Skipping digest checks");
  } else {
    // The call goes through this class and not straight to the runtime, because the wrapper notes
    // that the registry answered. Cleanup depends on that note, so a run that skips the digest
    // check does not enable it.
    auto remote = getRemoteImageDigest(image, auth.user, auth.password);
    if (remote.err) {
      log::WithError(remote.err).Infof("Got error while checking remote image digest for {} (will pull)", image);
    } else if (remote.value.size() >= 71 && remote.value == current) {
      // The length test before the comparison asks for at least 71 characters, as many as
      // "sha256:" and 64 hex digits have. Without it an empty remote digest would equal an empty
      // current one and the pull would be skipped.
      log::Info("Remote Quvenor image digest identical to current image's digest (pull skipped)");
      return {remote.value, {}};
    } else {
      log::Infof("Remote Quvenor image digest {} different than current image's {} (will pull)", remote.value, current);
    }
  }

  auto pulled = PullImage(image, auth.user, auth.password);
  if (pulled.err) return {"", Error::Wrap(fmt::format("Could not pull {}", image), pulled.err)};
  return {pulled.value, {}};
}

// Times the runtime's pull and counts failed pulls as well as good ones. The steady clock keeps
// the duration right when the system time is changed meanwhile.
Result<std::string> Base::PullImage(const std::string& image, const std::string& user, const std::string& password) {
  const auto start = std::chrono::steady_clock::now();
  auto pulled = rt_->PullImage(image, user, password);
  metrics::ImagePulled(!pulled.err, std::chrono::steady_clock::now() - start);
  return pulled;
}

Result<std::string> Base::getRemoteImageDigest(const std::string& image, const std::string& user,
                                               const std::string& password) {
  auto d = rt_->getRemoteImageDigest(image, user, password);
  // The flag is only ever raised here: one answer from the registry is enough, and a later failure
  // does not take it back.
  if (!d.err) remoteQueryWorking_ = true;
  return d;
}

// ---- clean-up --------------------------------------------------------------

Error Base::Cleanup(const std::string& image, const std::string& containerName, const PullPolicy& policy) {
  // Both guards return before anything is touched. An image removed here has to come back through
  // a pull, so removal is refused when the policy forbids pulls or when no registry query has
  // succeeded on this handler.
  if (policy == PullNever) {
    log::Infof("CLEANUP aborted (pullPolicy is {})", policy.String());
    return ErrCleanupAborted();
  }
  if (!remoteQueryWorking_) {
    log::Info("CLEANUP aborted (remote registry query not working)");
    return ErrCleanupAborted();
  }
  // A container that cannot be removed does not prevent the attempt on the image. If both fail,
  // the image's error is returned and the container's is only logged. The removal is not forced,
  // so the containerd handler refuses a container that is still running.
  Error result;
  if (Error err = rt_->deleteExistingContainer(containerName, false)) {
    log::WithError(err).Warnf("Error removing container {}", containerName);
    result = Error::Wrap("Failed removing container", err);
  } else {
    log::Infof("CLEANUP: Removed container {}", containerName);
  }
  if (doCleanupImage_) {
    if (Error err = rt_->deleteExistingImage(image)) {
      log::WithError(err).Warnf("Error removing image {}", image);
      return Error::Wrap("Failed removing image", err);
    }
    log::Infof("CLEANUP: Removed image {}", image);
  } else {
    log::Infof("CLEANUP: NOT removing the {} image", image);
  }
  return result;
}

// ---- helpers ---------------------------------------------------------------

namespace {

// Writes strings bare, without quotes or escapes, so the text is for reading and cannot be parsed
// back. {"Name":"a","Env":["x","y"],"Pid":null} becomes {Env:[x y] Name:a Pid:<nil>}; the keys are
// sorted because nlohmann::json stores them so.
void goDump(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        goDump(v, out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ' ';
        first = false;
        goDump(v, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string: out += j.get_ref<const std::string&>(); break;
    case nlohmann::json::value_t::null: out += "<nil>"; break;
    default: out += j.dump(); break;
  }
}

}  // namespace

// Text that is not valid JSON is not an error: it skips the environment masking, which needs the
// parsed structure, and passes through the anonymizer alone.
std::string MaskedDump(const std::string& jsonText) {
  auto j = nlohmann::json::parse(jsonText, nullptr, false);
  std::string out;
  if (j.is_discarded()) {
    out = jsonText;
  } else {
    // A container's environment holds proxy passwords and imported secrets
    // that the anonymizer alone does not know.
    utils::MaskEnvInJSON(j);
    goDump(j, out);
  }
  return SharedAnon().Replace(out);
}

void dumpJS(log::Level level, const std::string& header, const std::string& jsonText) {
  if (!log::IsLevelEnabled(level)) return;
  log::Entry().Log(level, "|/_  (cont below)");
  std::string body = jsonText.empty() ? "<nil>" : jsonText;
  auto j = nlohmann::json::parse(jsonText, nullptr, false);
  // The text is written anew only if the masking reports a change; otherwise the original goes out
  // with its spacing and key order. The replace handler keeps invalid UTF-8 from throwing in the
  // middle of a log call.
  if (!j.is_discarded() && utils::MaskEnvInJSON(j)) {
    body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  log::WriteRaw(SharedAnon().Replace(">> " + header + " " + body) + "\n");
}

std::string locateHostRunPath(const std::string& hostPath, const std::string& hostRunDir) {
  if (hostRunDir.empty()) return hostPath;
  const std::string_view scheme = "unix://";
  const bool url = HasPrefix(hostPath, scheme);
  const std::string path = url ? hostPath.substr(scheme.size()) : hostPath;
  for (std::string_view run : {"/run/", "/var/run/"}) {
    if (!HasPrefix(path, run)) continue;
    std::string below = JoinPath({hostRunDir, path.substr(run.size())});
    struct stat st {};
    // lstat does not follow a link at the end of the path, so a symbolic link counts as found even
    // if its target cannot be reached from here.
    if (::lstat(below.c_str(), &st) != 0) break;
    return url ? std::string(scheme) + below : below;
  }
  return hostPath;
}

Error checkIsSocket(const std::string& path) {
  auto is = utils::FileIsOfType(path, utils::FileType::Socket);
  if (is.err) return is.err;
  if (!is.value) return Error::Format("{} not a socket-file", path);
  return {};
}

}  // namespace qv::container
