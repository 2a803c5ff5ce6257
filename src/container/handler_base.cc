// The operations every handler shares: the pull decision, product image
// naming, clean-up and config sorting.
#include "container/handler_base.h"

#include <algorithm>
#include <chrono>

#include "common/anonymize.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"
#include "container/registries.h"
#include "utils/logutil.h"
#include "utils/strutil.h"

namespace qv::container {

// ---- sorting ---------------------------------------------------------------

void Base::SortConfigElements(SimpleContainerConfig* config) { SortConfigElementsIn(config); }

void SortConfigElementsIn(SimpleContainerConfig* config) {
  // The two lists are handled apart: if one cannot be sorted it stays as it was, and the other is
  // still sorted. A null config is left alone.
  if (!config) return;
  auto binds = utils::SortAndUniq(
      config->Binds,
      [](const std::string& b) -> Result<std::string> {
        // Mounts are keyed by destination: "/a:/b:ro" splits into "/a", "/b" and "ro", and its key
        // is "/b". An entry without a colon has no destination, and its error leaves the whole
        // list unsorted.
        auto parts = Split(b, ":");
        if (parts.size() < 2) return {{}, Error::Format("INTERNAL ERROR: Invalid mount detected: '{}'", b)};
        return {parts[1], {}};
      },
      utils::WarnDuplicate);
  if (binds.err) {
    log::WithError(binds.err).Error("Error sorting mounts  (skipped)");
  } else {
    config->Binds = std::move(binds.value);
  }
  auto env = utils::SortAndUniq(
      config->Env,
      [](const std::string& e) -> Result<std::string> {
        // Splitting into at most two parts keeps later equals signs out of the key: "A=b=c" has
        // the key "A". An entry without "=" is its own key.
        return {SplitN(e, "=", 2)[0], {}};
      },
      // Both entries are masked: the environment carries registry and proxy secrets.
      [](std::string_view a, std::string_view kept, std::string_view c, std::string_view added, std::string_view e) {
        utils::WarnDuplicate(a, MaskEnvEntry(kept), c, MaskEnvEntry(added), e);
      });
  if (env.err) {
    log::WithError(env.err).Error("Error sorting env-vars  (skipped)");
  } else {
    config->Env = std::move(env.value);
  }
}

// ---- image naming ----------------------------------------------------------

std::string Base::ComposeQvEnterpriseImageURN(const std::string& ownImage, const std::string& version,
                                              const std::string& envName) {
  // The variable wins over everything else, and its value is returned as it stands: the version is
  // not appended, so it must be a complete image reference.
  if (!envName.empty()) {
    std::string v = env_->Get(envName);
    if (!v.empty()) {
      log::Infof("Requested QV-OCI from {} via env. variable", v);
      return v;
    }
  }
  const Registries registries = RegistriesFrom(*env_);
  const auto dfl = DefaultQvImage(registries, qvImageName_);
  if (!ownImage.empty()) {
    log::Debugf("OCI-Monitor image: {}", ownImage);
    auto reg = rt_->extractDockerRegistryAndRepository(ownImage);
    // An own image that cannot be parsed is no failure; the default reference at the end is used.
    if (!reg.err && !reg.value.empty()) {
      // These are the product's own locations. An own image from one of them is not a custom
      // registry and leads to the default reference, not to the place it came from.
      const std::vector<std::string> known = {dfl[0], "quvenor", registries.defaultHost + "/quvenor",
                                              registries.partnerHost + "/quvenor"};
      if (std::find(known.begin(), known.end(), reg.value) == known.end()) {
        // Only the registry and repository come from the own image; name and version are ours.
        // With "reg.example.com/team" and version "1.2.3" the result is "reg.example.com/team/",
        // then dfl[1], then ":1.2.3".
        std::string img = reg.value + "/" + dfl[1] + ":" + version;
        log::Infof("Detected custom registry server/repo -- installing QV-OCI from {}", img);
        return img;
      }
    }
  }
  return JoinPath(dfl) + ":" + version;
}

// ---- pull decision ---------------------------------------------------------

Result<std::string> Base::PullAccordingToPolicy(const std::string& image, const std::string& current,
                                                const PullPolicy& policy, bool skip) {
  log::Debugf("PullAccordingToPolicy() w/ imgName:{}, currDig:{}, ppolicy:{}", image, current, policy.String());
  // This policy never pulls and never returns an error: a failed digest lookup gives an empty
  // digest, the caller's only sign that the image may be absent.
  if (policy == PullNever) {
    log::Infof("Image pull request for {} IGNORED (pullPolicy {})", image, policy.String());
    auto dig = rt_->getImageDigest(image);
    if (dig.err) {
      log::WithError(dig.err).Warnf(
          "Got error retrieving image digest for {} -- will attempt to start container regardless", image);
      return {"", {}};
    }
    return {dig.value, {}};
  }
  // A local image with a digest ends the call here, without looking at the current digest or the
  // registry. Otherwise the path is the same as for "Always".
  if (policy == PullIfNotPresent) {
    auto dig = rt_->getImageDigest(image);
    if (!dig.err && !dig.value.empty()) {
      log::Infof("Image {} with digest {} already present (pullPolicy {})", image, dig.value, policy.String());
      return {dig.value, {}};
    }
    log::WithError(dig.err).With("digest", dig.value).Warnf("Got error or empty digest while checking image {}", image);
  } else {
    log::Infof("Attempting to retrieve latest {} image (pullPolicy {})", image, policy.String());
  }

  RegistryAuth auth = scanEnvForDockerAuth(image);
  if (auth.err) {
    log::WithError(auth.err).Warn("Could not retrieve Docker-registry credentials -- will still attempt to pull");
    // Reset as a whole, so that no partly filled user or password from the failed lookup goes into
    // the digest query or the pull.
    auth = RegistryAuth{};
  }

  // Skipping also means this call cannot set remoteQueryWorking_, so a later Cleanup() aborts
  // unless another digest query has succeeded.
  if (skip) {
    log::Info("Skipping digest checks");
  } else {
    auto remote = getRemoteImageDigest(image, auth.user, auth.password);
    if (remote.err) {
      log::WithError(remote.err).Infof("Got error while checking remote image digest for {} (will pull)", image);
    } else if (remote.value.size() >= 71 && remote.value == current) {
      log::Info("Remote Quvenor image digest identical to current image's digest (pull skipped)");
      return {remote.value, {}};
    } else {
      log::Infof("Remote Quvenor image digest {} different than current image's {} (will pull)", remote.value, current);
    }
  }

  // Goes through this class's PullImage(), not straight to the runtime, so the pull is timed and
  // counted.
  auto pulled = PullImage(image, auth.user, auth.password);
  if (pulled.err) return {"", Error::Wrap(fmt::format("Could not pull {}", image), pulled.err)};
  return {pulled.value, {}};
}

Result<std::string> Base::PullImage(const std::string& image, const std::string& user, const std::string& password) {
  // A steady clock, so a change of the system time during a long pull cannot distort the duration.
  // Failed pulls are recorded too, with their own result.
  const auto start = std::chrono::steady_clock::now();
  auto pulled = rt_->PullImage(image, user, password);
  metrics_->ImagePulled(!pulled.err, std::chrono::steady_clock::now() - start);
  return pulled;
}

Result<std::string> Base::getRemoteImageDigest(const std::string& image, const std::string& user,
                                               const std::string& password) {
  auto d = rt_->getRemoteImageDigest(image, user, password);
  // One success is enough: a later failed query does not clear the flag that Cleanup() depends on.
  if (!d.err) remoteQueryWorking_ = true;
  return d;
}

// ---- clean-up --------------------------------------------------------------

Error Base::Cleanup(const std::string& image, const std::string& containerName, const PullPolicy& policy) {
  if (policy == PullNever) {
    log::Infof("CLEANUP aborted (pullPolicy is {})", policy.String());
    return ErrCleanupAborted();
  }
  // Needs an earlier successful getRemoteImageDigest() on this object; without one, nothing is
  // removed, neither container nor image.
  if (!remoteQueryWorking_) {
    log::Info("CLEANUP aborted (remote registry query not working)");
    return ErrCleanupAborted();
  }
  Error result;
  // The container goes first, as it may still be using the image. A failure here is kept in
  // result, and the image is still tried.
  if (Error err = rt_->deleteExistingContainer(containerName, false)) {
    log::WithError(err).Warnf("Error removing container {}", containerName);
    result = Error::Wrap("Failed removing container", err);
  } else {
    log::Infof("CLEANUP: Removed container {}", containerName);
  }
  if (doCleanupImage_) {
    if (Error err = rt_->deleteExistingImage(image)) {
      log::WithError(err).Warnf("Error removing image {}", image);
      // This error takes the place of a container error from above, which is then found only in
      // the log.
      return Error::Wrap("Failed removing image", err);
    }
    log::Infof("CLEANUP: Removed image {}", image);
  } else {
    log::Infof("CLEANUP: NOT removing the {} image", image);
  }
  // Holds the container's error, if any; it is empty when the container was removed and the image
  // was either removed or meant to stay.
  return result;
}

}  // namespace qv::container
