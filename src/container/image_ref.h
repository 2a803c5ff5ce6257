// Matching an image reference into its registry/repository, name and digest.
#pragma once

#include <string>

namespace qv::container {

// The image reference expression and its groups: 1 registry/repository,
// 2 image name, 3 digest after "@sha256:", 4 digest of a bare "sha256:".
struct ImageRefMatch {
  bool matched = false;
  std::string registryRepo, name, digest, bareDigest;
};
ImageRefMatch MatchImageRef(const std::string& image);

}  // namespace qv::container
