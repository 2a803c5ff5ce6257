// The containerd services the handler calls, over one gRPC connection to the
// daemon's socket, every call in the namespace "k8s.io" (and, during a pull,
// under the pull's lease).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/errors.h"
#include "container/handler.h"
#include "github.com/containerd/containerd/api/services/containers/v1/containers.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/diff/v1/diff.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/leases/v1/leases.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/snapshots/v1/snapshots.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/tasks/v1/tasks.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/version/v1/version.grpc.pb.h"

namespace qv::container {

namespace ctdapi {
namespace containers = ::containerd::services::containers::v1;
namespace content = ::containerd::services::content::v1;
namespace diff = ::containerd::services::diff::v1;
namespace images = ::containerd::services::images::v1;
namespace leases = ::containerd::services::leases::v1;
namespace snapshots = ::containerd::services::snapshots::v1;
namespace tasks = ::containerd::services::tasks::v1;
namespace version = ::containerd::services::version::v1;
}  // namespace ctdapi

inline constexpr const char* kContainerdNamespace = "k8s.io";

// A call's outcome: the daemon's message as containerd's own client shows it
// ("container \"x\" in namespace \"k8s.io\": not found"), with the status code
// kept for the callers that branch on it.
struct [[nodiscard]] CallError {
  Error err;
  grpc::StatusCode code = grpc::StatusCode::OK;
  explicit operator bool() const { return static_cast<bool>(err); }
  bool NotFound() const { return code == grpc::StatusCode::NOT_FOUND; }
  bool AlreadyExists() const { return code == grpc::StatusCode::ALREADY_EXISTS; }
};
CallError ToError(const grpc::Status& st);

// A layer's transfer into the store or its unpack lasts as long as its size
// asks, not as long as an answer does.
inline constexpr std::chrono::minutes kCtdTransferTimeout{30};

class CtdClient {
 public:
  CtdClient(std::shared_ptr<grpc::Channel> ch, std::chrono::milliseconds callTimeout);

  // A fresh call context in the namespace, under the lease when one is set,
  // bounded by the call time-out.
  std::unique_ptr<grpc::ClientContext> ctx(const std::string& lease = "") const;
  // The same for a call whose length is its work's: bounded by `bound`, or
  // by nothing when it is zero.
  std::unique_ptr<grpc::ClientContext> ctxFor(std::chrono::milliseconds bound, const std::string& lease = "") const;

  std::chrono::milliseconds callTimeout;

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<ctdapi::containers::Containers::Stub> containers;
  std::unique_ptr<ctdapi::content::Content::Stub> content;
  std::unique_ptr<ctdapi::diff::Diff::Stub> diff;
  std::unique_ptr<ctdapi::images::Images::Stub> images;
  std::unique_ptr<ctdapi::leases::Leases::Stub> leases;
  std::unique_ptr<ctdapi::snapshots::Snapshots::Stub> snapshots;
  std::unique_ptr<ctdapi::tasks::Tasks::Stub> tasks;
  std::unique_ptr<ctdapi::version::Version::Stub> version;
};

// A lease keeps everything made under it (content, snapshots) from the
// garbage collector until a record references it, then is deleted; it runs
// out by itself after `expiry` if the monitor dies first.
class CtdLease {
 public:
  explicit CtdLease(const CtdClient& cli) : cli_(cli) {}
  ~CtdLease();
  CtdLease(const CtdLease&) = delete;
  CtdLease& operator=(const CtdLease&) = delete;

  // Makes the lease "<prefix>-<nanoseconds>".
  Error Create(const std::string& prefix, std::chrono::seconds expiry);
  const std::string& id() const { return id_; }

 private:
  const CtdClient& cli_;
  std::string id_;
};

// A fresh active snapshot `key` on `parent` in `snapshotter`, with the lease
// that keeps it from a collection until a container record names it; the
// lease goes when this value does.
struct HeldSnapshot {
  std::unique_ptr<CtdLease> lease;
  ctdapi::snapshots::PrepareSnapshotResponse prepared;
};
Result<HeldSnapshot> PrepareHeldSnapshot(const CtdClient& cli, const std::string& snapshotter, const std::string& key,
                                         const std::string& parent);

// A client on "unix://<socket>"; the connection is made on first use.
std::unique_ptr<CtdClient> DialContainerd(const std::string& socket,
                                          std::chrono::milliseconds callTimeout = kRuntimeCallTimeout);

}  // namespace qv::container
