// The containerd handler: the monitor's own container, one-shot installer
// containers, pulls (with progress), listings and removals over containerd's
// gRPC API in the namespace "k8s.io".
#include "container/ctd/containerd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/anonymize.h"
#include "common/fd.h"
#include "common/gofmt.h"
#include "common/hexec.h"
#include "common/log.h"
#include "container/ctd/containerd_api.h"
#include "container/debug_dump.h"
#include "container/handler_base.h"
#include "container/image_ref.h"
#include "container/records.h"
#include "container/registries.h"
#include "container/selection.h"
#include "container/sockets.h"

namespace qv::container {

using json = nlohmann::json;

namespace {

// Below the host's /run.
constexpr const char* kFifoDir = "containerd/fifo";

// Records for the debug and trace dumps, made only when the level is on.
std::string ToJSON(const google::protobuf::Message& m) { return m.ShortDebugString(); }

// A container record with its spec as the JSON it is (the generic form
// cannot print the Any values of types this client does not know).
std::string ToJSON(const ctdapi::containers::Container& co) {
  // Extensions and runtime options are shown by type URL only, since their values are encoded
  // messages. This overload is an exact match for a container record and so wins over the general
  // one above.
  json j{{"ID", co.id()},
         {"Image", co.image()},
         {"Labels", json(std::map<std::string, std::string>(co.labels().begin(), co.labels().end()))},
         {"Runtime", {{"Name", co.runtime().name()}, {"Options", co.runtime().options().type_url()}}},
         {"Snapshotter", co.snapshotter()},
         {"SnapshotKey", co.snapshot_key()}};
  // Parsing without exceptions lets a damaged spec still appear in the dump, as a plain string in
  // place of an object.
  json spec = json::parse(co.spec().value(), nullptr, false);
  j["Spec"] = spec.is_discarded() ? json(co.spec().value()) : spec;
  json ext = json::object();
  for (const auto& [k, v] : co.extensions()) ext[k] = v.type_url();
  j["Extensions"] = ext;
  return j.dump();
}

// The level is tested before ToJSON runs, so a large record costs nothing when the level is off.
// Being a template, it keeps the message's own type, which lets a container record reach its
// special ToJSON.
template <typename M>
void DumpMsg(log::Level level, const std::string& header, const M& m) {
  if (log::IsLevelEnabled(level)) DumpJS(level, header, ToJSON(m));
}

// deleteExistingContainer compares these words, so they are more than log text: "stopped" and
// "created" allow a direct deletion. A state not listed here becomes "unknown" and is treated like
// a running task.
const char* TaskStatusText(int s) {
  switch (s) {
    case 1: return "created";
    case 2: return "running";
    case 3: return "stopped";
    case 4: return "paused";
    case 5: return "pausing";
    default: return "unknown";
  }
}

// Copies a FIFO's content to the writer until its writer side has closed
// (or, once the task is gone, until nothing more arrives).
void CopyFifo(int fd, Writer& w, const std::atomic<bool>& taskGone) {
  // The FIFO is opened before its writer, so a lack of data does not yet mean the end. The 200 ms
  // limit on each poll lets the loop look at taskGone even if the writer side is never opened.
  char buf[32 * 1024];
  bool everHup = false;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        w.Write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    // A hang-up can be reported together with unread data. The loop therefore remembers it and
    // ends only when a poll shows nothing more to read, so the last lines of the output are not
    // lost.
    if (r > 0 && (p.revents & POLLHUP)) everHup = true;
    if (everHup && !(r > 0 && (p.revents & POLLIN))) break;
    // Covers a FIFO without a hang-up: the copy ends at the first quiet poll after the task is
    // gone. The order matters, as data that is still waiting would have made the poll return more
    // than 0.
    if (r == 0 && taskGone.load()) break;
  }
}

class ContainerdInstaller final : public RuntimeOps {
 public:
  ContainerdInstaller(std::unique_ptr<CtdClient> cli, const HandlerOptions& options, std::string hostRun)
      : cli_(std::move(cli)),
        hostRun_(std::move(hostRun)),
        qvVersion_(options.qvVersion),
        hexec_(options.hostExec),
        progress_(options.pullProgress) {}

  Type GetType() const override { return TypeContainerd; }
  std::string TypeName() const override { return "*container.containerdInstaller"; }
  void ExpandImageURL(std::string& imageRef) override;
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

  Error IsServing();
  // The container's parent snapshot is the image's top layer in overlayfs:
  // an image the node's runtime fetched without unpacking, or unpacked into
  // another snapshotter, is unpacked here first.
  Error EnsureUnpacked(const std::string& image, const std::string& chainID, const std::string& targetDigest,
                       const std::string& targetMediaType);
  // A resolver is made anew for each call, so the credentials of one pull or query are not carried
  // over to the next.
  std::unique_ptr<registry::Resolver> getResolver(const std::string& user, const std::string& password) {
    registry::TransportOptions opts;
    opts.env = env_;
    return registry::NewResolver(user, password, std::move(opts));
  }
  Error fetchImage(const std::string& image, const std::string& user, const std::string& password);
  // The clean-up of the old runtime's leftovers, as a deletion option: it
  // never blocks the deletion.
  void customCleanupFn(const std::string& name, const ctdapi::containers::Container* co);
  // The same clean-up with its host command's outcome, for a forced
  // deletion of a container that no longer loads.
  struct [[nodiscard]] CleanupOutcome {
    bool ran = false;  // a host command ran
    Error result;      // its result
  };
  CleanupOutcome RunCustomCleanup(const std::string& name, const ctdapi::containers::Container* co);

