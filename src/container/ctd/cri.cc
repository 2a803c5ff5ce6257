// The CRI handler: the monitor's own container and pod, one-shot installer
// containers inside that pod, images, and removals over the Kubernetes
// Container Runtime Interface (v1, or v1alpha2 on older runtimes).
#include "container/ctd/cri.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/gofmt.h"
#include "common/io.h"
#include "common/log.h"
#include "common/url.h"
#include "container/debug_dump.h"
#include "container/handler_base.h"
#include "container/image_ref.h"
#include "container/selection.h"
#include "container/sockets.h"
#include "cri/v1/api.grpc.pb.h"
#include "cri/v1alpha2/api.grpc.pb.h"

namespace qv::container {

namespace cri {

// Writes each mount as host:container[:options], the form bindsToMounts reads back. A
// bidirectional, read-only mount of /a at /b gives "/a:/b:shared,ro"; a plain one gives "/a:/b"
// with no trailing colon. Bidirectional is the one propagation mode that is written, so a mount
// with another mode reads back as private.
std::vector<std::string> mountsToBinds(const std::vector<CriMount>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) {
    std::vector<std::string> opts;
    if (m.propagation == kPropagationBidirectional) opts.push_back("shared");
    if (m.readonly) opts.push_back("ro");
    std::string b = m.hostPath + ":" + m.containerPath;
    if (!opts.empty()) b += ":" + Join(opts, ",");
    out.push_back(b);
  }
  return out;
}

// The reverse of mountsToBinds: "/a:/b:ro,shared" becomes a read-only, bidirectional mount. An
// entry without two or three fields is logged and skipped, so the result can be shorter than the
// input, and unknown options are passed over silently.
std::vector<CriMount> bindsToMounts(const std::vector<std::string>& binds) {
  std::vector<CriMount> out;
  for (const auto& b : binds) {
    auto f = Split(b, ":");
    if (f.size() != 2 && f.size() != 3) {
      log::Errorf("Invalid mount {} (ignored)", Quote(b));
      continue;
    }
    // Starts out read-write and private; the options below can only switch the two settings on, so
    // their order and repetition do not matter.
    CriMount m{f[0], f[1], false, kPropagationPrivate};
    if (f.size() == 3) {
      for (const auto& o : Split(f[2], ",")) {
        if (o == "ro") m.readonly = true;
        if (o == "shared") m.propagation = kPropagationBidirectional;
      }
    }
    out.push_back(m);
  }
  return out;
}

// Cuts at the first separator, so with "=" the entry "A=b=c" gives key "A" and value "b=c", and
// "A=" gives an empty value. An entry without the separator is logged and left out.
std::vector<KeyValue> criStringList2KeyValue(const std::vector<std::string>& list, const std::string& sep) {
  std::vector<KeyValue> out;
  for (const auto& e : list) {
    auto p = e.find(sep);
    if (p == std::string::npos) {
      log::Errorf("Skipping invalid env entry {}", Quote(e));
      continue;
    }
    out.push_back({e.substr(0, p), e.substr(p + sep.size())});
  }
  return out;
}

// Fills an ImageInfo from the first tag and the first digest only; further names of the same image
// are not looked at. Missing parts stay empty.
ImageInfo ListedImage(const std::string& id, const std::vector<std::string>& tags,
                      const std::vector<std::string>& digests, uint64_t size) {
  ImageInfo i;
  i.ID = id;
  i.Size = static_cast<int64_t>(size);
  if (!tags.empty()) {
    const std::string& t = tags[0];
    // The last colon separates the tag, so a registry port stays in the repository:
    // "reg:5000/app:1.2" gives "reg:5000/app" and "1.2". With no colon, or one in first place,
    // both fields stay empty.
    if (auto c = t.rfind(':'); c != std::string::npos && c > 0) {
      i.Repo = t.substr(0, c);
      i.Tag = t.substr(c + 1);
    }
  }
  if (!digests.empty()) {
    const std::string& d = digests[0];
    // "app@sha256:ab" gives the digest "sha256:ab", and "app" serves as the repository only when
    // the tag supplied none. Without a usable '@' the whole string counts as the digest.
    if (auto at = d.rfind('@'); at != std::string::npos && at > 0) {
      i.Digest = d.substr(at + 1);
      if (i.Repo.empty() || i.Repo == "<none>") i.Repo = d.substr(0, at);
    } else {
      i.Digest = d;
    }
  }
  for (auto* s : {&i.Repo, &i.Tag, &i.Digest}) {
    if (*s == "<none>") s->clear();
  }
  return i;
}

// Cuts a reference down to its digest: "app@sha256:ab" becomes "sha256:ab". A string that already
// starts with "sha256:", or does not contain it, comes back unchanged.
std::string FromSha256(const std::string& s) {
  auto p = s.find("sha256:");
  return (p != std::string::npos && p > 0) ? s.substr(p) : s;
}

}  // namespace cri

namespace {

std::string ToJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  // Keeps names such as pod_sandbox_id as the .proto files spell them; the printer would otherwise
  // turn them into lowerCamelCase.
  o.preserve_proto_field_names = true;
  // Only debug dumps use it: a message that cannot be printed says so
  // instead of showing nothing.
  auto status = google::protobuf::util::MessageToJsonString(m, &out, o);
  if (!status.ok()) return fmt::format("<{}: {}>", m.GetTypeName(), status.ToString());
  return out;
}

