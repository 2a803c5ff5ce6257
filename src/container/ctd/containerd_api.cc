// The gRPC connection to containerd and the conversion of its answers.
#include "container/ctd/containerd_api.h"

#include <fmt/format.h>

#include "common/gotime.h"
#include "common/log.h"

namespace qv::container {

namespace {
// A container's creation takes seconds; its lease runs out long after.
constexpr std::chrono::hours kRunLeaseExpiry{1};
}  // namespace

// An OK status becomes an empty CallError that tests false, so callers can write `if (auto e =
// ToError(...))` around a call and still branch on the code inside.
CallError ToError(const grpc::Status& st) {
  if (st.ok()) return {};
  return {Error::New(st.error_message()), st.error_code()};
}

CtdClient::CtdClient(std::shared_ptr<grpc::Channel> ch, std::chrono::milliseconds callTimeout)
    : callTimeout(callTimeout),
      channel(ch),
      containers(ctdapi::containers::Containers::NewStub(ch)),
      content(ctdapi::content::Content::NewStub(ch)),
      diff(ctdapi::diff::Diff::NewStub(ch)),
      images(ctdapi::images::Images::NewStub(ch)),
      leases(ctdapi::leases::Leases::NewStub(ch)),
      snapshots(ctdapi::snapshots::Snapshots::NewStub(ch)),
      tasks(ctdapi::tasks::Tasks::NewStub(ch)),
      version(ctdapi::version::Version::NewStub(ch)) {}

std::unique_ptr<grpc::ClientContext> CtdClient::ctx(const std::string& lease) const {
  return ctxFor(callTimeout, lease);
}

// gRPC allows a ClientContext to serve one call only, so each call needs its own.
std::unique_ptr<grpc::ClientContext> CtdClient::ctxFor(std::chrono::milliseconds bound,
                                                       const std::string& lease) const {
  auto c = std::make_unique<grpc::ClientContext>();
  c->AddMetadata("containerd-namespace", kContainerdNamespace);
  if (!lease.empty()) c->AddMetadata("containerd-lease", lease);
  // The deadline is a fixed point in time that counts from here, not from the call's start, so
  // make the context just before its call.
  if (bound.count() > 0) c->set_deadline(std::chrono::system_clock::now() + bound);
  return c;
}

CtdLease::~CtdLease() {
  // The id is empty unless Create succeeded, and then the daemon has nothing to delete.
  if (id_.empty()) return;
  ctdapi::leases::DeleteRequest d;
  d.set_id(id_);
  google::protobuf::Empty none;
  auto ctx = cli_.ctx();
  // What was made under it is referenced by now; a lease left behind runs out.
  if (auto e = ToError(cli_.leases->Delete(ctx.get(), d, &none)))
    log::WithError(e.err).Debugf("Could not delete lease {}", id_);
}

Error CtdLease::Create(const std::string& prefix, std::chrono::seconds expiry) {
  auto now = std::chrono::system_clock::now();
  ctdapi::leases::CreateRequest lreq;
  lreq.set_id(fmt::format("{}-{}", prefix, now.time_since_epoch().count()));
  // Whole seconds, rounded down: a clock at 1000.7 s with an expiry of 3600 s gives 4600.
  auto until = std::chrono::duration_cast<std::chrono::seconds>((now + expiry).time_since_epoch()).count();
  (*lreq.mutable_labels())["containerd.io/gc.expire"] = FormatTime(UTCTime(until), "2006-01-02T15:04:05Z07:00");
  ctdapi::leases::CreateResponse lresp;
  auto lctx = cli_.ctx();
  if (auto e = ToError(cli_.leases->Create(lctx.get(), lreq, &lresp))) return e.err;
  // Set only once the daemon has accepted the lease, since the destructor deletes whatever is
  // named here. A second Create would replace the id and leave the first lease to its expiry.
  id_ = lreq.id();
  return {};
}

Result<HeldSnapshot> PrepareHeldSnapshot(const CtdClient& cli, const std::string& snapshotter, const std::string& key,
                                         const std::string& parent) {
  // CtdLease can be neither copied nor moved; the pointer lets the result move out while the lease
  // stays alive. It refers to `cli`, which must outlive the result.
  HeldSnapshot out{std::make_unique<CtdLease>(cli), {}};
  if (Error e = out.lease->Create("qv-run", kRunLeaseExpiry)) return {{}, e};
  ctdapi::snapshots::PrepareSnapshotRequest req;
  req.set_snapshotter(snapshotter);
  req.set_key(key);
  req.set_parent(parent);
  auto ctx = cli.ctx(out.lease->id());
  // On failure `out` is destroyed on return, which deletes the lease just made.
  if (auto e = ToError(cli.snapshots->Prepare(ctx.get(), req, &out.prepared))) return {{}, e.err};
  return {std::move(out), {}};
}

std::unique_ptr<CtdClient> DialContainerd(const std::string& socket, std::chrono::milliseconds callTimeout) {
  grpc::ChannelArguments args;
  // Content reads and writes move blobs in large pieces.
  args.SetMaxReceiveMessageSize(16 << 20);
  // 16 << 20 is 16,777,216 bytes; a larger message in either direction fails its call.
  args.SetMaxSendMessageSize(16 << 20);
  auto ch = grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args);
  return std::make_unique<CtdClient>(ch, callTimeout);
}

}  // namespace qv::container
