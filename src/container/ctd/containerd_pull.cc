// The pull on containerd, done by the client as containerd's own client does
// it: resolve at the registry, fetch manifests, config and layers into the
// content store under one lease (with the labels that keep them from the
// garbage collector), record the image, then unpack the layers into
// overlayfs snapshots through the Diff service.
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "common/gofmt.h"
#include "common/gotime.h"
#include "common/log.h"
#include "container/ctd/containerd.h"
#include "container/ctd/containerd_api.h"
#include "container/ctd/containerd_progress.h"
#include "container/records.h"

namespace qv::container::ctd {

namespace {

using registry::Descriptor;
using json = nlohmann::json;

// Size at which store() sends a write: 4 << 20 = 4194304 bytes. Streamed bytes are gathered until
// they reach it, so such a write can exceed it by part of the last piece.
constexpr size_t kChunk = 4 << 20;
// Writes go out without waiting for each answer; the answers are read in
// batches, well before they could fill the stream's window.
constexpr int kMaxUnread = 32;
constexpr int kParallelLayers = 3;
constexpr const char* kLabelUncompressed = "containerd.io/uncompressed";
// A pull's lease outlives any pull; it runs out by itself if the monitor dies.
constexpr std::chrono::hours kPullLeaseExpiry{24};

// The kernel's machine names differ from the architecture names used in image indexes; unmapped,
// "x86_64" would not match an amd64 entry in PickPlatform. "armv7l" becomes "arm", and other names
// such as "riscv64" pass through as they are.
std::string HostArch() {
  struct utsname u {};
  uname(&u);
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (HasPrefix(m, "arm")) return "arm";
  return m;
}

bool IsIndex(const std::string& mt) { return mt == registry::kMediaDockerList || mt == registry::kMediaOCIIndex; }

Descriptor DescFromJSON(const json& j) {
  Descriptor d;
  if (!j.is_object()) return d;
  d.mediaType = j.value("mediaType", "");
  d.digest = j.value("digest", "");
  d.size = j.value("size", int64_t{0});
  if (j.contains("platform") && j["platform"].is_object()) {
    d.hasPlatform = true;
    d.platform.os = j["platform"].value("os", "");
    d.platform.architecture = j["platform"].value("architecture", "");
    d.platform.variant = j["platform"].value("variant", "");
  }
  return d;
}

// The manifest of an index for this host's platform (the first that fits;
// one without platform fields fits any).
Result<Descriptor> PickPlatform(const json& index) {
  if (!index.contains("manifests") || !index["manifests"].is_array()) {
    return {{}, Error::New("index without manifests")};
  }
  std::string arch = HostArch();
  for (const auto& m : index["manifests"]) {
    Descriptor d = DescFromJSON(m);
    if (!d.hasPlatform || (d.platform.os == "linux" && d.platform.architecture == arch)) return {d, {}};
  }
  return {{}, Error::Format("no match for platform in manifest: linux/{}", arch)};
}

// Names the snapshot of layers 0 to upto by the OCI chain ID rule. For diff IDs A, B, C and upto 2
// it hashes "A B", then hashes that digest, a space and C. The same layer on another base thus
// gets another name. With upto 0 the result is A itself, and an empty list gives an empty string.
std::string ChainOf(const std::vector<std::string>& diffIDs, size_t upto) {
  std::string chain;
  for (size_t i = 0; i <= upto && i < diffIDs.size(); ++i) {
    chain = i == 0 ? diffIDs[0] : registry::SHA256Digest(chain + " " + diffIDs[i]);
  }
  return chain;
}

// store() and ManifestBytes() use this as an existence test: no error means the blob is in the
// store, and an error sends them on to the registry.
CallError ContentInfo(const CtdClient& cli, const std::string& dg, ctdapi::content::Info* info = nullptr) {
  ctdapi::content::InfoRequest req;
  ctdapi::content::InfoResponse resp;
  req.set_digest(dg);
  auto ctx = cli.ctx();
  auto e = ToError(cli.content->Info(ctx.get(), req, &resp));
  if (!e && info) *info = resp.info();
  return e;
}

Result<std::string> ReadContent(const CtdClient& cli, const std::string& dg) {
  ctdapi::content::ReadContentRequest req;
  req.set_digest(dg);
  auto ctx = cli.ctx();
  auto rd = cli.content->Read(ctx.get(), req);
  std::string out;
  ctdapi::content::ReadContentResponse resp;
  while (rd->Read(&resp)) out += resp.data();
  // The read loop ends in the same way at the end of the data and on a failure; only the final
  // status tells a complete blob from a cut one, so the bytes gathered are dropped on error.
  if (auto e = ToError(rd->Finish())) return {"", e.err};
  return {std::move(out), {}};
}

Error UpdateLabel(const CtdClient& cli, const std::string& dg, const std::string& key, const std::string& value) {
  ctdapi::content::UpdateRequest req;
  ctdapi::content::UpdateResponse resp;
  req.mutable_info()->set_digest(dg);
  (*req.mutable_info()->mutable_labels())[key] = value;
  // The mask limits the update to this one label. Without it the request would replace the blob's
  // other labels too, among them references the garbage collector follows.
  req.mutable_update_mask()->add_paths("labels." + key);
  auto ctx = cli.ctx();
  return ToError(cli.content->Update(ctx.get(), req, &resp)).err;
}

// One call of the snapshot service: every request of an unpack names the
// overlay snapshotter and runs under the unpack's lease.
template <typename Req, typename Resp>
CallError SnapshotCall(const CtdClient& cli, const std::string& lease,
                       grpc::Status (ctdapi::snapshots::Snapshots::Stub::*method)(grpc::ClientContext*, const Req&,
                                                                                  Resp*),
                       Req& req, Resp* resp) {
  req.set_snapshotter(kSnapshotter);
  auto ctx = cli.ctx(lease);
  return ToError((cli.snapshots.get()->*method)(ctx.get(), req, resp));
}

// Unpacks the layers (in the content store) into overlayfs snapshots through
// the Diff service; snapshots already there are kept.
Error UnpackLayers(const CtdClient& cli, const std::string& lease, const std::string& configDigest,
                   const std::vector<Descriptor>& layers);

class Puller {
 public:
  Puller(const CtdClient& cli, registry::Resolver& res, std::string ref, std::string lease, ProgressTracker& pt)
      : cli_(cli), res_(res), ref_(std::move(ref)), lease_(std::move(lease)), pt_(pt) {}