// The table is indexed by the numeric status code, so its order must follow grpc::StatusCode, from
// OK at 0 to UNAUTHENTICATED at 16.
const char* CodeName(grpc::StatusCode c) {
  static const char* const names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The unsigned cast turns a negative code into a huge index, so the one comparison below covers
  // both ends of the range.
  auto i = static_cast<size_t>(c);
  return i < std::size(names) ? names[i] : "Unknown";
}

// The runtime's error as gRPC clients print it.
Error GrpcErr(const grpc::Status& st) {
  // Success becomes an empty Error, which tests false; that is what lets callers write "if (Error
  // e = GrpcErr(...))" around a call.
  if (st.ok()) return {};
  return Error::Format("rpc error: code = {} desc = {}", CodeName(st.error_code()), st.error_message());
}

// The pauses between the status polls of a running installer: the first,
// doubling up to the most. CRI has no call that waits for a container's end,
// so it is polled: soon for a quick installer, then at most every 1.5 s.
constexpr std::chrono::milliseconds kFirstStatusPoll{50};
constexpr std::chrono::milliseconds kStatusPollMax{1500};
// Used for image pulls in place of the handler's ordinary call time-out.
constexpr auto kPullTimeout = std::chrono::minutes(30);

// Checks the level before calling ToJSON, so large replies are not serialised when the dump would
// not be shown.
template <typename M>
void DumpMsg(log::Level level, const std::string& header, const M& m) {
  if (log::IsLevelEnabled(level)) DumpJS(level, header, ToJSON(m));
}

// Splits a NUL-separated file such as /proc/self/cmdline. Empty entries are kept, since an empty
// argument is a real one: "a\0\0b\0" gives "a", "" and "b".
std::vector<std::string> ReadNulList(const char* path) {
  // A missing or unreadable file lists nothing.
  std::string all = ReadWhole(path).value;
  std::vector<std::string> out;
  size_t s = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(s, i - s));
      s = i + 1;
    }
  }
  // A last entry without its closing NUL still counts; after a closing NUL, s equals the size and
  // no extra empty entry is added.
  if (s < all.size()) out.push_back(all.substr(s));
  return out;
}

// Works on the text alone: "/a/b.log" gives "/a", "/a" gives "/", and a name without a slash gives
// ".".
std::string DirOf(const std::string& p) {
  auto s = p.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return p.substr(0, s);
}

// The CRI handler's operations that neither the API version nor the
// connection change.
class CriInstaller : public RuntimeOps {
 public:
  Type GetType() const override { return TypeCri; }
  std::string TypeName() const override { return "*container.criInstaller"; }
  Result<std::string> extractDockerRegistryAndRepository(const std::string& image) override {
    ImageRefMatch m = MatchImageRef(image);
    if (!m.matched) return {"", Error::Format("Got unparseable image URN {}", image)};
    // The reference parsed but names no repository, which is an error either way; the digest
    // fields decide only which message the caller sees.
    if (m.registryRepo.empty()) {
      if (m.digest.empty() && m.bareDigest.empty()) return {"", Error::Format("No digest found in imageURL {}", image)};
      return {"", Error::Format("Could not extract registry/repository from {}", image)};
    }
    log::Infof("Parsed Registry/Repo {} from own image URN {}", m.registryRepo, image);
    return {m.registryRepo, {}};
  }
  // Neither derived class overrides this, so with CRI the caller must be ready for the
  // not-implemented error, connected or not.
  Result<std::string> getRemoteImageDigest(const std::string&, const std::string&, const std::string&) override {
    return {"", ErrNotImplemented()};
  }
};

// A CRI handler that no socket was given to: every runtime call fails.
class CriUnconnected final : public CriInstaller {
 public:
  Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string&) override {
    return {nullptr, NotConnected()};
  }
  Result<std::vector<ImageInfo>> ListImages() override { return {{}, NotConnected()}; }
  Result<std::string> PullImage(const std::string&, const std::string&, const std::string&) override {
    return {"", NotConnected()};
  }
  Error RunOnce(Writer&, const SimpleContainerConfig*) override { return NotConnected(); }
  Error deleteExistingContainer(const std::string&, bool) override { return NotConnected(); }
  Error deleteExistingImage(const std::string&) override { return NotConnected(); }
  Result<std::string> getImageDigest(const std::string&) override { return {"", NotConnected()}; }

 private:
  static Error NotConnected() { return Error::New("CRI runtime not connected"); }
};

// The runtime operations on a connection, one instance per generated API
// package, the same behaviour either way.
template <typename API>
class CriOps final : public CriInstaller {
 public:
  using RS = typename API::RuntimeService;
  using IS = typename API::ImageService;

  // CRI splits its calls into a runtime and an image service, so there is one stub for each. The
  // call time-out applies to every call made through bound(); PullImage sets its own deadline.
  CriOps(std::shared_ptr<grpc::Channel> rt, std::shared_ptr<grpc::Channel> im, std::chrono::milliseconds callTimeout)
      : cli_(RS::NewStub(rt)), img_(IS::NewStub(im)), callTimeout_(callTimeout) {}

