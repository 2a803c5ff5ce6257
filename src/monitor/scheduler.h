// Scheduler integration: platform secrets under Rancher, the own node and the
// Bottlerocket flag under Kubernetes, and the defaults that the monitor's own
// pod specification gives every install decision.
#pragma once

#include <string>

#include "common/env.h"
#include "common/errors.h"
#include "container/handler.h"
#include "k8sops/ops.h"
#include "monitor/process.h"
#include "monitor/settings.h"

namespace qv::monitor {

inline constexpr char kRancherSecretsDir[] = "/run/secrets/";

// Once at start-up when "-x" was given; sets p.myNode and p.bottleRocket
// under Kubernetes, and under Rancher adds each secret file in `secretsDir`
// to `env` (its name masked in every log line from then on). `ops` is
// start-up's cluster client. An error ends start-up (alert 110, exit 1).
Error initScheduler(const std::string& name, Process& p, Environment& env, k8s::Ops& ops,
                    const std::string& secretsDir = kRancherSecretsDir);

// On every install decision: the registry secret (REGISTRY_SECRET of `env`,
// kept for later runs, unless it or REGISTRY_CONFIG is set), the pull policy
// (`policy`, the pullPolicy setting, unless already set) and the image from
// the own pod. `config` is the own container's configuration (its image may
// be replaced); `handler` expands the pod's image reference (may be null);
// `ops` reads the pod and its secrets.
void updateDefaultsFromKubernetes(container::SimpleContainerConfig* config, PullPolicyText& policy,
                                  container::Handler* handler, Environment& env, k8s::Ops& ops);

}  // namespace qv::monitor
