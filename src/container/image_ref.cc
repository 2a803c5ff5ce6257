// The image reference expression the runtimes read references with.
#include "container/image_ref.h"

#include <re2/re2.h>

namespace qv::container {

ImageRefMatch MatchImageRef(const std::string& image) {
  static const RE2 re(R"((.+)/([^@:]+)(?:@sha256:([0-9a-f]+)|:.+)|sha256:([0-9a-f]+))");
  ImageRefMatch m;
  m.matched = RE2::PartialMatch(image, re, &m.registryRepo, &m.name, &m.digest, &m.bareDigest);
  return m;
}

}  // namespace qv::container