  // criConnect calls this before it hands out a handler, so an unanswered or refused Status call
  // fails the connection. The reply itself is only dumped at debug level.
  Error status() {
    typename API::StatusRequest req;
    typename API::StatusResponse resp;
    req.set_verbose(true);
    grpc::ClientContext ctx;
    bound(ctx);
    if (Error e = GrpcErr(cli_->Status(&ctx, req, &resp))) return e;
    DumpMsg(log::Level::Debug, "CRI-Status response:", resp);
    return {};
  }

  // Has three outcomes: an error, a copy of the status, or a null pointer with no error when the
  // reply holds no status. Callers must therefore test the error and the pointer. The until
  // argument lets a surrounding wait shorten this call.
  Result<std::unique_ptr<typename API::ContainerStatus>> criGetContainerState(
      const std::string& id,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    if (id.empty()) return {nullptr, ErrNoContainerID()};
    typename API::ContainerStatusRequest req;
    typename API::ContainerStatusResponse resp;
    req.set_container_id(id);
    req.set_verbose(true);
    grpc::ClientContext ctx;
    bound(ctx, until);
    Error e = GrpcErr(cli_->ContainerStatus(&ctx, req, &resp));
    if (e || !resp.has_status()) return {nullptr, e};
    return {std::make_unique<typename API::ContainerStatus>(resp.status()), {}};
  }

  // Finds the pod sandbox through the pod UID label and then fetches its full status. Not finding
  // one is no error: an empty UID, an empty list or a reply without status gives a null pointer
  // and an empty Error.
  Result<std::unique_ptr<typename API::PodSandboxStatus>> criGetPodInfo(const std::string& uid) {
    if (uid.empty()) {
      log::Debug("criGetPodInfo() Got EMPTY UID");
      return {nullptr, {}};
    }
    typename API::ListPodSandboxRequest req;
    (*req.mutable_filter()->mutable_label_selector())["io.kubernetes.pod.uid"] = uid;
    typename API::ListPodSandboxResponse resp;
    grpc::ClientContext ctx;
    bound(ctx);
    if (Error e = GrpcErr(cli_->ListPodSandbox(&ctx, req, &resp))) return {nullptr, e};
    if (resp.items_size() == 0) {
      log::Debugf("No PODs matching map[io.kubernetes.pod.uid:{}]", uid);
      return {nullptr, {}};
    }
    // The filter holds just the pod's UID, so a pod with several sandboxes matches more than once.
    // The first in the runtime's order is used, and the others appear only in the debug log.
    if (resp.items_size() > 1) {
      log::Warnf("Found multiple/{} POD entries w/ {}={} (will take 1st)", resp.items_size(), "io.kubernetes.pod.uid",
                 uid);
      for (int i = 0; i < resp.items_size(); ++i) log::Debugf("> POD[{}]:  {}", i, ToJSON(resp.items(i)));
    }
    // A second call is needed because list entries carry no namespace options, which ExtractConfig
    // and RunOnce read from the sandbox status.
    typename API::PodSandboxStatusRequest sreq;
    typename API::PodSandboxStatusResponse sresp;
    sreq.set_pod_sandbox_id(resp.items(0).id());
    sreq.set_verbose(true);
    grpc::ClientContext sctx;
    bound(sctx);
    if (Error e = GrpcErr(cli_->PodSandboxStatus(&sctx, sreq, &sresp))) return {nullptr, e};
    DumpMsg(log::Level::Debug, "criGetPodInfo() -- PodSandboxStatus:", sresp);
    if (!sresp.has_status()) return {nullptr, {}};
    return {std::make_unique<typename API::PodSandboxStatus>(sresp.status()), {}};
  }