  Error run(const std::map<std::string, std::string>& labels);
  // Needs a successful run() first, which fills in the config digest and the layers.
  Error unpack() { return UnpackLayers(cli_, lease_, configDigest_, layers_); }

 private:
  // Writes one object into the content store. With `data` the bytes are
  // already here (manifests); without, they stream from the registry.
  Error store(const Descriptor& d, const std::map<std::string, std::string>& labels, const std::string* data);
  Result<std::string> ManifestBytes(const Descriptor& d);

  const CtdClient& cli_;
  registry::Resolver& res_;
  std::string ref_, lease_;
  ProgressTracker& pt_;
  std::string configDigest_;
  std::vector<Descriptor> layers_;
};

// Runs one ingest as a session on a single stream: STAT opens it under the ref, WRITE messages
// carry the bytes at rising offsets, and COMMIT seals the blob under its digest together with the
// labels. Each message has an answer that must be read. A blob already in the store ends the call
// before a stream is opened.
Error Puller::store(const Descriptor& d, const std::map<std::string, std::string>& labels, const std::string* data) {
  if (!ContentInfo(cli_, d.digest)) return {};
  const std::string ingest = "layer-" + d.digest;
  auto ctx = cli_.ctxFor(kCtdTransferTimeout, lease_);
  auto stream = cli_.content->Write(ctx.get());
  ctdapi::content::WriteContentRequest req;
  ctdapi::content::WriteContentResponse resp;
  req.set_action(ctdapi::content::STAT);
  req.set_ref(ingest);
  req.set_total(d.size);
  req.set_expected(d.digest);
  // Each return after the stream is opened goes through here, since the call's status comes only
  // with Finish. The daemon's status outranks `mine`, so a bare "content writer closed" gives way
  // to the actual cause. `mine` is returned when the session itself ended well, for instance after
  // a failed registry fetch.
  auto finish = [&](Error mine) -> Error {
    stream->WritesDone();
    // The daemon answers once more as it ends the session; read it all first.
    while (stream->Read(&resp)) {
    }
    auto e = ToError(stream->Finish());
    if (e.AlreadyExists()) return {};  // fetched by another pull meanwhile
    if (e) return e.err;
    return mine;
  };
  if (!stream->Write(req) || !stream->Read(&resp)) return finish(Error::New("content writer closed"));

  int64_t offset = 0;
  int unread = 0;
  // Reads answers until `keep` are outstanding. A refused write shows up here as a failed Read,
  // and finish() then gets the reason.
  auto drain = [&](int keep) -> Error {
    for (; unread > keep; --unread) {
      if (!stream->Read(&resp)) return Error::New("content writer closed");
    }
    return {};
  };
  auto send = [&](std::string_view chunk) -> Error {
    ctdapi::content::WriteContentRequest w;
    w.set_action(ctdapi::content::WRITE);
    w.set_offset(offset);
    w.set_total(d.size);
    w.set_data(chunk.data(), chunk.size());
    if (!stream->Write(w)) return Error::New("content writer closed");
    ++unread;
    // Each write starts where the last one ended, and COMMIT gives the final sum. Data of two full
    // chunks and 100 bytes is written at 0, 4194304 and 8388608 and committed at 8388708.
    offset += static_cast<int64_t>(chunk.size());
    return unread >= kMaxUnread ? drain(0) : Error();
  };
  Error err;
  if (data) {
    for (size_t i = 0; i < data->size() && !err; i += kChunk) {
      err = send(std::string_view(*data).substr(i, kChunk));
    }
  } else {
    std::string buf;
    buf.reserve(kChunk);
    err = res_.Fetch(ref_, d, [&](std::string_view piece) -> Error {
      buf.append(piece);
      if (buf.size() < kChunk) return {};
      Error e = send(buf);
      // set_data has copied the bytes into the request, so the buffer can be reused as soon as
      // send() returns, even with the answer still unread.
      buf.clear();
      return e;
    });
    // Sends the tail that never reached kChunk. An empty blob skips this and is committed at
    // offset 0 without a write.
    if (!err && !buf.empty()) err = send(buf);
  }
  // Outstanding answers must be read before COMMIT goes out; otherwise the Read that follows it
  // would take a write's answer for the commit's.
  if (!err) err = drain(0);
  if (err) return finish(err);
  ctdapi::content::WriteContentRequest c;
  c.set_action(ctdapi::content::COMMIT);
  c.set_offset(offset);
  c.set_total(d.size);
  c.set_expected(d.digest);
  for (const auto& [k, v] : labels) (*c.mutable_labels())[k] = v;
  if (!stream->Write(c) || !stream->Read(&resp)) return finish(Error::New("content writer closed"));
  return finish({});
}

// Returns the bytes instead of storing them, because run() has to parse a manifest to learn its
// children and stores it only after them. Bytes from the registry are hashed here, as they are
// used before the store can check them against the digest.
Result<std::string> Puller::ManifestBytes(const Descriptor& d) {
  if (!ContentInfo(cli_, d.digest)) return ReadContent(cli_, d.digest);
  std::string body;
  Error e = res_.Fetch(ref_, d, [&](std::string_view p) -> Error {
    body.append(p);
    return {};
  });
  if (e) return {"", e};
  if (registry::SHA256Digest(body) != d.digest) {
    return {"", Error::Format("digest mismatch for {}", d.digest)};
  }
  return {std::move(body), {}};
}

// Resolves ref_, narrows an index down to the host's manifest, stores the blobs from the bottom up
// and writes the image record last, so a fetch that fails part-way creates no record naming
// incomplete content.
Error Puller::run(const std::map<std::string, std::string>& labels) {
  auto top = res_.Resolve(ref_);
  if (top.err) return top.err;
  Descriptor d = top.value;
  pt_.registerCb(d);
  if (d.mediaType == registry::kMediaDockerSchema1) {
    return Error::Format("{}: legacy schema 1 manifests are not supported", ref_);
  }
  auto body = ManifestBytes(d);
  if (body.err) return body.err;
  // With exceptions off, bad JSON gives a discarded value, for which is_object() is false; one
  // test covers both malformed text and the wrong shape.
  json j = json::parse(body.value, nullptr, false);
  if (!j.is_object()) return Error::Format("invalid manifest {}", d.digest);
  Descriptor indexDesc;
  std::string indexBody;
  if (IsIndex(d.mediaType) || (d.mediaType.empty() && j.contains("manifests"))) {
    auto m = PickPlatform(j);
    if (m.err) return m.err;
    // The index is set aside before d and body are overwritten with the platform's manifest. It is
    // stored after that manifest and then becomes the image's target.
    indexDesc = d;
    indexBody = std::move(body.value);
    d = m.value;
    pt_.registerCb(d);
    body = ManifestBytes(d);
    if (body.err) return body.err;
    j = json::parse(body.value, nullptr, false);
    if (!j.is_object()) return Error::Format("invalid manifest {}", d.digest);
  }
  if (!j.contains("config") || !j.contains("layers") || !j["layers"].is_array()) {
    return Error::Format("unsupported manifest {} ({})", d.digest, d.mediaType);
  }
  Descriptor config = DescFromJSON(j["config"]);
  configDigest_ = config.digest;
  layers_.clear();
  for (const auto& l : j["layers"]) layers_.push_back(DescFromJSON(l));

  // Children first, so that nothing labelled refers to content not yet there.
  pt_.registerCb(config);
  if (Error e = store(config, {}, nullptr)) return e;
  std::atomic<size_t> next{0};
  std::mutex mu;
  Error firstErr;
  std::vector<std::jthread> workers;
  for (int w = 0; w < kParallelLayers && w < static_cast<int>(layers_.size()); ++w) {
    workers.emplace_back([&] {
      // Workers draw the next index from a shared counter, so no layer is taken twice. With 5
      // layers, the three workers take 0, 1 and 2, and the first to finish takes 3. After an error
      // the others complete the layer in hand and then quit.
      for (size_t i; (i = next++) < layers_.size();) {
        {
          std::lock_guard lk(mu);
          if (firstErr) return;
        }
        pt_.registerCb(layers_[i]);
        if (Error e = store(layers_[i], {}, nullptr)) {
          std::lock_guard lk(mu);
          if (!firstErr) firstErr = e;
          return;
        }
      }
    });
  }
  // Destroying the jthreads joins them. Only after this may firstErr be read without the lock.
  workers.clear();
  if (firstErr) return firstErr;

  std::map<std::string, std::string> mlabels{{"containerd.io/gc.ref.content.config", config.digest}};
  for (size_t i = 0; i < layers_.size(); ++i) {
    // Label keys must differ, so the layer's position is appended: l.0, l.1 and so on. The
    // collector follows labels with this prefix to the digest in the value.
    mlabels[fmt::format("containerd.io/gc.ref.content.l.{}", i)] = layers_[i].digest;
  }
  if (Error e = store(d, mlabels, &body.value)) return e;
  Descriptor target = d;
  if (!indexDesc.digest.empty()) {
    // Only the manifest of the chosen platform gets a reference, as run() does not fetch the
    // index's other entries.
    if (Error e = store(indexDesc, {{"containerd.io/gc.ref.content.m.0", d.digest}}, &indexBody)) return e;
    target = indexDesc;
  }

  ctdapi::images::CreateImageRequest creq;
  auto* img = creq.mutable_image();
  img->set_name(ref_);
  for (const auto& [k, v] : labels) (*img->mutable_labels())[k] = v;
  img->mutable_target()->set_media_type(target.mediaType);
  img->mutable_target()->set_digest(target.digest);
  img->mutable_target()->set_size(target.size);
  ctdapi::images::CreateImageResponse cresp;
  auto ctx = cli_.ctx(lease_);
  auto e = ToError(cli_.images->Create(ctx.get(), creq, &cresp));
  // A name pulled before already has a record; the update points it at the new target. No field
  // mask is set, so its labels are replaced as well.
  if (e.AlreadyExists()) {
    ctdapi::images::UpdateImageRequest ureq;
    *ureq.mutable_image() = creq.image();
    ctdapi::images::UpdateImageResponse uresp;
    auto uctx = cli_.ctx(lease_);
    e = ToError(cli_.images->Update(uctx.get(), ureq, &uresp));
  }
  return e.err;
}

// Works from the bottom layer up, pairing layer i of the manifest with diff ID i of the config. If
// the chain has no snapshot yet, Prepare makes a writable one on the parent, Apply extracts the
// blob into its mounts, and Commit names it by the chain ID. `parent` carries the last chain, so a
// rerun resumes after the layers already committed.
Error UnpackLayers(const CtdClient& cli, const std::string& lease, const std::string& configDigest,
                   const std::vector<Descriptor>& layers) {
  auto cfg = ReadContent(cli, configDigest);
  if (cfg.err) return cfg.err;
  json c = json::parse(cfg.value, nullptr, false);
  std::vector<std::string> diffIDs;
  if (c.is_object() && c.contains("rootfs") && c["rootfs"].contains("diff_ids")) {
    for (const auto& d : c["rootfs"]["diff_ids"]) diffIDs.push_back(d.get<std::string>());
  }
  // A config that is not valid JSON leaves diffIDs empty and is caught here too when the manifest
  // has layers.
  if (diffIDs.size() != layers.size()) {
    return Error::Format("mismatched image rootfs and manifest layers");
  }
  std::string parent;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string chain = ChainOf(diffIDs, i);
    using Snapshots = ctdapi::snapshots::Snapshots::Stub;
    ctdapi::snapshots::StatSnapshotRequest sreq;
    sreq.set_key(chain);
    ctdapi::snapshots::StatSnapshotResponse sresp;
    if (!SnapshotCall(cli, lease, &Snapshots::Stat, sreq, &sresp)) {
      parent = chain;
      continue;
    }
    // The clock value keeps this working key from clashing with the leftover of an earlier attempt
    // at the same chain; the lasting name comes with Commit.
    std::string key = fmt::format("extract-{} {}", std::chrono::steady_clock::now().time_since_epoch().count(), chain);
    ctdapi::snapshots::PrepareSnapshotRequest preq;
    preq.set_key(key);
    preq.set_parent(parent);
    ctdapi::snapshots::PrepareSnapshotResponse presp;
    if (auto e = SnapshotCall(cli, lease, &Snapshots::Prepare, preq, &presp)) return e.err;
    auto removeKey = [&] {
      ctdapi::snapshots::RemoveSnapshotRequest r;
      r.set_key(key);
      google::protobuf::Empty none;
      // The layer's own failure is what the pull reports; a snapshot left
      // behind is the garbage collector's once the lease expires.
      if (auto e = SnapshotCall(cli, lease, &Snapshots::Remove, r, &none))
        log::WithError(e.err).Debugf("> remove {}", key);
    };

    ctdapi::diff::ApplyRequest areq;
    areq.mutable_diff()->set_media_type(layers[i].mediaType);
    areq.mutable_diff()->set_digest(layers[i].digest);
    areq.mutable_diff()->set_size(layers[i].size);
    *areq.mutable_mounts() = presp.mounts();
    ctdapi::diff::ApplyResponse aresp;
    auto actx = cli.ctxFor(kCtdTransferTimeout, lease);
    if (auto e = ToError(cli.diff->Apply(actx.get(), areq, &aresp))) {
      removeKey();
      return Error::Wrap(fmt::format("failed to extract layer {}", diffIDs[i]), e.err);
    }
    // A diff ID is the digest of the uncompressed layer, so this checks what was extracted, not
    // only what was downloaded. A mismatch must not be committed, since later unpacks would reuse
    // the snapshot by its name.
    if (aresp.applied().digest() != diffIDs[i]) {
      removeKey();
      return Error::Format("wrong diff id calculated on extraction {}", Quote(aresp.applied().digest()));
    }
    ctdapi::snapshots::CommitSnapshotRequest creq;
    creq.set_name(chain);
    creq.set_key(key);
    google::protobuf::Empty none;
    // AlreadyExists means another unpack committed the same chain in the meantime. Its snapshot
    // stands for the same layers, so only the working one is removed and the loop goes on with
    // that chain as parent.
    if (auto e = SnapshotCall(cli, lease, &Snapshots::Commit, creq, &none)) {
      removeKey();
      if (!e.AlreadyExists()) return Error::Wrap(fmt::format("failed to commit snapshot {}", key), e.err);
    }
    // Later unpacks skip the decompression through this label.
    if (Error e = UpdateLabel(cli, layers[i].digest, kLabelUncompressed, diffIDs[i])) return e;
    parent = chain;
  }
  // The image's config keeps its snapshots from the garbage collector.
  if (!parent.empty()) {
    // Labelling the top chain is enough, as each snapshot keeps its parent. The key ends in the
    // snapshotter's name because the collector looks the snapshot up there.
    return UpdateLabel(cli, configDigest, std::string("containerd.io/gc.ref.snapshot.") + kSnapshotter, parent);
  }
  return {};
}

// The image's manifest for this host as the content store holds it (an
// index's entry for the platform).
Result<json> LocalManifest(const CtdClient& cli, const std::string& targetDigest, const std::string& targetMediaType) {
  auto body = ReadContent(cli, targetDigest);
  if (body.err) return {{}, body.err};
  json j = json::parse(body.value, nullptr, false);
  if (!j.is_object()) return {{}, Error::Format("invalid manifest {}", targetDigest)};
  if (IsIndex(targetMediaType) || j.contains("manifests")) {
    auto m = PickPlatform(j);
    if (m.err) return {{}, m.err};
    body = ReadContent(cli, m.value.digest);
    if (body.err) return {{}, body.err};
    j = json::parse(body.value, nullptr, false);
  }
  if (!j.is_object() || !j.contains("config")) return {{}, Error::Format("invalid manifest {}", targetDigest)};
  return {std::move(j), {}};
}

}  // namespace

