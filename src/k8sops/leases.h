// Leases (coordination.k8s.io/v1) as cluster-wide locks: read, create and
// update with the resource version for optimistic concurrency, and on top
// the lock's moves: take a free, expired or own lease, renew it, give it
// back. Also the one ConfigMap read the upgrade budget needs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "k8sops/ops.h"

namespace qv::k8s {

using SysTime = std::chrono::system_clock::time_point;

struct Lease {
  std::string name;
  std::string nameSpace;
  std::string holder;  // empty: free
  int durationSeconds = 0;
  SysTime acquireTime{};  // the epoch when unset
  SysTime renewTime{};
  int transitions = 0;
  std::string resourceVersion;

  // Nobody holds it, or its holder has not renewed it within its duration.
  bool IsFree(SysTime now) const;
};

struct [[nodiscard]] LeaseResult {
  Lease value;
  Error err;
  int code = 0;
  bool IsNotFound() const { return code == 404; }
  bool IsConflict() const { return code == 409; }
};

// The API's MicroTime form, "2006-01-02T15:04:05.000000Z", and back (the
// epoch for anything else).
std::string FormatMicroTime(SysTime t);
SysTime ParseMicroTime(const std::string& text);

Lease LeaseFromObject(const Object& obj);
Object LeaseToObject(const Lease& lease);

class LeaseClient {
 public:
  virtual ~LeaseClient() = default;
  virtual LeaseResult Get(const std::string& nameSpace, const std::string& name) = 0;
  // 409 when it exists already.
  virtual LeaseResult Create(const Lease& lease) = 0;
  // Replaces the lease of `lease.resourceVersion`; 409 when it changed since.
  virtual LeaseResult Update(const Lease& lease) = 0;
  virtual ObjectResult GetConfigMap(const std::string& nameSpace, const std::string& name) = 0;
};

// Over the API as the options say (KUBECONFIG or the in-cluster account,
// loaded on first use and again after a failure).
std::unique_ptr<LeaseClient> NewLeaseClient(std::vector<OpsOption> options = {});

// The lease's holder tried to take it: `taken`, or the lease as it stands
// (held by someone else, `value.holder`).
struct [[nodiscard]] TakeResult {
  bool taken = false;
  Lease value;
  Error err;
};
// Takes the lease for `holder` when it is missing (created), free, expired
// (taken over) or already `holder`'s (renewed). A lost race is no error: not taken.
TakeResult TakeLease(LeaseClient& c, const std::string& nameSpace, const std::string& name, const std::string& holder,
                     std::chrono::seconds duration, SysTime now);
// Renews the lease of `holder`. ErrLeaseLost when somebody else holds it now.
LeaseResult RenewLease(LeaseClient& c, const std::string& nameSpace, const std::string& name, const std::string& holder,
                       SysTime now);
// Frees the lease when `holder` still holds it; no error when it does not.
Error GiveBackLease(LeaseClient& c, const std::string& nameSpace, const std::string& name, const std::string& holder);

const Error& ErrLeaseLost();

}  // namespace qv::k8s