  // Besides returning the config, this stores pod_, havePodInfo_ and logPath_ for later calls.
  // RunOnce depends on them, so it must follow on the same object; PullImage merely adds the pod's
  // data to its request when it is there.
  Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string& id) override {
    if (id.empty()) return {nullptr, ErrNoContainerID()};
    auto st = criGetContainerState(id);
    if (st.err) return {nullptr, st.err};
    if (!st.value) return {nullptr, Error::New("Failed to retrieve container status")};
    const auto& s = *st.value;
    DumpMsg(log::Level::Debug, "ExtractConfig() -- ContainerState:", s);
    auto cfg = std::make_unique<SimpleContainerConfig>();
    if (s.has_metadata()) cfg->Name = s.metadata().name();
    // The arguments come from the running process and not from the runtime's reply, so the config
    // is consistent only when id names the container this process runs in.
    cfg->Args = ReadNulList("/proc/self/cmdline");
    std::vector<cri::CriMount> ms;
    for (const auto& m : s.mounts()) {
      ms.push_back({m.host_path(), m.container_path(), m.readonly(), static_cast<int>(m.propagation())});
    }
    cfg->Binds = cri::mountsToBinds(ms);
    for (const auto& e : env_->List()) cfg->Env.push_back(e);
    for (const auto& [k, v] : s.labels()) cfg->Labels[k] = v;
    cfg->Image = s.has_image() ? s.image().image() : "";
    // The name in the image spec is preferred; the resolved reference steps in when that is empty.
    if (cfg->Image.empty()) {
      cfg->Image = s.image_ref();
      if (HasPrefix(cfg->Image, "docker-pullable://")) cfg->Image = cfg->Image.substr(18);
    }
    // Without this label the UID stays empty, and criGetPodInfo then returns no pod and no error.
    std::string uid;
    if (auto it = s.labels().find("io.kubernetes.pod.uid"); it != s.labels().end()) uid = it->second;
    auto pod = criGetPodInfo(uid);
    // Stored before the error check, so a failed lookup also clears the pod of an earlier call.
    // havePodInfo_ then says only that the lookup was made, which is why RunOnce tests both.
    pod_ = std::move(pod.value);
    havePodInfo_ = true;
    if (pod.err) return {nullptr, pod.err};
    // Host networking is assumed unless the sandbox status proves otherwise: a missing pod or a
    // missing level of the nested options gives true. Each has_ check comes before the field it
    // guards, and pod_ is tested first because it may be null.
    cfg->IsHostNetworkMode = !pod_ || !pod_->has_linux() || !pod_->linux().has_namespaces() ||
                             !pod_->linux().namespaces().has_options() ||
                             pod_->linux().namespaces().options().network() == API::NODE;
    // Keeps the directory of this container's own log. For "/logs/pod/mon/0.log" that is
    // "/logs/pod/mon", and RunOnce goes up once more to "/logs/pod". An empty or relative path
    // leaves logPath_ as it was.
    if (!s.log_path().empty() && s.log_path()[0] == '/') logPath_ = DirOf(s.log_path());
    return {std::move(cfg), {}};
  }

  Result<std::vector<ImageInfo>> ListImages() override {
    typename API::ListImagesRequest req;
    typename API::ListImagesResponse resp;
    grpc::ClientContext ctx;
    bound(ctx);
    if (Error e = GrpcErr(img_->ListImages(&ctx, req, &resp))) return {{}, e};
    DumpMsg(log::Level::Trace, "cri.ListImages", resp);
    std::vector<ImageInfo> out;
    for (const auto& im : resp.images()) {
      // The repeated fields are copied into plain vectors so that ListedImage works without
      // knowing the API version.
      out.push_back(cri::ListedImage(im.id(), {im.repo_tags().begin(), im.repo_tags().end()},
                                     {im.repo_digests().begin(), im.repo_digests().end()}, im.size()));
    }
    return {std::move(out), {}};
  }

  // Carries the pod's metadata, labels and annotations from its status into a sandbox config, for
  // requests that have to describe the pod again. Without a pod the config is left untouched.
  void FillSandbox(typename API::PodSandboxConfig* sb) {
    if (!pod_) return;
    if (pod_->has_metadata()) *sb->mutable_metadata() = pod_->metadata();
    for (const auto& [k, v] : pod_->labels()) (*sb->mutable_labels())[k] = v;
    for (const auto& [k, v] : pod_->annotations()) (*sb->mutable_annotations())[k] = v;
  }

  Result<std::string> PullImage(const std::string& image, const std::string& user,
                                const std::string& password) override {
    log::Infof("Pulling image {}", image);
    typename API::PullImageRequest req;
    req.mutable_image()->set_image(image);
    // Credentials are sent only as a pair; with the user or the password missing, the request
    // carries no auth message at all.
    if (!user.empty() && !password.empty()) {
      req.mutable_auth()->set_username(user);
      req.mutable_auth()->set_password(password);
    }
    // The test matters although FillSandbox makes it too: calling mutable_sandbox_config() would
    // by itself put an empty sandbox config into the request.
    if (pod_) FillSandbox(req.mutable_sandbox_config());
    typename API::PullImageResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kPullTimeout);
    Error e = GrpcErr(img_->PullImage(&ctx, req, &resp));
    log::Debugf("DBG CRI: PullImage()  RES:{}  ERR:{}", ToJSON(resp), e);
    if (e) return {"", e};
    // A reference like "app@sha256:ab" is returned as "sha256:ab"; one without that marker is
    // passed on whole.
    return {cri::FromSha256(resp.image_ref()), {}};
  }

  // Asks the runtime's local image store and contacts no registry. The caller gets an error for a
  // failed call, for an absent image and for an image without repository digests.
  Result<std::string> getImageDigest(const std::string& image) override {
    typename API::ImageStatusRequest req;
    typename API::ImageStatusResponse resp;
    req.mutable_image()->set_image(image);
    req.set_verbose(true);
    grpc::ClientContext ctx;
    bound(ctx);
    Error e = GrpcErr(img_->ImageStatus(&ctx, req, &resp));
    log::Debugf("DBG CRI: getImageDigest({}) OUT:{}  ERR:{}", Quote(image), ToJSON(resp), e);
    if (e) return {"", e};
    // CRI reports an absent image as a successful call with no image in the reply, so the status
    // code alone cannot tell; the empty ID is treated the same way.
    if (resp.has_image() && !resp.image().id().empty()) {
      DumpMsg(log::Level::Debug, "cri.getImageDigest() - ImageStatus", resp.image());
      // An image that was built or imported locally may have no repository digest, so the list is
      // checked before its first element is read.
      if (resp.image().repo_digests_size() == 0) return {"", Error::New("Found image, but no digests")};
      return {cri::FromSha256(resp.image().repo_digests(0)), {}};
    }
    DumpMsg(log::Level::Debug, "cri.getImageDigest() - ImageStatus ERROR", resp);
    return {"", Error::New("image not found")};
  }

  Error deleteExistingImage(const std::string& image) override {
    log::Infof("Deleting image {}", image);
    typename API::RemoveImageRequest req;
    typename API::RemoveImageResponse resp;
    req.mutable_image()->set_image(image);
    grpc::ClientContext ctx;
    bound(ctx);
    Error e = GrpcErr(img_->RemoveImage(&ctx, req, &resp));
    if (e) log::WithError(e).Errorf("Error deleting image {}", image);
    return e;
  }

  // With force the container is stopped before it is removed, and a failed stop returns at once,
  // leaving the container in place. Without force only the removal is requested.
  Error criDeleteContainer(const std::string& id, bool force) {
    log::Infof("Deleting Container ID {} (force={})", id, force);
    if (force) {
      typename API::StopContainerRequest req;
      typename API::StopContainerResponse resp;
      req.set_container_id(id);
      // Zero seconds means no grace period: the container is killed without time to shut down.
      req.set_timeout(0);
      grpc::ClientContext ctx;
      bound(ctx);
      if (Error e = GrpcErr(cli_->StopContainer(&ctx, req, &resp))) return e;
    }
    typename API::RemoveContainerRequest req;
    typename API::RemoveContainerResponse resp;
    req.set_container_id(id);
    // A gRPC ClientContext serves a single call, so the removal needs its own; it also gets a full
    // time-out, whatever the stop used up.
    grpc::ClientContext ctx;
    bound(ctx);
    return GrpcErr(cli_->RemoveContainer(&ctx, req, &resp));
  }

  // Selects containers by the name label, the one RunOnce puts on what it creates. The label is
  // the whole filter, with no restriction on pod or state. No match counts as success; the first
  // failed deletion ends the loop and leaves the remaining containers.
  Error deleteExistingContainer(const std::string& name, bool force) override {
    log::Infof("Deleting all Containers named {}", name);
    typename API::ListContainersRequest req;
    typename API::ListContainersResponse resp;
    (*req.mutable_filter()->mutable_label_selector())["io.kubernetes.container.name"] = name;
    grpc::ClientContext ctx;
    bound(ctx);
    if (Error e = GrpcErr(cli_->ListContainers(&ctx, req, &resp))) {
      log::WithError(e).Errorf("Error listing containers with label {}={}", "io.kubernetes.container.name", name);
      return e;
    }
    for (const auto& c : resp.containers()) {
      if (Error e = criDeleteContainer(c.id(), force)) {
        log::WithError(e).Errorf("Error deleting container ID {}", c.id());
        return e;
      }
    }
    return {};
  }

  // Polls until the container has exited and turns its exit code into the result: 0 is success,
  // anything else an error with the code. A zero or negative timeout means 30 minutes, which is
  // what RunOnce asks for.
  Error criWaitForContainer(const std::string& id, std::chrono::nanoseconds timeout) {
    if (id.empty()) return ErrNoContainerID();
    if (timeout < std::chrono::nanoseconds(1)) timeout = std::chrono::minutes(30);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // These hold what was last logged, so a long wait adds a line only when something changes, or
    // at every poll with debug logging on.
    int lastState = API::CONTAINER_UNKNOWN, lastExit = -99;
    // Installers mostly end within a second: the first polls come soon, the
    // later ones at the steady pace.
    auto pause = kFirstStatusPoll;
    while (std::chrono::steady_clock::now() <= deadline) {
      auto st = criGetContainerState(id, deadline);
      // Each poll is itself cut off at the deadline, so an error at that point belongs to the
      // wait's time-out and is reported as such below the loop. This check must stay ahead of the
      // next one, which would return it as a plain call error.
      if (st.err && std::chrono::steady_clock::now() >= deadline) break;
      if (st.err) return st.err;
      if (!st.value) return Error::New("Failed to get container state");
      int state = st.value->state();
      int code = st.value->exit_code();
      if (state != lastState || code != lastExit || log::IsLevelEnabled(log::Level::Debug)) {
        log::Infof("Waiting for {} (state {}, exit {})", id,
                   API::ContainerState_Name(static_cast<typename API::ContainerState>(state)), code);
        lastState = state;
        lastExit = code;
      }
      // The exit code means something only in this state; a running container's reply can show 0
      // as well.
      if (state == API::CONTAINER_EXITED) {
        if (code == 0) return {};
        return Error::Format("Container exited with {}", code);
      }
      // The sleep is cut to the time left: with a pause of 1.5 s and 200 ms to go it sleeps 200
      // ms, so the wait does not overrun by a whole pause.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero()) {
        // Polling, with no event to wait on (see kStatusPollMax).
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
      }
      // The pauses run 50, 100, 200, 400 and 800 ms; the next doubling would give 1600 and is held
      // at 1500.
      pause = std::min(pause * 2, kStatusPollMax);
    }
    return Error::Format("TIMED OUT waiting for container ID {}", id);
  }

  // Creates the container in the monitor's own pod sandbox, starts it, waits for its end and
  // copies its log to out. The container is not removed afterwards: the next run under the same
  // name does that in its pre-cleaning.
  Error RunOnce(Writer& out, const SimpleContainerConfig* config) override {
    if (!havePodInfo_ || !pod_) return Error::New("No pod info (must call ExtractConfig first)");
    if (!config) return Error::New("Must provide valid config");
    // Clears containers left under this name. A failure is only logged at debug level, and the run
    // goes on to the create call, whose own error decides.
    Error pre = deleteExistingContainer(config->Name, false);
    log::WithError(pre).Debugf("RunOnce pre-cleaning {} done", config->Name);

    typename API::NamespaceOption nsOpts;
    bool haveNs = pod_->has_linux() && pod_->linux().has_namespaces() && pod_->linux().namespaces().has_options();
    // The pod's namespace options are reused for both the sandbox and the container below, so the
    // installer asks for the same namespaces as the pod it joins.
    if (haveNs) nsOpts = pod_->linux().namespaces().options();

    // Runtimes without a default container log (containerd) write none
    // unless asked; the file is named after the container and lives in the
    // pod's log directory, where the copy below looks for it.
    const std::string podLogDir = logPath_.empty() ? "" : DirOf(logPath_);
    const std::string logName = config->Name + ".log";
    // The file name is the same for every run, so an older file is deleted first; otherwise its
    // content could pass for this run's output.
    if (!podLogDir.empty()) ::unlink((podLogDir + "/" + logName).c_str());

    typename API::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod_->id());
    auto* sb = req.mutable_sandbox_config();
    FillSandbox(sb);
    if (!podLogDir.empty()) sb->set_log_directory(podLogDir);
    auto* sbsc = sb->mutable_linux()->mutable_security_context();
    if (haveNs) *sbsc->mutable_namespace_options() = nsOpts;
    sbsc->set_privileged(true);

    auto* cc = req.mutable_config();
    cc->mutable_metadata()->set_name(config->Name);
    cc->mutable_metadata()->set_attempt(0);
    cc->mutable_image()->set_image(config->Image);
    // Environment entries without "=" drop out here with a log line and do not fail the run.
    for (const auto& kv : cri::criStringList2KeyValue(config->Env, "=")) {
      auto* e = cc->add_envs();
      e->set_key(kv.key);
      e->set_value(kv.value);
    }
    // In CRI, command replaces the image's entrypoint and args its default arguments; when both
    // lists are empty, the image's own settings apply.
    for (const auto& c : config->Entrypoint) cc->add_command(c);
    for (const auto& a : config->Args) cc->add_args(a);
    for (const auto& m : cri::bindsToMounts(config->Binds)) {
      auto* pm = cc->add_mounts();
      pm->set_host_path(m.hostPath);
      pm->set_container_path(m.containerPath);
      pm->set_readonly(m.readonly);
      // The number is passed straight through, so the kPropagation constants must keep the values
      // of the CRI enum. ExtractConfig relies on the same match in the other direction.
      pm->set_propagation(static_cast<typename API::MountPropagation>(m.propagation));
    }
    auto* sc = cc->mutable_linux()->mutable_security_context();
    if (haveNs) *sc->mutable_namespace_options() = nsOpts;
    sc->set_privileged(true);
    // The caller's map receives the name label too, as the runtime's does.
    auto& labels = const_cast<SimpleContainerConfig*>(config)->Labels;
    // Must be set after the caller's labels are in the map: labels taken from the monitor's
    // container may hold its name, and this overwrites it. deleteExistingContainer would not find
    // the container later without it.
    labels["io.kubernetes.container.name"] = config->Name;
    for (const auto& [k, v] : labels) (*cc->mutable_labels())[k] = v;
    // CRI reads this path relative to the sandbox's log directory, so it is set only when that
    // directory was set above.
    if (!podLogDir.empty()) cc->set_log_path(logName);
    DumpMsg(log::Level::Debug, "RunOnce() -- CreateContainer:", req);

    typename API::CreateContainerResponse cresp;
    grpc::ClientContext cctx;
    bound(cctx);
    Error cerr = GrpcErr(cli_->CreateContainer(&cctx, req, &cresp));
    log::Debugf("DBG CRI: RunOnce() - CreateContainer  RES:{}  ERR:{}", ToJSON(cresp), cerr);
    // Up to here nothing has been created, so there is no output to collect; later failures go on
    // to the log copy.
    if (cerr) return cerr;
    const std::string id = cresp.container_id();

    typename API::StartContainerRequest sreq;
    typename API::StartContainerResponse sresp;
    sreq.set_container_id(id);
    grpc::ClientContext sctx;
    bound(sctx);
    Error serr = GrpcErr(cli_->StartContainer(&sctx, sreq, &sresp));
    log::Debugf("DBG CRI: RunOnce() - StartContainer  ERR:{}", serr);
    // A failed start skips the wait but still reaches the log copy. The result is kept and
    // returned at the end, so the output is also delivered when the installer fails.
    Error result = serr ? serr : criWaitForContainer(id, std::chrono::nanoseconds(0));

    // The output: the runtime's default file (named by ID) or the one asked for.
    std::string path = fmt::format("{}/{}.log", podLogDir, id);
    struct stat st {};
    // With the directory "/logs/pod" and ID "c1", "/logs/pod/c1.log" is tried first; if it does
    // not exist, the file named after the container in the same directory is read.
    if (::stat(path.c_str(), &st) != 0 && !podLogDir.empty()) path = podLogDir + "/" + logName;
    auto logFile = ReadWhole(path);
    if (logFile.err) {
      // Output that cannot be read only causes a warning; the container's own result stands.
      if (IsErrno(logFile.err, ENOENT) || ::stat(path.c_str(), &st) != 0) {
        log::Warnf("Container {} output NOT available at {}", config->Name, path);
      } else {
        log::WithError(logFile.err).Warnf("Error opening log-file {}", path);
      }
    } else {
      // The file is passed on as the runtime wrote it, with no parsing of its lines.
      out.Write(logFile.value);
    }
    return result;
  }

 private:
  // Every call has a deadline: a runtime that takes a call and never answers
  // fails that call instead of holding the monitor. Pulls move whole images
  // and get longer. The call time-out bounds the call, or `until` (the end of
  // a surrounding wait) when that comes first.
  void bound(grpc::ClientContext& ctx,
             std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) const {
    std::chrono::nanoseconds t = callTimeout_;
    if (until != std::chrono::steady_clock::time_point::max()) {
      // With a call time-out of 10 s and 3 s left until the end of the wait, the call gets 3 s. An
      // end already past gives 0 and not a negative span.
      t = std::max(std::chrono::nanoseconds(0), std::min(t, until - std::chrono::steady_clock::now()));
    }
    // The wait is measured on the steady clock, while this deadline is given on the system clock,
    // so the remaining span is carried over rather than the time point.
    ctx.set_deadline(std::chrono::system_clock::now() + t);
  }

  std::unique_ptr<typename RS::Stub> cli_;
  std::unique_ptr<typename IS::Stub> img_;
  std::chrono::milliseconds callTimeout_;
  // The monitor's own sandbox, owned here; null until ExtractConfig has found one.
  std::unique_ptr<typename API::PodSandboxStatus> pod_;
  // Set once ExtractConfig has asked for the pod, even when none was found.
  bool havePodInfo_ = false;
  // Holds a directory, the one with the monitor container's log file; RunOnce works in its parent.
  // Empty means no absolute log path was reported.
  std::string logPath_;
};