 private:
  // RunOnce's stages: the image and its configuration, the container over a
  // fresh snapshot of it (the snapshot's mounts are the task's root), and the
  // task run to its end with its output copied.
  struct RunImage {
    ctd::ImageConfig config;
    std::string digest, mediaType;
  };
  Result<RunImage> ReadRunImage(const std::string& ref);
  Result<ctdapi::snapshots::PrepareSnapshotResponse> CreateRunContainer(const SimpleContainerConfig& config,
                                                                        const RunImage& image);
  Error RunTask(Writer& out, const std::string& id,
                const google::protobuf::RepeatedPtrField<::containerd::types::Mount>& rootfs);

  // The host's path for one that this container sees below hostRun_.
  std::string OnHost(const std::string& local) const { return "/run" + local.substr(hostRun_.size()); }

  std::unique_ptr<CtdClient> cli_;
  // Where this container sees the host's /run: the FIFOs that the shim opens
  // and the old runtime's state directories are below it.
  std::string hostRun_;
  // Written as a label on pulled images; when it is empty the label is left out.
  std::string qvVersion_;
  // The runtime of the container that ExtractConfig loaded last. New containers are created with
  // it, and the clean-up consults it when a container has no record. Unset until ExtractConfig has
  // loaded a container.
  std::optional<ctdapi::containers::Container::Runtime> dflRuntime_;
  // May be null; the clean-up then skips the host command and only removes directories.
  std::shared_ptr<HostExec> hexec_;
  // Borrowed from the options and not deleted here. Null sends pull progress to the log.
  Writer* progress_ = nullptr;
};

Error ContainerdInstaller::IsServing() {
  google::protobuf::Empty req;
  ctdapi::version::VersionResponse resp;
  auto ctx = cli_->ctx();
  // Replaces the usual time limit of a call. The handler selection waits for this answer, so a
  // daemon that accepts connections but does not reply holds it up for 10 seconds at most.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ToError(cli_->version->Version(ctx.get(), req, &resp)).err;
}

// Follows Docker's rule: the part before the first slash is a host only if it has a dot or a colon
// or is "localhost". "localhost:5000/qv" stays as it is, and "quvenor/monitor:5.0" gets the
// default host in front. So does "busybox:1", whose colon belongs to the tag, as there is no
// slash. The full form matters because getImageDigest compares names exactly.
void ContainerdInstaller::ExpandImageURL(std::string& ref) {
  if (ref.empty()) return;
  auto slash = ref.find('/');
  std::string first = ref.substr(0, slash);
  if (slash != std::string::npos &&
      (first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost")) {
    return;
  }
  std::string old = ref;
  ref = RegistriesFrom(*env_).defaultHost + "/" + ref;
  log::Debugf("ExpandImageURL() - expanded {} to {}", Quote(old), Quote(ref));
}

Result<std::unique_ptr<SimpleContainerConfig>> ContainerdInstaller::ExtractConfig(const std::string& id) {
  ctdapi::containers::GetContainerRequest req;
  ctdapi::containers::GetContainerResponse resp;
  req.set_id(id);
  auto ctx = cli_->ctx();
  if (auto e = ToError(cli_->containers->Get(ctx.get(), req, &resp))) {
    return {nullptr, Error::Format("could not load container {}: {}", id, e.err)};
  }
  const auto& co = resp.container();
  // Remembered even if the spec turns out to be unusable below. RunOnce later creates its
  // container with this runtime, so loading the monitor's own container first makes the installer
  // use the same one.
  dflRuntime_ = co.runtime();
  DumpMsg(log::Level::Trace, fmt::format("ExtractConfig({}) - full", id), co);
  // A spec without a type URL is let through, and the JSON parse below decides. Only a type that
  // is named and different is rejected here.
  if (!co.spec().type_url().empty() && co.spec().type_url() != ctd::kSpecType) {
    return {nullptr, Error::Format("invalid spec type - have {}, expected {}", co.spec().type_url(), ctd::kSpecType)};
  }
  const std::string& raw = co.spec().value();
  json spec;
  try {
    spec = json::parse(raw);
  } catch (const json::exception& ex) {
    // The spec holds the container's environment: never in clear in the log.
    log::WithError(Error::New(ex.what()))
        .With("len", raw.size())
        .With("raw", SharedAnon().Replace(raw))
        .Error("Error unmarshalling spec");
    return {nullptr, Error::Format("error unmarshaling spec: {}", ex.what())};
  }
  // Arguments and environment are both read from "process", so a spec without that object is
  // refused rather than returned as a configuration with nothing in it.
  if (!spec.is_object() || !spec.contains("process") || !spec["process"].is_object()) {
    return {nullptr, Error::New("unmarshalled spec missing Process info")};
  }
  auto cfg = std::make_unique<SimpleContainerConfig>();
  const json& proc = spec["process"];
  if (proc.contains("args")) cfg->Args = jstrings(proc["args"]);
  cfg->Binds = ctd::formatMounts(spec);
  if (proc.contains("env")) cfg->Env = jstrings(proc["env"]);
  for (const auto& [k, v] : co.labels()) cfg->Labels[k] = v;
  cfg->Image = co.image();
  ctd::copyResourceLimits(spec, *cfg);
  if (spec.contains("linux") && spec["linux"].is_object()) {
    const json& lx = spec["linux"];
    // In an OCI spec a namespace that is not listed is inherited from the runtime, which means the
    // host's network. The flag therefore starts as true and one "network" entry clears it. Without
    // a "linux" section it keeps its initial value.
    cfg->IsHostNetworkMode = true;
    if (lx.contains("namespaces") && lx["namespaces"].is_array()) {
      for (const auto& ns : lx["namespaces"]) {
        if (ns.is_object() && ns.value("type", "") == "network") cfg->IsHostNetworkMode = false;
      }
    }
    cfg->CgroupFormat = ctd::CgroupFormatOf(lx.value("cgroupsPath", ""), id);
  }
  // The metadata is an extra that CRI adds to its containers. Its absence is normal, and a failure
  // to read it costs a warning, not the configuration.
  if (auto it = co.extensions().find(ctd::kCriMetadata); it != co.extensions().end()) {
    if (Error e = ctd::extractCriMetadata(it->second.value(), *cfg)) {
      log::WithError(e).Warn("Could not process CRI metadata");
    }
  }
  return {std::move(cfg), {}};
}

Result<std::vector<ImageInfo>> ContainerdInstaller::ListImages() {
  ctdapi::images::ListImagesRequest req;
  ctdapi::images::ListImagesResponse resp;
  auto ctx = cli_->ctx();
  if (auto e = ToError(cli_->images->List(ctx.get(), req, &resp))) return {{}, e.err};
  DumpMsg(log::Level::Trace, "containerd.ImageService().List()", resp);
  // One image can be recorded under several names with the same target digest. The first pass
  // collects the "sha256:" names, and the second lists the other names with that as their ID. Two
  // passes are needed because the "sha256:" record may come after the name it belongs to.
  std::map<std::string, std::string> ids;  // target digest -> "sha256:" name
  for (const auto& im : resp.images()) {
    if (HasPrefix(im.name(), "sha256:")) ids[im.target().digest()] = im.name();
  }
  std::vector<ImageInfo> out;
  for (const auto& im : resp.images()) {
    const std::string& n = im.name();
    if (n.empty() || HasPrefix(n, "sha256:")) continue;
    ImageInfo info;
    // An image without a "sha256:" record is still listed, with an empty ID.
    if (auto it = ids.find(im.target().digest()); it != ids.end()) info.ID = it->second;
    info.Digest = im.target().digest();
    info.Size = im.target().size();
    // "@" is looked for first, since a digest reference also contains a colon:
    // "docker.io/qv/m@sha256:ab12" gives the Repo "docker.io/qv/m" and no Tag.
    // "docker.io/qv/m:5.0" goes to the second branch and gives the Tag "5.0".
    if (auto at = n.find('@', 1); at != std::string::npos) {
      info.Repo = n.substr(0, at);
    } else if (auto c = n.find(':', 1); c != std::string::npos) {
      info.Repo = n.substr(0, c);
      info.Tag = n.substr(c + 1);
    }
    out.push_back(std::move(info));
  }
  return {std::move(out), {}};
}

Error ContainerdInstaller::fetchImage(const std::string& image, const std::string& user, const std::string& password) {
  std::map<std::string, std::string> labels;
  if (!qvVersion_.empty()) labels[ctd::kPullLabel] = qvVersion_;
  // Declared outside the call so that it lives until the pull has returned; it is used only when
  // the options gave no progress writer.
  log::RelayWriter stdoutW("pull", 1);
  auto resolver = getResolver(user, password);
  return ctd::PullImage(*cli_, *resolver, image, labels, progress_ ? *progress_ : stdoutW);
}

Result<std::string> ContainerdInstaller::PullImage(const std::string& image, const std::string& user,
                                                   const std::string& password) {
  log::Infof("Pulling image {} ...", image);
  if (Error e = fetchImage(image, user, password)) return {"", Error::Format("could not pull {}: {}", image, e)};
  log::Info("Image pulled");
  // The digest is read back from containerd's own list under the same name, so the result
  // describes what is now stored locally.
  return getImageDigest(image);
}

// Works with the registry alone: nothing is read from or written to containerd, so the local image
// stays as it is.
Result<std::string> ContainerdInstaller::getRemoteImageDigest(const std::string& image, const std::string& user,
                                                              const std::string& password) {
  auto d = getResolver(user, password)->Resolve(image);
  if (d.err) return {"", d.err};
  return {d.value.digest, {}};
}

// Walks the image list for an exact match of the name. An image that is not there gives an empty
// digest and no error; PullAccordingToPolicy relies on this to tell a missing image from a present
// one.
Result<std::string> ContainerdInstaller::getImageDigest(const std::string& image) {
  ctdapi::images::ListImagesRequest req;
  ctdapi::images::ListImagesResponse resp;
  auto ctx = cli_->ctx();
  if (auto e = ToError(cli_->images->List(ctx.get(), req, &resp))) {
    return {"", Error::Format("error listing containers: {}", e.err)};
  }
  for (int i = 0; i < resp.images_size(); ++i) {
    const auto& im = resp.images(i);
    DumpMsg(log::Level::Trace, fmt::format("image {}", i), im);
    if (im.name() == image) {
      DumpMsg(log::Level::Debug, fmt::format("containerd.getImageDigest(name={}) -- returning image info", image), im);
      return {im.target().digest(), {}};
    }
  }
  return {"", {}};
}

// Removes the record of this one name. Other names for the same content, such as the "sha256:" one
// that ListImages looks for, remain.
Error ContainerdInstaller::deleteExistingImage(const std::string& image) {
  ctdapi::images::DeleteImageRequest req;
  req.set_name(image);
  google::protobuf::Empty none;
  auto ctx = cli_->ctx();
  return ToError(cli_->images->Delete(ctx.get(), req, &none)).err;
}

Result<std::string> ContainerdInstaller::extractDockerRegistryAndRepository(const std::string& image) {
  ImageRefMatch m = MatchImageRef(image);
  if (!m.matched) return {"", Error::Format("got unparseable image URN {}", image)};
  // A bare "sha256:" reference matches but names no registry. The empty result without an error
  // makes ComposeQvEnterpriseImageURN fall back to the default image.
  if (m.registryRepo.empty()) return {"", {}};
  log::Infof("Parsed Registry/Repo {} from own image URN {}", m.registryRepo, image);
  return {m.registryRepo, {}};
}

void ContainerdInstaller::customCleanupFn(const std::string& name, const ctdapi::containers::Container* co) {
  // Its outcome is logged inside and never blocks the deletion.
  auto outcome = RunCustomCleanup(name, co);
  if (outcome.result) log::WithError(outcome.result).Trace("> custom clean-up did not succeed (cont.)");
}

ContainerdInstaller::CleanupOutcome ContainerdInstaller::RunCustomCleanup(const std::string& name,
                                                                          const ctdapi::containers::Container* co) {
  log::Tracef("customCleanupFn() co.ID={}", Quote(co ? co->id() : ""));
  // Only containers of the runtime named by kRuntimeV1 need this work. With a record, its own
  // runtime decides, and the ID must equal the name that the command and paths below are built
  // from. Without a record the remembered runtime decides; if that is unknown too, the clean-up
  // goes ahead.
  if (co && !co->id().empty()) {
    if (co->id() != name) {
      log::Errorf("INTERNAL ERROR -- expecting container ID {}, got {}", Quote(name), Quote(co->id()));
      return {};
    }
    if (co->runtime().name() != ctd::kRuntimeV1) {
      log::Tracef("customCleanupFn() - Container's Runtime is {}, custom cleanup skipped", co->runtime().name());
      return {};
    }
  } else if (dflRuntime_ && dflRuntime_->name() != ctd::kRuntimeV1) {
    log::Tracef("customCleanupFn() - Default Runtime is {}, custom cleanup skipped", dflRuntime_->name());
    return {};
  }
  CleanupOutcome outcome;
  if (hexec_) {
    // The old runtime's shims outlive their containers; the pattern is the
    // container's own name, which the monitor chose.
    std::string cmd = fmt::format("pkill -f '^containerd-shim .*/{}'", name);
    BufferWriter out;
    // Set even if the command then fails: a forced deletion of a container without a record
    // returns this command's result in place of the load error. pkill also reports failure when no
    // process matched, so the pause below applies in that case as well.
    outcome.ran = true;
    outcome.result = hexec_->Run(&out, "/bin/sh", {"-c", cmd});
    log::WithError(outcome.result).With("OUT", out.String()).Debugf("customCleanupFn() - `{}` results", cmd);
    // A shim the kill did not reach may still hold its bundle: give it time
    // to go before its directories are removed below.
    if (outcome.result) std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  // Both directories are looked up below the place where this container sees the host's /run.
  // Failures here are logged and do not enter the outcome, which stands for the host command
  // alone.
  for (const auto& dir : {JoinPath({hostRun_, "containerd/runc/k8s.io", name}),
                          JoinPath({hostRun_, "containerd", ctd::kRuntimeV1, "k8s.io", name})}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      log::Warnf("Directory {} still exists  (removing)", dir);
      // With an error_code, remove_all reports a failure instead of throwing, so a directory that
      // is still busy does not break off the deletion.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      log::WithError(ec ? Error::FromErrno(ec.message(), ec.value()) : Error()).Debugf("> RemoveAll({})", dir);
    } else if (errno == ENOENT) {
      log::Tracef("Directory {} does not exist", dir);
    } else {
      log::WithError(ErrnoError("lstat " + dir, errno)).Errorf("Error inspecting {}", dir);
    }
  }
  return outcome;
}

// Takes a container apart from the outside in: its task, its snapshot, the old runtime's
// leftovers, and the record last. The snapshot key is known only from the record, so a failure on
// the way leaves the record in place and the call can be repeated.
Error ContainerdInstaller::deleteExistingContainer(const std::string& name, bool force) {
  ctdapi::containers::GetContainerRequest greq;
  ctdapi::containers::GetContainerResponse gresp;
  greq.set_id(name);
  auto gctx = cli_->ctx();
  auto loadErr = ToError(cli_->containers->Get(gctx.get(), greq, &gresp));
  if (log::IsLevelEnabled(log::Level::Trace))
    DumpJS(log::Level::Trace,
           fmt::format("containerd.deleteExistingContainer() -- LoadContainer  (err:{})", loadErr.err),
           loadErr ? "" : ToJSON(gresp.container()));
  if (loadErr) {
    if (!force) return loadErr.err;
    // Nothing recorded, but the old runtime may have left shims and state:
    // what their clean-up did is the answer when it ran.
    auto cleanup = RunCustomCleanup(name, nullptr);
    return cleanup.ran ? cleanup.result : loadErr.err;
  }
  ctdapi::tasks::GetRequest treq;
  ctdapi::tasks::GetResponse tresp;
  treq.set_container_id(name);
  auto tctx = cli_->ctx();
  auto taskErr = ToError(cli_->tasks->Get(tctx.get(), treq, &tresp));
  if (log::IsLevelEnabled(log::Level::Trace))
    DumpJS(log::Level::Trace, fmt::format("container.Task  (err: {})", taskErr.err), taskErr ? "" : ToJSON(tresp));
  // A container that was created but not started has no task, so a failed lookup does not stop the
  // deletion.
  if (taskErr) {
    log::WithError(taskErr.err).Debugf("Failed to load task for {} - proceeding to deletion", name);
  } else {
    std::string status = TaskStatusText(tresp.process().status());
    DumpMsg(log::Level::Trace, "task.Status  (err: <nil>)", tresp.process());
    // Makes a new context at each use, because a gRPC client context serves one call only. It is
    // also made late, so its time limit does not start during the wait for a kill.
    auto del = [&]() -> CallError {
      ctdapi::tasks::DeleteTaskRequest d;
      ctdapi::tasks::DeleteResponse dr;
      d.set_container_id(name);
      auto c = cli_->ctx();
      return ToError(cli_->tasks->Delete(c.get(), d, &dr));
    };
    if (status == "stopped" || status == "created") {
      auto e = del();
      DumpJS(log::Level::Trace, fmt::format("task.Delete  (err: {})", e.err), "");
      if (e) {
        log::WithError(e.err).Errorf("Could delete {} container's task", name);
        return e.err;
      }
    } else if (!force) {
      // The status is printed in the form of a Go struct with a zero time. A running task gives
      // "cannot delete a non stopped container: {running 0 0001-01-01 00:00:00 +0000 UTC}"; the
      // doubled braces are literal ones.
      return Error::Format("cannot delete a non stopped container: {{{} {} 0001-01-01 00:00:00 +0000 UTC}}", status,
                           tresp.process().exit_status());
    } else {
      log::Warnf("Forcefully terminating container {} tasks ({{{} {} 0001-01-01 00:00:00 +0000 UTC}})", name, status,
                 tresp.process().exit_status());
      // Kill first, wait for the exit, then delete (as the kill option does).
      std::thread waiter([&] {
        ctdapi::tasks::WaitRequest w;
        ctdapi::tasks::WaitResponse wr;
        w.set_container_id(name);
        auto c = cli_->ctx();
        // Bounds the join below: a task that does not end after the kill delays the deletion by
        // about 30 seconds and no more. The result of the wait is not looked at, since the
        // deletion that follows shows whether the task has ended.
        c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        cli_->tasks->Wait(c.get(), w, &wr);
      });
      ctdapi::tasks::KillRequest k;
      k.set_container_id(name);
      k.set_signal(9);
      // Signals all processes of the container and not just the first, so that children do not
      // live on and keep the task from ending.
      k.set_all(true);
      google::protobuf::Empty none;
      auto kc = cli_->ctx();
      auto ke = ToError(cli_->tasks->Kill(kc.get(), k, &none));
      // Joined before the kill's result is examined, on success and failure alike: the thread
      // refers to local variables, and destroying a std::thread that is still joinable ends the
      // program.
      waiter.join();
      // The deletion is tried only after a successful kill; otherwise the kill's error is the one
      // reported.
      auto e = ke ? ke : del();
      DumpJS(log::Level::Trace, fmt::format("task.Delete{{w/kill}}  (err: {})", e.err), "");
      if (e) {
        log::WithError(e.err).Errorf("Could not kill container {} tasks", name);
        return e.err;
      }
    }
  }
  // Snapshot clean-up, the custom clean-up, then the record itself.
  const auto& co = gresp.container();
  // A snapshot that is already gone counts as removed. Other errors end the deletion here, while
  // the record still holds the key for another attempt.
  if (!co.snapshot_key().empty()) {
    ctdapi::snapshots::RemoveSnapshotRequest r;
    r.set_snapshotter(co.snapshotter().empty() ? ctd::kSnapshotter : co.snapshotter());
    r.set_key(co.snapshot_key());
    google::protobuf::Empty none;
    auto c = cli_->ctx();
    auto e = ToError(cli_->snapshots->Remove(c.get(), r, &none));
    if (e && !e.NotFound()) return e.err;
  }
  customCleanupFn(name, &co);
  ctdapi::containers::DeleteContainerRequest d;
  d.set_id(name);
  google::protobuf::Empty none;
  auto c = cli_->ctx();
  return ToError(cli_->containers->Delete(c.get(), d, &none)).err;
}

Error ContainerdInstaller::EnsureUnpacked(const std::string& image, const std::string& chainID,
                                          const std::string& targetDigest, const std::string& targetMediaType) {
  // Without a chain ID there is no parent snapshot to look for, so there is nothing to unpack.
  if (chainID.empty()) return {};
  ctdapi::snapshots::StatSnapshotRequest req;
  req.set_snapshotter(ctd::kSnapshotter);
  req.set_key(chainID);
  ctdapi::snapshots::StatSnapshotResponse resp;
  auto ctx = cli_->ctx();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto e = ToError(cli_->snapshots->Stat(ctx.get(), req, &resp));
  if (!e) return {};
  // Only a definite "not found" leads to unpacking. A timeout or a refused call says nothing about
  // the snapshot and is returned as an error.
  if (!e.NotFound()) return Error::Wrap(fmt::format("could not look up snapshot {}", chainID), e.err);
  log::Infof("Image {} is not unpacked for {} - unpacking ...", image, ctd::kSnapshotter);
  return ctd::UnpackImage(*cli_, targetDigest, targetMediaType);
}

Error ContainerdInstaller::RunOnce(Writer& out, const SimpleContainerConfig* config) {
  if (!config) return Error::New("INTERNAL ERROR: must provide valid config");
  // The image is read before the old container is touched: if it is missing, the run fails and
  // leaves the old container as it was. Nothing is pulled here, so the image must already be
  // stored under exactly this name.
  auto [image, imageErr] = ReadRunImage(config->Image);
  if (imageErr) return imageErr;

  log::Infof("Removing old container {} (if any)", config->Name);
  // Forced, so a container of the same name that is still running is killed. An error is logged
  // and not returned, because on a first run there is no old container to find.
  Error old = deleteExistingContainer(config->Name, true);
  log::WithError(old).Debug("Old container removed");
  log::Info("Creating container from image " + config->Image);

  auto [snapshot, createErr] = CreateRunContainer(*config, image);
  if (createErr) return createErr;

  log::Infof("Starting container {} [{}]", config->Name, config->Image);
  // Only the task is deleted after the run. The container and its snapshot stay until
  // deleteExistingContainer is called for the name, at the latest by the next RunOnce with it.
  return RunTask(out, config->Name, snapshot.mounts());
}

Result<ContainerdInstaller::RunImage> ContainerdInstaller::ReadRunImage(const std::string& ref) {
  ctdapi::images::GetImageRequest ireq;
  ctdapi::images::GetImageResponse iresp;
  ireq.set_name(ref);
  auto ictx = cli_->ctx();
  if (auto e = ToError(cli_->images->Get(ictx.get(), ireq, &iresp))) {
    return {{}, Error::Format("error getting image: {}", e.err)};
  }
  const auto& target = iresp.image().target();
  auto img = ctd::ReadImageConfig(*cli_, target.digest(), target.media_type());
  if (img.err) return {{}, Error::Format("error getting image: {}", img.err)};
  // The target's digest and media type go along with the configuration because EnsureUnpacked
  // needs them if the layers have to be unpacked.
  return {{std::move(img.value), target.digest(), target.media_type()}, {}};
}

Result<ctdapi::snapshots::PrepareSnapshotResponse> ContainerdInstaller::CreateRunContainer(
    const SimpleContainerConfig& config, const RunImage& image) {
  // Must come before the snapshot is prepared: the new snapshot names the image's chain ID as its
  // parent, and that parent has to exist.
  if (Error e = EnsureUnpacked(config.Image, image.config.chainID, image.digest, image.mediaType)) {
    return {{}, Error::Format("could not create container: {}", e)};
  }
  const std::string& id = config.Name;
  json spec = ctd::BuildSpec(image.config, config, id);
  // Derived from the container's name, so "qv-run" gets "qv-run-snapshot". The key is also stored
  // in the record, which is where deleteExistingContainer finds it.
  const std::string snapKey = id + "-snapshot";
  // Until the container record names it, the fresh snapshot is garbage to
  // a collection that a deletion just before may have started.
  auto held = PrepareHeldSnapshot(*cli_, ctd::kSnapshotter, snapKey, image.config.chainID);
  if (held.err) return {{}, Error::Format("could not create container: {}", held.err)};
  ctdapi::containers::CreateContainerRequest creq;
  auto* co = creq.mutable_container();
  co->set_id(id);
  co->set_image(config.Image);
  co->mutable_spec()->set_type_url(ctd::kSpecType);
  co->mutable_spec()->set_value(spec.dump());
  co->set_snapshotter(ctd::kSnapshotter);
  co->set_snapshot_key(snapKey);
  // Prefers the runtime of the container last read by ExtractConfig, so that the installer runs
  // under one this node is known to use. The built-in default serves if none has been read.
  if (dflRuntime_) {
    *co->mutable_runtime() = *dflRuntime_;
  } else {
    co->mutable_runtime()->set_name(ctd::kRuntimeDefault);
  }
  ctdapi::containers::CreateContainerResponse cresp;
  // The call carries the lease that protects the snapshot. The lease object lives to the end of
  // this function, past the point where the record refers to the snapshot.
  auto cctx = cli_->ctx(held.value.lease->id());
  if (auto e = ToError(cli_->containers->Create(cctx.get(), creq, &cresp))) {
    // Without a record no later deletion would learn this key, so the snapshot is taken away here.
    // One that is already gone is no cause for a warning.
    ctdapi::snapshots::RemoveSnapshotRequest r;
    r.set_snapshotter(ctd::kSnapshotter);
    r.set_key(snapKey);
    google::protobuf::Empty none;
    auto c = cli_->ctx();
    // The create's error is the one returned; a snapshot left behind is said.
    if (auto re = ToError(cli_->snapshots->Remove(c.get(), r, &none)); re && !re.NotFound()) {
      log::WithError(re.err).Warnf("Could not remove snapshot {} of failed container {}", snapKey, id);
    }
    return {{}, Error::Wrap("could not create container", e.err)};
  }
  return {std::move(held.value.prepared), {}};
}

// A task's standard output and error: FIFOs in a fresh directory that the
// shim opens on the host, each copied to the writer by a thread of its own
// until the task is gone. The directory goes with it.
class TaskOutput {
 public:
  // The copying threads are ended before the directory is removed, since they use the descriptors
  // and members of this object. remove_all takes an error_code so that the destructor does not
  // throw.
  ~TaskOutput() {
    End();
    if (!dir_.empty()) {
      std::error_code e;
      std::filesystem::remove_all(dir_, e);
    }
  }

  // `localFifoDir`: where this container sees the host's FIFO directory.
  Error Open(const std::string& localFifoDir, const std::string& id, Writer& out) {
    // The error is not examined: if the directory could not be made, mkdtemp below fails and
    // reports it.
    std::error_code ec;
    std::filesystem::create_directories(localFifoDir, ec);
    std::string tmpl = localFifoDir + "/qv-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards the string holds the real path, for example
    // one ending in "qv-a1B2c3". A fresh directory per task keeps the FIFO names of two runs
    // apart.
    if (!::mkdtemp(tmpl.data())) {
      return Error::Wrap("could not create container-task", ErrnoError("mkdtemp " + tmpl, errno));
    }
    dir_ = tmpl;
    outPath_ = dir_ + "/" + id + "-stdout";
    errPath_ = dir_ + "/" + id + "-stderr";
    // The steps run left to right and stop at the first failure, so errno belongs to the step that
    // failed. Opening with O_NONBLOCK returns at once; a blocking open would wait for a writer,
    // and the shim that will be one does not exist yet. On failure the destructor removes what was
    // made.
    if (::mkfifo(outPath_.c_str(), 0700) != 0 || ::mkfifo(errPath_.c_str(), 0700) != 0 ||
        (outFd_.reset(::open(outPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), !outFd_) ||
        (errFd_.reset(::open(errPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), !errFd_)) {
      return Error::Wrap("could not create container-task", ErrnoError("fifo " + dir_, errno));
    }
    // Both threads write to the same writer, so it has to accept calls from two threads and must
    // live until End(). They also hold this object's address, so it must not be moved.
    outCopy_ = std::jthread([this, &out] { CopyFifo(outFd_.get(), out, taskGone_); });
    errCopy_ = std::jthread([this, &out] { CopyFifo(errFd_.get(), out, taskGone_); });
    return {};
  }

  const std::string& OutPath() const { return outPath_; }
  const std::string& ErrPath() const { return errPath_; }

  // The task is gone: the copies take what is left and end.
  void End() {
    // The flag is set before the joins, as a copy without a hang-up would otherwise not end. The
    // descriptors are closed only after the joins. A second call does no harm, which matters
    // because RunTask calls End() itself and the destructor calls it again.
    taskGone_ = true;
    if (outCopy_.joinable()) outCopy_.join();
    if (errCopy_.joinable()) errCopy_.join();
    outFd_.reset();
    errFd_.reset();
  }

 private:
  std::string dir_, outPath_, errPath_;
  UniqueFd outFd_, errFd_;
  std::atomic<bool> taskGone_{false};
  std::jthread outCopy_, errCopy_;
};

// The order is fixed: FIFOs first because the create request names them, then create, wait, start,
// and after the exit the task's deletion. The output is closed last, so that the writer has
// received all of it by the time the result is returned.
Error ContainerdInstaller::RunTask(Writer& out, const std::string& id,
                                   const google::protobuf::RepeatedPtrField<::containerd::types::Mount>& rootfs) {
  TaskOutput output;
  if (Error err = output.Open(JoinPath({hostRun_, kFifoDir}), id, out)) return err;

  ctdapi::tasks::CreateTaskRequest treq;
  treq.set_container_id(id);
  *treq.mutable_rootfs() = rootfs;
  // The shim runs on the host and needs the host's path. With hostRun_ "/host/run", a FIFO below
  // "/host/run/containerd/fifo" is passed as one below "/run/containerd/fifo"; with "/run" the
  // path is unchanged.
  treq.set_stdout(OnHost(output.OutPath()));
  treq.set_stderr(OnHost(output.ErrPath()));
  ctdapi::tasks::CreateTaskResponse tresp;
  auto tctx = cli_->ctx();
  if (auto e = ToError(cli_->tasks->Create(tctx.get(), treq, &tresp))) {
    output.End();
    return Error::Format("could not create container-task: {}", e.err);
  }
  // Register for the exit before starting, so that no exit is missed.
  ctdapi::tasks::WaitResponse wresp;
  // Written by the waiting thread, as is wresp, and read only after the join, so no lock is
  // needed.
  grpc::Status wstatus;
  // The installer runs as long as its work takes, as under Docker; the
  // calls around it are bounded.
  auto wctx = cli_->ctxFor(std::chrono::milliseconds(0));
  std::thread waiter([&] {
    ctdapi::tasks::WaitRequest w;
    w.set_container_id(id);
    wstatus = cli_->tasks->Wait(wctx.get(), w, &wresp);
  });
  ctdapi::tasks::StartRequest sreq;
  ctdapi::tasks::StartResponse sresp;
  sreq.set_container_id(id);
  auto sctx = cli_->ctx();
  if (auto e = ToError(cli_->tasks->Start(sctx.get(), sreq, &sresp))) {
    // The wait has no time limit, and a task that did not start will not exit. Without the cancel
    // the join would block for good.
    wctx->TryCancel();
    waiter.join();
    output.End();
    return Error::Format("could not start container-task: {}", e.err);
  }
  log::Info("Waiting for container to complete ...");
  waiter.join();
  auto werr = ToError(wstatus);
  log::WithError(werr.err).Tracef("> task status: code={}", wresp.exit_status());
  // If the wait itself failed, the exit code is unknown and the task is left in place. The next
  // RunOnce with this name removes it by force.
  if (werr) {
    output.End();
    return Error::Format("container-task returned error: {}", werr.err);
  }
  ctdapi::tasks::DeleteTaskRequest dreq;
  ctdapi::tasks::DeleteResponse dresp;
  dreq.set_container_id(id);
  auto dctx = cli_->ctx();
  auto derr = ToError(cli_->tasks->Delete(dctx.get(), dreq, &dresp));
  // Called before either result is examined, so the output is complete for the caller even if the
  // deletion failed.
  output.End();
  if (derr) return Error::Format("container-task cleanup returned error: {}", derr.err);
  // A failed deletion is reported ahead of the task's own exit code. An exit status of 3 gives
  // "container-task returned non-zero exit code: 3", and the error also carries the 3 for callers
  // that need the number.
  if (wresp.exit_status() != 0) {
    return Error::FromExitStatus(fmt::format("container-task returned non-zero exit code: {}", wresp.exit_status()),
                                 static_cast<int>(wresp.exit_status()));
  }
  return {};
}

}  // namespace

namespace {

// `hostRun`: where this container sees the host's /run.
Result<std::unique_ptr<Base>> NewContainerdAt(const std::string& socket, const HandlerOptions& options,
                                              std::string hostRun) {
  // Checked first so that a wrong path gives a plain message about the file instead of a
  // connection error.
  if (Error e = CheckIsSocket(socket)) return {nullptr, e};
  log::Debugf("Connecting to ContainerD via unix://{}", socket);
  auto cli = DialContainerd(socket, options.runtimeCallTimeout);
  if (!cli) return {nullptr, Error::Format("error constructing containerd client: {}", "no channel")};
  auto rt = std::make_unique<ContainerdInstaller>(std::move(cli), options, std::move(hostRun));
  // A gRPC channel connects only when it is used, so having a client does not prove that a daemon
  // is there. This is the first real call, and selection moves on to the next runtime if it fails.
  if (Error e = rt->IsServing()) {
    // An answer that is not "serving" and no answer at all are told apart.
    if (e.message().empty()) return {nullptr, ErrContainerdNotServing()};
    return {nullptr, Error::Format("error checking if containerd serving: {}", e)};
  }
  return {std::make_unique<Base>(std::move(rt)), {}};
}

}  // namespace

Result<std::unique_ptr<Base>> NewContainerdInstallerAt(const std::string& socket,
                                                       const std::vector<HandlerOption>& options) {
  // The host's run directory is taken to be "/run" here, whatever the options say, because the
  // caller names the socket directly.
  return NewContainerdAt(socket, ApplyHandlerOptions(options), "/run");
}

Result<std::unique_ptr<Base>> newContainerdInstaller(const HandlerOptions& options) {
  // Found below the host's run directory, the socket's neighbours are there
  // too.
  std::string socket = LocateHostRunPath(kContainerdSocket, options.hostRunDir);
  // An unchanged socket path means that nothing was found below hostRunDir, so the FIFOs and state
  // directories are looked for in "/run" as well. Socket and FIFO directory must belong to the
  // same view of the host, or the shim would not find the FIFOs.
  std::string hostRun = socket == kContainerdSocket ? "/run" : options.hostRunDir;
  return NewContainerdAt(socket, options, hostRun);
}

}  // namespace qv::container
