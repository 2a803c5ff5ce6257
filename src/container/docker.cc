// The Docker handler: the monitor's own container, one-shot installer
// containers, image pulls, listings and removals over the Docker Engine API.
#include "container/docker.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"
#include "container/auth.h"
#include "container/debug_dump.h"
#include "container/docker_api.h"
#include "container/docker_log.h"
#include "container/handler_base.h"
#include "container/image_ref.h"
#include "container/records.h"
#include "container/selection.h"
#include "container/sockets.h"
#include "utils/logutil.h"

namespace qv::container {

using nlohmann::json;

namespace {

// Parses with exceptions turned off, so a malformed answer comes back as an Error that callers
// pass on like a failed request.
Result<json> ParseJSON(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return {json(), Error::New("invalid JSON in the daemon's answer")};
  return {std::move(j), {}};
}

}  // namespace

std::pair<std::string, std::string> SplitReference(const std::string& ref) {
  std::string name = ref;
  std::string digest;
  // The digest is cut off before the tag is looked for, since the colon inside "sha256:..." would
  // otherwise be the last one in the name.
  if (auto at = ref.find('@'); at != std::string::npos) {
    name = ref.substr(0, at);
    digest = ref.substr(at + 1);
  }
  // A tag follows the last colon after the last slash (a colon before it
  // belongs to the registry's port).
  std::string tag = "latest";
  auto slash = name.rfind('/');
  auto colon = name.rfind(':');
  // In "localhost:5000/app" the colon at 9 lies before the slash at 14, so the name stays whole
  // and the tag is "latest". In "localhost:5000/app:1.2" the last colon follows the slash, which
  // gives "localhost:5000/app" and "1.2".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    tag = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  // A pinned digest is what is pulled, whatever tag is named with it.
  return {name, digest.empty() ? tag : digest};
}

namespace {

// Formats a list for error texts: "a" and "b" give "[a b]".
std::string GoList(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }

// Carries out the runtime operations as HTTP requests over one client. connect() has to succeed
// before any other operation is used, because it sets the API version the client speaks;
// NewDockerInstallerAt keeps that order.
class DockerInstaller final : public RuntimeOps {
 public:
  DockerInstaller(std::string socket, Writer* pullProgress, std::string apiVersion,
                  std::chrono::milliseconds callTimeout)
      : cli_(std::move(socket), callTimeout),
        callTimeout_(callTimeout),
        progress_(pullProgress),
        apiVersion_(std::move(apiVersion)) {}

  Error connect();

  Type GetType() const override { return TypeDocker; }
  std::string TypeName() const override { return "*container.dockerInstaller"; }
  Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string& containerID) override;
  Result<std::vector<ImageInfo>> ListImages() override;
  Result<std::string> PullImage(const std::string& image, const std::string& user,
                                const std::string& password) override;
  Error RunOnce(Writer& out, const SimpleContainerConfig* config) override;
  Error deleteExistingContainer(const std::string& name, bool force) override;
  Error deleteExistingImage(const std::string& image) override;
  Result<std::string> extractDockerRegistryAndRepository(const std::string& image) override;
  Result<std::string> getImageDigest(const std::string& image) override;
  Result<std::string> getRemoteImageDigest(const std::string& image, const std::string& user,
                                           const std::string& password) override;

  // The two helpers below are not part of the RuntimeOps interface: one serves the forced
  // container removal, the other the registry lookup for a bare image ID.
  Error disconnectContainer(const std::string& container, const std::string& driver, bool force);
  Result<std::vector<std::string>> extractImageRepoDigests(const std::string& image);

 private:
  Result<json> InspectContainer(const std::string& id);