// The generated packages, as template arguments.
struct ApiV1 {
  using RuntimeService = ::runtime::v1::RuntimeService;
  using ImageService = ::runtime::v1::ImageService;
// Gives both API packages the same member names, so CriOps can write API::X for either. A message
// or enum value newly used in CriOps has to be added to this list.
#define QV_CRI_TYPES(NS)                                           \
  using StatusRequest = NS::StatusRequest;                         \
  using StatusResponse = NS::StatusResponse;                       \
  using ContainerStatusRequest = NS::ContainerStatusRequest;       \
  using ContainerStatusResponse = NS::ContainerStatusResponse;     \
  using ContainerStatus = NS::ContainerStatus;                     \
  using ContainerState = NS::ContainerState;                       \
  using ListPodSandboxRequest = NS::ListPodSandboxRequest;         \
  using ListPodSandboxResponse = NS::ListPodSandboxResponse;       \
  using PodSandboxStatusRequest = NS::PodSandboxStatusRequest;     \
  using PodSandboxStatusResponse = NS::PodSandboxStatusResponse;   \
  using PodSandboxStatus = NS::PodSandboxStatus;                   \
  using PodSandboxConfig = NS::PodSandboxConfig;                   \
  using NamespaceOption = NS::NamespaceOption;                     \
  using MountPropagation = NS::MountPropagation;                   \
  using ListImagesRequest = NS::ListImagesRequest;                 \
  using ListImagesResponse = NS::ListImagesResponse;               \
  using PullImageRequest = NS::PullImageRequest;                   \
  using PullImageResponse = NS::PullImageResponse;                 \
  using ImageStatusRequest = NS::ImageStatusRequest;               \
  using ImageStatusResponse = NS::ImageStatusResponse;             \
  using RemoveImageRequest = NS::RemoveImageRequest;               \
  using RemoveImageResponse = NS::RemoveImageResponse;             \
  using StopContainerRequest = NS::StopContainerRequest;           \
  using StopContainerResponse = NS::StopContainerResponse;         \
  using RemoveContainerRequest = NS::RemoveContainerRequest;       \
  using RemoveContainerResponse = NS::RemoveContainerResponse;     \
  using ListContainersRequest = NS::ListContainersRequest;         \
  using ListContainersResponse = NS::ListContainersResponse;       \
  using CreateContainerRequest = NS::CreateContainerRequest;       \
  using CreateContainerResponse = NS::CreateContainerResponse;     \
  using StartContainerRequest = NS::StartContainerRequest;         \
  using StartContainerResponse = NS::StartContainerResponse;       \
  static constexpr auto NODE = NS::NODE;                           \
  static constexpr auto CONTAINER_EXITED = NS::CONTAINER_EXITED;   \
  static constexpr auto CONTAINER_UNKNOWN = NS::CONTAINER_UNKNOWN; \
  static const std::string& ContainerState_Name(NS::ContainerState s) { return NS::ContainerState_Name(s); }
  QV_CRI_TYPES(::runtime::v1)
};
// Offers the same names as ApiV1. The two sets of generated types are unrelated in C++, which is
// why CriOps is a template and is instantiated once for each.
struct ApiV1alpha2 {
  using RuntimeService = ::runtime::v1alpha2::RuntimeService;
  using ImageService = ::runtime::v1alpha2::ImageService;
  QV_CRI_TYPES(::runtime::v1alpha2)
#undef QV_CRI_TYPES
};