// The lease is declared first and so outlives the puller and both phases; it holds blobs and
// snapshots until labels and the image record tie them together. The reporter is stopped before
// the fetch's result is examined, so no progress line follows the completion message. `progress`
// has to stay valid until then.
Error PullImage(const CtdClient& cli, registry::Resolver& resolver, const std::string& ref,
                const std::map<std::string, std::string>& labels, Writer& progress) {
  CtdLease lease(cli);
  if (Error e = lease.Create("qv-pull", kPullLeaseExpiry)) return Error::Wrap("error fetching image", e);
  ProgressTracker pt(&cli);
  Puller p(cli, resolver, ref, lease.id(), pt);
  pt.startReporing(progress, 1.5);
  Error err = p.run(labels);
  pt.stop();
  if (err) return Error::Wrap("error fetching image", err);
  log::Info("Image fetch completed.  Unpacking...");
  if (Error e = p.unpack()) return Error::Wrap("error unpacking image", e);
  log::Info("Image unpack completed");
  return {};
}

// Builds the snapshots of an image whose content is already in the store, without a registry.
// UnpackLayers skips chains that exist, so for an unpacked image this does little more than set
// the config's label again.
Error UnpackImage(const CtdClient& cli, const std::string& targetDigest, const std::string& targetMediaType) {
  auto [j, err] = LocalManifest(cli, targetDigest, targetMediaType);
  if (err) return Error::Wrap("error unpacking image", err);
  if (!j.contains("layers") || !j["layers"].is_array()) {
    return Error::Format("error unpacking image: unsupported manifest {}", targetDigest);
  }
  std::vector<Descriptor> layers;
  for (const auto& l : j["layers"]) layers.push_back(DescFromJSON(l));
  CtdLease lease(cli);
  if (Error e = lease.Create("qv-unpack", kPullLeaseExpiry)) return Error::Wrap("error unpacking image", e);
  if (Error e = UnpackLayers(cli, lease.id(), DescFromJSON(j["config"]).digest, layers)) {
    return Error::Wrap("error unpacking image", e);
  }
  return {};
}