  DockerClient cli_;
  // Kept beside the client's own copy because connect() needs it to cap the ping's timeout.
  std::chrono::milliseconds callTimeout_;
  // Not owned and may be null, in which case a pull writes its lines to standard output. A writer
  // given here must outlive the handler.
  Writer* progress_;
  std::string apiVersion_;  // DOCKER_API_VERSION; empty: negotiated
};

// Checks the socket, pings the daemon and picks the API version from the ping's answer. An error
// from the check or the ping leaves the version unset.
Error DockerInstaller::connect() {
  if (Error err = CheckIsSocket(cli_.SocketPath())) return err;
  const std::string& version = apiVersion_;
  log::Debugf("Connecting to Docker via {}", "unix://" + cli_.SocketPath());

  // The ping gets the shorter of its own limit and the call timeout, so a caller that asks for
  // short calls is not held up here.
  ApiResponse ping = cli_.Do("GET", "/_ping", "", {}, false, std::min(kDockerPingTimeout, callTimeout_));
  if (ping.err) return Error::Wrap("Error pinging docker-server", ping.err);
  std::string daemonVersion = ping.headers.count("api-version") ? ping.headers["api-version"] : "";
  log::Debugf("DOCKER-PING: types.Ping{{APIVersion:{}, OSType:{}, Experimental:{}, BuilderVersion:{}}}",
              Quote(daemonVersion), Quote(ping.headers["ostype"]),
              ping.headers["docker-experimental"] == "true" ? "true" : "false", Quote(ping.headers["builder-version"]));

  // The client speaks at most 1.32 unless told otherwise; an older daemon's
  // version wins.
  std::string use = version.empty() ? "1.32" : version;
  // A daemon that reports no version counts as 1.24. That is below 1.32, so the next line then
  // selects 1.24.
  if (daemonVersion.empty()) daemonVersion = "1.24";
  // With no version configured, a daemon at 1.41 is spoken to in 1.32 and one at 1.30 in 1.30. The
  // parts are compared as versions, not as plain text.
  if (VersionLess(daemonVersion, "1.32")) use = daemonVersion;
  cli_.SetVersion(use);
  log::Infof("Negotiated Docker API version: {}", use);
  return {};
}

// Fetches one container's inspect record. Errors are returned without context, since ExtractConfig
// words them differently for the container itself and for the one whose network it shares.
Result<json> DockerInstaller::InspectContainer(const std::string& id) {
  ApiResponse r = cli_.Do("GET", "/containers/" + UrlEscape(id) + "/json");
  if (r.err) return {json(), r.err};
  auto j = ParseJSON(r.body);
  if (j.err) return j;
  // The level is tested here because the masked dump parses and copies the whole record before the
  // logger would see it.
  if (log::IsLevelEnabled(log::Level::Debug)) log::Debug("CONFIG:" + MaskedDump(r.body));
  return j;
}

// Builds a configuration from the container's inspect record. Failure to inspect the container
// itself is fatal; an unreadable CPU set or network surrogate is logged and the rest of the
// configuration is still returned.
Result<std::unique_ptr<SimpleContainerConfig>> DockerInstaller::ExtractConfig(const std::string& containerID) {
  auto insp = InspectContainer(containerID);
  if (insp.err) return {nullptr, Error::Wrap(fmt::format("Error inspecting container '{}'", containerID), insp.err)};
  const json& c = insp.value;
  const json& cfg = jget(c, "Config");
  const json& host = jget(c, "HostConfig");

  auto conf = std::make_unique<SimpleContainerConfig>();
  conf->Args = jstrs(c, "Args");
  // Takes the whole record, not just its mounts, because the hosts and resolv.conf paths are
  // top-level fields beside them.
  conf->Binds = formatMounts(c);
  conf->Env = jstrs(cfg, "Env");
  conf->Labels = jmap(cfg, "Labels");
  conf->Image = jstr(cfg, "Image");

  conf->Limits.Memory = jint(host, "Memory");
  conf->Limits.MemorySwap = jint(host, "MemorySwap");
  if (std::string cpuset = jstr(host, "CpusetCpus"); !cpuset.empty()) {
    auto f = ParseFloat32(cpuset);
    if (f.err) {
      log::WithError(f.err).Warnf("could not parse HostConfig.CpusetCpus='{}' (float32)", cpuset);
    } else {
      conf->Limits.Cpus = f.value;
    }
  }
  // Without a positive CPU value so far, the limit comes from quota over period: 150000 / 100000
  // gives 1.5 CPUs. The test on the period also keeps the division from dividing by zero.
  if (!(conf->Limits.Cpus > 0) && jint(host, "CpuPeriod") > 0) {
    conf->Limits.Cpus = static_cast<float>(jint(host, "CpuQuota")) / static_cast<float>(jint(host, "CpuPeriod"));
  }
  conf->Limits.CPUShares = jint(host, "CpuShares");

  const std::string mode = jstr(host, "NetworkMode");
  if (mode == "host") {
    conf->IsHostNetworkMode = true;
  } else if (HasPrefix(mode, "container:")) {
    // "container:" is 10 characters long, so "container:abc" leaves "abc". The container shares
    // that one's network, so whether it runs on the host's network must be read from the other
    // record. One step is followed: a surrogate that itself names a container counts as not being
    // on the host network.
    const std::string other = mode.substr(10);
    log::Infof("Detected NetworkMode {} -> polling {} for network settings", mode,
               other.size() > 13 ? other.substr(0, 12) : other);
    auto sur = InspectContainer(other);
    if (sur.err) {
      log::WithError(sur.err).Warnf(
          "Could not query surrogate container {} for network settings (setting behavior to non-host network)", other);
      conf->IsHostNetworkMode = false;
    } else {
      conf->IsHostNetworkMode = jstr(jget(sur.value, "HostConfig"), "NetworkMode") == "host";
    }
  }
  return {std::move(conf), {}};
}

// Turns the daemon's image list into one row per image, however many names the image has: the
// first repository digest and the first tag are used.
Result<std::vector<ImageInfo>> DockerInstaller::ListImages() {
  ApiResponse r = cli_.Do("GET", "/images/json");
  if (r.err) return {{}, r.err};
  auto j = ParseJSON(r.body);
  if (j.err) return {{}, j.err};
  utils::TraceDumpObjectJS(j.value, "docker.ImageList");
  std::vector<ImageInfo> out;
  // An answer that is valid JSON but no array yields an empty list and no error.
  if (!j.value.is_array()) return {out, {}};
  for (const auto& img : j.value) {
    ImageInfo info;
    info.ID = jstr(img, "Id");
    info.Size = jint(img, "Size");
    auto digests = jstrs(img, "RepoDigests");
    if (!digests.empty()) {
      const std::string& d = digests[0];
      // "localhost:5000/app@sha256:ab" splits into the repository "localhost:5000/app" and the
      // digest "sha256:ab". An entry without "@", or starting with it, is kept whole as the digest
      // and leaves the repository empty.
      auto at = d.rfind('@');
      if (at != std::string::npos && at > 0) {
        info.Repo = d.substr(0, at);
        info.Digest = d.substr(at + 1);
      } else {
        info.Digest = d;
      }
    }
    auto tags = jstrs(img, "RepoTags");
    if (!tags.empty()) {
      const std::string& t = tags[0];
      auto colon = t.rfind(':');
      if (colon != std::string::npos && colon > 0) {
        info.Tag = t.substr(colon + 1);
        // The repository from the digest takes precedence; the tag's name fills in for images that
        // have no usable digest entry.
        if (info.Repo.empty()) info.Repo = t.substr(0, colon);
      }
    }
    out.push_back(std::move(info));
  }
  return {out, {}};
}

// Asks the daemon to pull, reads its message stream to the end and then looks the image up locally
// for its digest. A pull therefore succeeds only when that lookup does too.
Result<std::string> DockerInstaller::PullImage(const std::string& image, const std::string& user,
                                               const std::string& password) {
  auto auth = userPasswd2Auth(user, password);
  if (auth.err) return {"", Error::Wrap("Could not generate authN", auth.err)};
  auto [repo, tag] = SplitReference(image);
  Headers h;
  // No header is sent when there are no credentials to encode.
  if (!auth.value.empty()) h.emplace_back("X-Registry-Auth", auth.value);
  // A pull moves a whole image: as long as that takes.
  auto stream =
      cli_.Stream("POST", "/images/create?fromImage=" + UrlEscape(repo) + "&tag=" + UrlEscape(tag), "", h, kUnbounded);
  if (stream->OpenError()) return {"", stream->OpenError()};

  // The daemon's messages become readable progress lines (standard output
  // unless the handler was given a writer); an error reported in them fails
  // the pull even though the answer itself was a success.
  log::RelayWriter stdoutW("pull", 1);
  PullProgressLines lines(progress_ ? *progress_ : stdoutW);
  // The scanner keeps a pointer to the line writer, so the writer is declared first and destroyed
  // last.
  PullProgressScanner scan(&lines);
  char buf[512];
  for (;;) {
    ReadResult r = stream->Read(buf, sizeof buf);
    // The bytes are handled before the error, so data that arrives together with the end of the
    // stream is not lost. A chunk holds at most 512 bytes and may end in the middle of a message;
    // the scanner therefore has to carry its state from one feed to the next.
    if (r.n > 0) {
      std::string_view chunk(buf, r.n);
      scan.feed(chunk);
      if (lines.err()) return {"", lines.err()};
    }
    if (r.err == ErrEOF()) break;
    if (r.err) return {"", r.err};
  }
  Error scanErr = scan.finish();
  // Counted before the scan's error is returned, so bytes fetched by a pull that the daemon
  // reports as failed are included. A read or write error inside the loop returns earlier and
  // counts nothing.
  metrics_->ImageBytesFetched(scan.FetchedBytes());
  if (scanErr) return {"", scanErr};
  if (lines.err()) return {"", lines.err()};
  return getImageDigest(image);
}

// Runs a container to its end: removes an old one of the same name, creates, starts, relays the
// log, then waits for the exit code. Each step needs the one before it, and the ID from the create
// answer addresses all the later requests. The container is left in place afterwards.
Error DockerInstaller::RunOnce(Writer& out, const SimpleContainerConfig* config) {
  if (!config) return Error::New("Must provide valid config");
  const SimpleContainerConfig& c = *config;

  json conf = json::object();
  conf["Image"] = c.Image;
  // Empty fields are left out of the request, so the image's own entrypoint, command and
  // environment stay in effect.
  if (!c.Entrypoint.empty()) conf["Entrypoint"] = c.Entrypoint;
  if (!c.Args.empty()) conf["Cmd"] = c.Args;
  if (!c.Env.empty()) conf["Env"] = c.Env;
  conf["AttachStdout"] = true;
  conf["AttachStderr"] = true;
  json hostConf = json::object();
  if (!c.Binds.empty()) hostConf["Binds"] = c.Binds;
  hostConf["Privileged"] = true;

  log::Infof("Removing old container {} (if any)", c.Name);
  // The result is logged and not returned, because on a first run there is no old container to
  // remove.
  log::WithError(deleteExistingContainer(c.Name, true)).Debug("Old container removed");

  log::Infof("Creating container from image {}", c.Image);
  if (log::IsLevelEnabled(log::Level::Debug)) {
    log::Debug("> CONF: " + MaskedDump(conf.dump()) + "  /  HOST: " + MaskedDump(hostConf.dump()));
  }
  // The host part is nested into a copy of the configuration only now, which lets the debug line
  // above show the two separately.
  json create = conf;
  create["HostConfig"] = hostConf;
  std::string path = "/containers/create";
  if (!c.Name.empty()) path += "?name=" + UrlEscape(c.Name);
  ApiResponse cr = cli_.Do("POST", path, create.dump());
  if (cr.err) return Error::Wrap(fmt::format("Could not create container {}", c.Image), cr.err);
  auto created = ParseJSON(cr.body);
  if (created.err) return Error::Wrap(fmt::format("Could not create container {}", c.Image), created.err);
  const std::string id = jstr(created.value, "Id");

  log::Infof("Starting container {} [{}]", id, c.Image);
  ApiResponse sr = cli_.Do("POST", "/containers/" + UrlEscape(id) + "/start");
  if (sr.err) return Error::Wrap(fmt::format("Could not start container {} [{}]", id, c.Image), sr.err);

  log::Infof("Logs for container {} [{}]", id, c.Image);
  // This limit covers the log relay alone. When it runs out after 300 seconds the container keeps
  // running and the wait below still collects its result.
  const auto limit = std::chrono::seconds(300);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto logs = cli_.Stream("GET", "/containers/" + UrlEscape(id) + "/logs?stdout=1&stderr=1&timestamps=1&follow=1", "",
                          {}, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  // Trouble with the log is reported but never ends the run: the outcome depends on the exit code,
  // not on whether the output could be shown.
  if (logs->OpenError()) {
    log::WithError(logs->OpenError())
        .Errorf("Could not get logs for container {} [{}]: {}", id, c.Image, logs->OpenError());
  } else if (Error err = dockerLogReader(*logs, out)) {
    if (logs->TimedOut() || std::chrono::steady_clock::now() >= deadline) {
      log::Warnf(
          "TIMEOUT proxying install logs.  Quvenor installation will continue; check logs manually via `docker logs "
          "-f {}`",
          c.Name);
    } else {
      log::WithError(err).Warnf("Could not get complete {} log", c.Name);
    }
  }
  // Closes the log stream before the wait, which may last much longer.
  logs.reset();

  log::Infof("Waiting for container {} [{}]", id, c.Image);
  // The installer runs as long as its work takes.
  ApiResponse wr =
      cli_.Do("POST", "/containers/" + UrlEscape(id) + "/wait?condition=not-running", "", {}, true, kUnbounded);
  Error werr = wr.err;
  json waited;
  if (!werr) {
    auto w = ParseJSON(wr.body);
    werr = w.err;
    waited = std::move(w.value);
  }
  if (werr) return Error::Wrap(fmt::format("Error while running container {} [{}]", id, c.Image), werr);
  // An exit status of 3 becomes an error that carries 3 as its code beside the message, so a
  // caller can tell a failed installer from a failed request.
  if (int64_t code = jint(waited, "StatusCode"); code != 0) {
    return Error::FromExitStatus(fmt::format("Expected status code '0', got {}", code), static_cast<int>(code));
  }
  return {};
}

// Returns the outcome of the removal request. With force, the container is also detached from
// bridge networks, and an error from that is merely logged.
Error DockerInstaller::deleteExistingContainer(const std::string& name, bool force) {
  ApiResponse r = cli_.Do("DELETE", "/containers/" + UrlEscape(name) + "?v=1&link=0&force=" + (force ? "1" : "0"));
  if (force) {
    // Best effort: a container without that network is the common case.
    if (Error err = disconnectContainer(name, "bridge", force)) log::WithError(err).Debugf("> disconnect {}", name);
  }
  return r.err;
}

Error DockerInstaller::disconnectContainer(const std::string& container, const std::string& driver, bool force) {
  // For the bridge driver this yields {"driver":{"bridge":true}}, the map form in which the Engine
  // API takes its filters; it has to be URL-escaped to fit in the query.
  json filters = {{"driver", {{driver, true}}}};
  ApiResponse r = cli_.Do("GET", "/networks?filters=" + UrlEscape(filters.dump()));
  json nets = json::array();
  if (!r.err) {
    auto j = ParseJSON(r.body);
    if (j.err) r.err = j.err;
    if (j.value.is_array()) nets = std::move(j.value);
  }
  log::WithError(r.err).Debugf("disconnectContainer() found {} networks", nets.size());
  if (r.err) return r.err;

  Error result;
  for (const auto& n : nets) {
    const std::string id = jstr(n, "Id");
    json body = {{"Container", container}, {"Force", force}};
    ApiResponse d = cli_.Do("POST", "/networks/" + UrlEscape(id) + "/disconnect", body.dump());
    log::WithError(d.err).Debugf("> NetworkDisconnect({}, {}, {})", id, container, force);
    // Gone already (the container, its endpoint or the network): nothing to undo.
    if (d.err && !IsHTTPStatus(d.err, 404)) {
      log::WithError(d.err).Warnf("Could not disconnect {} from {} net", container, jstr(n, "Name"));
      // The loop goes on after a failure so that the remaining networks are still tried; if
      // several fail, the last error is the one returned.
      result = d.err;
    }
  }
  return result;
}

// Without force the daemon refuses to remove an image that a container still uses, and that
// refusal reaches the caller as the error. Pruning stays on, so untagged parent images go too.
Error DockerInstaller::deleteExistingImage(const std::string& image) {
  return cli_.Do("DELETE", "/images/" + UrlEscape(image, true) + "?force=0&noprune=0").err;
}

// Reads the digest from the first repository digest of the local image. An image without any, such
// as one built locally, is identified by its ID instead.
Result<std::string> DockerInstaller::getImageDigest(const std::string& image) {
  ApiResponse r = cli_.Do("GET", "/images/" + UrlEscape(image, true) + "/json");
  if (r.err) return {"", r.err};
  auto j = ParseJSON(r.body);
  if (j.err) return {"", j.err};
  utils::DebugDumpObjectJS(j.value, "docker.getImageDigest() -- ImageInspectWithRaw");
  auto digests = jstrs(j.value, "RepoDigests");
  if (!digests.empty()) {
    auto at = digests[0].find('@');
    if (at == std::string::npos) return {"", Error::Format("Could not find digest for image {}", image)};
    std::string dig = digests[0].substr(at + 1);
    // A "sha256:" digest has 7 characters of prefix and 64 hex digits, 71 in all; anything of
    // another length is rejected as an error.
    if (dig.size() == 71) return {dig, {}};
    return {"", Error::Format("Invalid digest length for image {}", image)};
  }
  if (std::string id = jstr(j.value, "Id"); !id.empty()) {
    log::Warnf("Image Digests empty for {} -- failing back to image ID {}", image, id);
    // The "ID/" prefix marks the value as an image ID, so it cannot be mistaken for, or compare
    // equal to, a repository digest.
    return {"ID/" + id, {}};
  }
  return {"", Error::Format("Could not find RepoDigests for image {}", image)};
}

// Has the daemon ask the registry for the digest, without pulling the image. The credentials
// travel in the same header as for a pull.
Result<std::string> DockerInstaller::getRemoteImageDigest(const std::string& image, const std::string& user,
                                                          const std::string& password) {
  auto auth = userPasswd2Auth(user, password);
  if (auth.err) return {"", Error::Wrap("Could not generate authN", auth.err)};
  Headers h;
  if (!auth.value.empty()) h.emplace_back("X-Registry-Auth", auth.value);
  ApiResponse r = cli_.Do("GET", "/distribution/" + UrlEscape(image, true) + "/json", "", h);
  if (r.err) return {"", r.err};
  auto j = ParseJSON(r.body);
  if (j.err) return {"", j.err};
  return {jstr(jget(j.value, "Descriptor"), "digest"), {}};
}

Result<std::vector<std::string>> DockerInstaller::extractImageRepoDigests(const std::string& image) {
  ApiResponse r = cli_.Do("GET", "/images/" + UrlEscape(image, true) + "/json");
  if (r.err) return {{}, r.err};
  auto j = ParseJSON(r.body);
  if (j.err) return {{}, j.err};
  return {jstrs(j.value, "RepoDigests"), {}};
}

// Takes the registry and repository straight from the image name where it has them. Otherwise the
// digest is looked up at the daemon, and the first repository digest it lists is parsed in the
// same way.
Result<std::string> DockerInstaller::extractDockerRegistryAndRepository(const std::string& image) {
  ImageRefMatch m = MatchImageRef(image);
  if (!m.matched) return {"", Error::Format("Got unparseable image URN {}", image)};
  if (!m.registryRepo.empty()) {
    log::Infof("Parsed Registry/Repo {} from own image URN {}", m.registryRepo, image);
    return {m.registryRepo, {}};
  }
  // A bare image ID: ask the daemon where the image came from.
  std::string dig = !m.digest.empty() ? m.digest : m.bareDigest;
  if (dig.empty()) return {"", Error::Format("No digest found in imageURL {}", image)};
  // The matched digest carries no algorithm prefix, so it is put back to form an ID that the
  // daemon can look up.
  auto digests = extractImageRepoDigests("sha256:" + dig);
  if (digests.err)
    return {"", Error::Wrap(fmt::format("Failed to extract image repo digest for {}", image), digests.err)};
  if (digests.value.empty()) return {"", Error::Format("Got empty digest ID for {}", image)};
  ImageRefMatch m2 = MatchImageRef(digests.value[0]);
  if (m2.matched && !m2.registryRepo.empty()) {
    log::Infof("Parsed Registry/Repo {} from inspected image ID {}", m2.registryRepo, image);
    return {m2.registryRepo, {}};
  }
  return {"", Error::Format("Unparseable digest {}", GoList(digests.value))};
}

}  // namespace

std::vector<std::string> formatMounts(const json& inspected) {
  std::vector<std::string> binds;
  std::map<std::string, std::string> seen;  // destination -> its bind
  const json& mounts = jget(inspected, "Mounts");
  if (mounts.is_array()) {
    for (const auto& m : mounts) {
      const std::string type = jstr(m, "Type");
      // A mount without a type is treated as a bind; volumes, tmpfs and other kinds are skipped.
      if (!type.empty() && type != "bind") {
        log::Debugf("Skipping non-bind mount {}", MaskedDump(m.dump()));
        continue;
      }
      const std::string dst = jstr(m, "Destination");
      std::string bind = jstr(m, "Source") + ":" + dst;
      const std::string prop = std::string(TrimSpace(jstr(m, "Propagation")));
      bool wroteProp = false;
      // Private propagation is left unsaid. A read-only mount from /data to /x gives
      // "/data:/x:ro"; with "rshared" it gives "/data:/x:rshared,ro", because the options share
      // one field and are joined by a comma.
      if (!prop.empty() && prop != "private" && prop != "rprivate") {
        bind += ":" + prop;
        wroteProp = true;
      }
      if (!jbool(m, "RW")) bind += wroteProp ? ",ro" : ":ro";
      if (auto it = seen.find(dst); it != seen.end()) {
        if (it->second == bind) {
          log::Warnf("Duplicate mount-entry for '{}'", bind);
        } else {
          log::Warnf("Overriding mount-entry for '{}' - from {} to {}", dst, it->second, bind);
        }
      }
      seen[dst] = bind;
      binds.push_back(bind);
    }
  }
  const std::pair<std::string, std::string> files[] = {{"/etc/hosts", "HostsPath"},
                                                       {"/etc/resolv.conf", "ResolvConfPath"}};
  for (const auto& [dst, label] : files) {
    const std::string path = jstr(inspected, label.c_str());
    if (path.empty()) continue;
    if (auto it = seen.find(dst); it != seen.end()) {
      // A mount already on this destination takes the place of the daemon's own file. The warning
      // is for a different source; a prefix is compared because options such as ":ro" may follow
      // the destination.
      if (!HasPrefix(it->second, path + ":" + dst)) {
        log::Warnf("Mount rule '{}' overrides {}='{}'", it->second, label, path);
      }
      continue;
    }
    binds.push_back(path + ":" + dst + ":ro");
  }
  return binds;
}

Result<std::unique_ptr<Base>> NewDockerInstallerAt(const std::string& socketPath, Writer* pullProgress,
                                                   const std::string& apiVersion,
                                                   std::chrono::milliseconds callTimeout) {
  // Connects before wrapping, so a caller receives either a handler with its API version set or
  // the error, never an unconnected one.
  auto rt = std::make_unique<DockerInstaller>(socketPath, pullProgress, apiVersion, callTimeout);
  if (Error err = rt->connect()) return {nullptr, err};
  return {std::make_unique<Base>(std::move(rt)), {}};
}

Result<std::unique_ptr<Base>> newDockerInstaller(const HandlerOptions& options) {
  // The environment in the options must be set, as it is read without a check. An empty
  // DOCKER_API_VERSION leaves the choice to the negotiation in connect().
  return NewDockerInstallerAt(LocateHostRunPath(kDockerSocket, options.hostRunDir), options.pullProgress,
                              options.env->Get("DOCKER_API_VERSION"), options.runtimeCallTimeout);
}

}  // namespace qv::container