// Accepts only unix URLs and returns a channel that is already connected, or an error.
Result<std::shared_ptr<grpc::Channel>> criGetGrpcDialLocal(const std::string& url) {
  auto u = SplitURL(url);
  if (u.err) return {nullptr, u.err};
  if (u.value.scheme != "unix") return {nullptr, Error::Format("Unsupported protocol '{}'", u.value.scheme)};
  // Creating a channel does not connect it; without the wait that follows, a dead socket would
  // show up only at the first call.
  auto ch = grpc::CreateChannel("unix://" + u.value.path, grpc::InsecureChannelCredentials());
  // A blocking dial with a 10-second limit.
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    return {nullptr, Error::New("context deadline exceeded")};
  }
  return {ch, {}};
}

// Connects to the runtime on the socket with the given API version, or the
// one it answers to.
Result<std::unique_ptr<RuntimeOps>> criConnect(const std::string& socket, std::chrono::milliseconds callTimeout,
                                               const std::string& wantedApi) {
  if (socket.empty()) return {nullptr, Error::New("CRI-Socket path not specified")};
  std::string url = HasPrefix(socket, "unix://") ? socket : "unix://" + socket;
  std::string path = url.substr(7);
  if (!path.empty()) {
    // Checked before dialling, so that a wrong path is reported directly and not as a time-out
    // after ten seconds.
    if (Error e = CheckIsSocket(path)) return {nullptr, e};
  }
  log::Debugf("Connecting to k8s-CRI via {}", url);
  auto rt = criGetGrpcDialLocal(url);
  if (rt.err) return {nullptr, rt.err};
  // Runtimes since Kubernetes 1.26 and containerd 2.0 serve only v1; older
  // ones only v1alpha2. The first that answers is used throughout.
  std::string apiVersion = wantedApi;
  // A version given by the caller skips this probe, and the status() call below is then the first
  // to show whether the runtime speaks it.
  if (apiVersion.empty()) {
    ::runtime::v1::VersionRequest req;
    ::runtime::v1::VersionResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Status st = ::runtime::v1::RuntimeService::NewStub(rt.value)->Version(&ctx, req, &resp);
    apiVersion = st.ok() ? "v1" : "v1alpha2";
    // Only UNIMPLEMENTED means that the runtime lacks v1. Any other failure, such as a time-out,
    // says nothing about the version and is returned instead of falling back to v1alpha2.
    if (!st.ok() && st.error_code() != grpc::StatusCode::UNIMPLEMENTED) return {nullptr, GrpcErr(st)};
  }
  auto im = criGetGrpcDialLocal(url);
  if (im.err) return {nullptr, im.err};
  std::unique_ptr<RuntimeOps> ops;
  // Any value other than "v1" selects v1alpha2, including an unknown one from the caller.
  if (apiVersion == "v1") {
    auto v1 = std::make_unique<CriOps<ApiV1>>(rt.value, im.value, callTimeout);
    // Called on the concrete type, before the move, because status() is declared in CriOps and
    // cannot be reached through the RuntimeOps pointer.
    if (Error e = v1->status()) return {nullptr, e};
    ops = std::move(v1);
  } else {
    auto v1alpha2 = std::make_unique<CriOps<ApiV1alpha2>>(rt.value, im.value, callTimeout);
    if (Error e = v1alpha2->status()) return {nullptr, e};
    ops = std::move(v1alpha2);
  }
  log::Debugf("k8s-CRI runtime speaks CRI {}", apiVersion);
  return {std::move(ops), {}};
}

}  // namespace

Result<std::unique_ptr<Base>> NewCriInstallerAt(const std::string& socket, std::chrono::milliseconds callTimeout,
                                                const std::string& apiVersion) {
  auto ops = criConnect(socket, callTimeout, apiVersion);
  if (ops.err) return {nullptr, ops.err};
  return {std::make_unique<Base>(std::move(ops.value)), {}};
}

Result<std::unique_ptr<Base>> NewCriInstaller(const HandlerOptions& options) {
  // No socket option is not an error here: the caller gets a working Base whose runtime calls each
  // report that nothing is connected. A socket that is given but cannot be reached does fail,
  // below.
  if (!options.criSocket) return {std::make_unique<Base>(std::make_unique<CriUnconnected>()), {}};
  // The node names the socket by its path on the host.
  return NewCriInstallerAt(LocateHostRunPath(*options.criSocket, options.hostRunDir), options.runtimeCallTimeout,
                           options.criApiVersion);
}

}  // namespace qv::container