// Follows the target to the host's manifest and from there to the config blob, all in the local
// store. chainID names the top snapshot, the one UnpackLayers commits last, and stays empty when
// the config lists no diff IDs.
Result<ImageConfig> ReadImageConfig(const CtdClient& cli, const std::string& targetDigest,
                                    const std::string& targetMediaType) {
  ImageConfig out;
  auto [j, err] = LocalManifest(cli, targetDigest, targetMediaType);
  if (err) return {out, err};
  auto cfg = ReadContent(cli, j["config"].value("digest", ""));
  if (cfg.err) return {out, cfg.err};
  json c = json::parse(cfg.value, nullptr, false);
  if (!c.is_object()) return {out, Error::New("invalid image configuration")};
  if (c.contains("config") && c["config"].is_object()) {
    const json& cc = c["config"];
    if (cc.contains("Env")) out.env = jstrings(cc["Env"]);
    if (cc.contains("Entrypoint")) out.entrypoint = jstrings(cc["Entrypoint"]);
    if (cc.contains("Cmd")) out.cmd = jstrings(cc["Cmd"]);
    out.workingDir = cc.value("WorkingDir", "");
    out.user = cc.value("User", "");
  }
  std::vector<std::string> diffIDs;
  if (c.contains("rootfs") && c["rootfs"].contains("diff_ids")) diffIDs = jstrings(c["rootfs"]["diff_ids"]);
  // With three diff IDs the last index is 2. The guard keeps size() - 1 from wrapping round on an
  // empty list.
  if (!diffIDs.empty()) out.chainID = ChainOf(diffIDs, diffIDs.size() - 1);
  return {out, {}};
}

}  // namespace qv::container::ctd
