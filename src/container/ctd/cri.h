// The CRI handler's entry points beyond the Handler interface, and the pure
// conversions between bind strings and CRI mounts that tests use directly.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "container/handler_base.h"

namespace qv::container {

// The CRI handler connected to the runtime on the socket (the WithCriSocket
// option's), speaking `apiVersion` ("v1", "v1alpha2") or, when empty, the
// version the runtime answers to; NewCriInstaller leaves it unconnected when
// no socket is given.
Result<std::unique_ptr<Base>> NewCriInstallerAt(const std::string& socket,
                                                std::chrono::milliseconds callTimeout = kRuntimeCallTimeout,
                                                const std::string& apiVersion = "");

namespace cri {

// Mount propagation as CRI numbers it.
inline constexpr int kPropagationPrivate = 0;
inline constexpr int kPropagationBidirectional = 2;

struct CriMount {
  std::string hostPath;
  std::string containerPath;
  bool readonly = false;
  int propagation = kPropagationPrivate;
};

std::vector<std::string> mountsToBinds(const std::vector<CriMount>& mounts);
std::vector<CriMount> bindsToMounts(const std::vector<std::string>& binds);

struct KeyValue {
  std::string key, value;
};
std::vector<KeyValue> criStringList2KeyValue(const std::vector<std::string>& list, const std::string& sep);

// One row of the image listing from a CRI image record.
ImageInfo ListedImage(const std::string& id, const std::vector<std::string>& repoTags,
                      const std::vector<std::string>& repoDigests, uint64_t size);

// The text from the first "sha256:" on; the whole text when "sha256:" is not
// found after the first character.
std::string FromSha256(const std::string& s);

}  // namespace cri
}  // namespace qv::container
