// Handler selection and the With... options that steer and check it.
#include "container/selection.h"

#include <iterator>

#include "common/gofmt.h"
#include "common/log.h"
#include "container/module.h"
#include "container/runtime_helper.h"

namespace qv::container {

// Turns a list of option closures into one chosen container handler. Each option writes a setting
// into HandlerOptions, and some also append a check that runs later against a built handler.
// SelectHandler applies the options once, then tries Docker, containerd and CRI in that order: it
// builds a candidate, gives it the shared settings and runs the checks on it. The first candidate
// to pass is returned, while a build error or failed check moves on to the next. Options take
// effect in list order, so a later one overwrites the same setting, but checks add up.
HandlerOptions ApplyHandlerOptions(const std::vector<HandlerOption>& options) {
  HandlerOptions o;
  for (const auto& opt : options) opt(o);
  return o;
}

Result<std::unique_ptr<Base>> NewContainerdFromModule(const HandlerOptions& options) {
  // Decided before LoadRuntimeModule, so with a helper configured this process does not load the
  // module here. Without one, options.env is dereferenced below and must not be null.
  if (options.runtimeHelper) return newRuntimeInHelper(TypeContainerd, options);
  auto m = LoadRuntimeModule(*options.env);
  if (m.err) return {nullptr, m.err};
  return m.value->newContainerd(options);
}

Result<std::unique_ptr<Base>> NewCriFromModule(const HandlerOptions& options) {
  if (options.runtimeHelper) return newRuntimeInHelper(TypeCri, options);
  auto m = LoadRuntimeModule(*options.env);
  if (m.err) return {nullptr, m.err};
  return m.value->newCri(options);
}

Result<std::unique_ptr<Base>> SelectHandler(const std::vector<HandlerOption>& options) {
  log::Info("Locating my container handler");
  const HandlerOptions opts = ApplyHandlerOptions(options);
  struct Candidate {
    const char* name;
    Result<std::unique_ptr<Base>> (*make)(const HandlerOptions&);
  };
  static const Candidate candidates[] = {
      {"Docker", newDockerInstaller}, {"ContainerD", NewContainerdFromModule}, {"k8s-CRI", NewCriFromModule}};
  for (const auto& c : candidates) {
    // The result belongs to this iteration, so a rejected handler is destroyed before the next
    // candidate is built.
    auto h = c.make(opts);
    Error err = h.err;
    if (!err) {
      // These settings go in before checkOptions, because a check may already call into the
      // handler, as WithRunsContainerIDs does through ExtractConfig.
      h.value->SetEnvironment(opts.env);
      h.value->SetMetrics(opts.metrics);
      h.value->SetKubernetes(opts.k8s);
      h.value->SetQvImageName(opts.qvImageName);
      err = h.value->checkOptions(opts);
    }
    if (!err) {
      log::Infof("> Using {} as container handler", c.name);
      return {std::move(h.value), {}};
    }
    // Compares addresses, so the loop variable must stay a reference. With three candidates only
    // the one at index 2, k8s-CRI, is logged without "trying next...".
    const bool last = &c == &candidates[std::size(candidates) - 1];
    log::WithError(err).Infof("> Attempt to use {} as container handler failed{}", c.name,
                              last ? "" : ", trying next...");
  }
  log::Debug("No suitable container handler found");
  // The reason each candidate failed is only logged; the caller gets this fixed error, which
  // DescribeHandlerFailure recognises with Is.
  return {nullptr, ErrNoContainerHandler()};
}

Result<std::unique_ptr<Handler>> NewContainerHandler(const std::vector<HandlerOption>& options) {
  auto h = SelectHandler(options);
  return {std::move(h.value), h.err};
}

HandlerOption WithType(Type t) {
  return [t](HandlerOptions& o) {
    o.checks.push_back([t](Base& h) -> Error {
      log::Debugf("> opt WithType({}) on {}", t.String(), h.TypeName());
      // An empty type accepts whichever runtime comes first. With TypeCri, a Docker handler that
      // was built is turned down by the comparison below, and selection goes on to the next
      // candidate.
      if (t.empty()) return {};
      if (t.IsValid()) {
        if (h.GetType() == t) return {};
        return Error::Format("Wrong container-handler type (requested {} got {})", t.String(), h.GetType().String());
      }
      return Error::Format("Requesting invalid contianer-handler type {}", t.String());
    });
  };
}

HandlerOption WithQvImageName(std::string name) {
  return [name = std::move(name)](HandlerOptions& o) { o.qvImageName = name; };
}

HandlerOption WithRuntimeCallTimeout(std::chrono::milliseconds timeout) {
  return [timeout](HandlerOptions& o) { o.runtimeCallTimeout = timeout; };
}

HandlerOption WithQvVersion(std::string version) {
  return [version](HandlerOptions& o) {
    o.qvVersion = version;
    o.checks.push_back([version](Base& h) -> Error {
      log::Debugf("> opt WithQvVersion({}) on {}", version, h.TypeName());
      return {};
    });
  };
}

HandlerOption WithRunsContainerIDs(std::vector<std::string> ids) {
  return [ids](HandlerOptions& o) {
    o.checks.push_back([ids](Base& h) -> Error {
      if (log::IsLevelEnabled(log::Level::Debug)) {
        std::vector<std::string> quoted;
        for (const auto& id : ids) quoted.push_back(Quote(id));
        log::Debugf("> opt WithRunsContainerIDs([{}]) on {}", Join(quoted, " "), h.TypeName());
      }
      // Proves that this runtime knows the containers: a lookup error or an absent ID rejects the
      // candidate, even if the runtime itself answers. An empty list passes without a lookup.
      for (const auto& id : ids) {
        auto conf = h.ExtractConfig(id);
        if (conf.err) return conf.err;
        if (!conf.value) return Error::Format("Container ID {} not present", id);
        auto it = conf.value->Labels.find("io.kubernetes.pod.namespace");
        // Runs for each ID, so with several the last one decides the default namespace; a
        // container without the label sets it to empty.
        h.setDefaultPodNamespace(it == conf.value->Labels.end() ? std::string() : it->second);
      }
      return {};
    });
  };
}

// The CRI handler connects when it is built; the other runtimes are found at
// their own sockets and take no notice of this one.
HandlerOption WithCriSocket(std::string socketPath) {
  return [socketPath](HandlerOptions& o) {
    o.criSocket = socketPath;
    o.checks.push_back([socketPath](Base& h) -> Error {
      log::Debugf("> opt WithCriSocket({}) on {}", socketPath, h.TypeName());
      return {};
    });
  };
}

HandlerOption WithHostExec(std::shared_ptr<HostExec> hexec) {
  return [hexec](HandlerOptions& o) {
    o.hostExec = hexec;
    o.checks.push_back([](Base& h) -> Error {
      log::Debugf("> opt WithHostExec() on {}", h.TypeName());
      return {};
    });
  };
}

HandlerOption WithHostRunDir(std::string dir) {
  return [dir](HandlerOptions& o) { o.hostRunDir = dir; };
}

HandlerOption WithPullProgress(Writer* w) {
  // Only the pointer is stored, so the writer must outlive the handler's use of it.
  return [w](HandlerOptions& o) { o.pullProgress = w; };
}

HandlerOption WithKubernetes(std::shared_ptr<k8s::Ops> ops) {
  return [ops](HandlerOptions& o) { o.k8s = ops; };
}

HandlerOption WithCriApiVersion(std::string version) {
  return [version](HandlerOptions& o) { o.criApiVersion = version; };
}

HandlerOption WithMetrics(metrics::RegistryPtr metrics) {
  return [metrics](HandlerOptions& o) { o.metrics = metrics; };
}

HandlerOption WithRuntimeHelper(RuntimeHelper helper) {
  return [helper = std::move(helper)](HandlerOptions& o) { o.runtimeHelper = helper; };
}

HandlerOption WithEnvironment(EnvironmentPtr env) {
  // A null environment is replaced by a new one, which keeps the dereference in the module
  // constructors valid.
  return [env](HandlerOptions& o) { o.env = env ? env : NewEnvironment(); };
}

Error Base::checkOptions(const HandlerOptions& options) {
  // Tested first because the checks may call into the runtime. They then run in option order and
  // stop at the first error.
  if (!rt_) return Error::New("Container-handler is not properly initalized");
  for (const auto& check : options.checks) {
    if (Error err = check(*this)) return err;
  }
  return {};
}

}  // namespace qv::container
