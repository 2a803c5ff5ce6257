// The container handler's vocabulary: runtime names, pull policies, image
// listings and the package's fixed errors.
#include "container/handler.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qv::container {

// The match is exact and case-sensitive, so an empty or capitalised name is not valid.
bool Type::IsValid() const { return v_ == "docker" || v_ == "containerd" || v_ == "cri"; }

bool PullPolicy::IsValid() const { return v_ == "Always" || v_ == "IfNotPresent" || v_ == "Never"; }

bool PullPolicy::OneOf(std::initializer_list<PullPolicy> policies) const {
  // An empty list gives false.
  return std::any_of(policies.begin(), policies.end(), [this](const PullPolicy& p) { return p.v_ == v_; });
}

std::string ImageInfoJSON(const std::vector<ImageInfo>& images) {
  // The ordered variant keeps the keys as written below, where the plain json type would sort them
  // and put "Digest" first. Starting from an explicit array makes an empty listing "[]" and not
  // "null".
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : images) {
    out.push_back({{"Id", i.ID}, {"Repo", i.Repo}, {"Tag", i.Tag}, {"Digest", i.Digest}, {"Size", i.Size}});
  }
  // dump() throws on text that is not valid UTF-8, so the strings of each row must be UTF-8.
  return out.dump();
}

const Error& ErrContainerNotFound() {
  // Built on the first call and then shared, as are the errors below; callers get a reference to
  // that one object.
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

}  // namespace qv::container
