// The Kubernetes operations over the REST client; each connects on first use.
#include "k8sops/ops.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/metrics.h"

namespace qv::k8s {

// Finds, reads, labels and watches cluster nodes, handles pods, secrets and events, and maintains
// storage node status, all through a REST client made on first use. CoreOps answers most calls
// directly on the caller's thread; each node watch has its own thread, and events pass through a
// bounded queue to one sender thread. A mutex guards the queue and the list of watches, and it is
// released before network calls and joins. The option functions fill an OpsOptions that the
// factories hand to the implementations. The small readers at the top tolerate objects without
// metadata by returning empty values.
std::string NameOf(const Object& obj) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  return obj["metadata"].value("name", "");
}

std::string NamespaceOf(const Object& obj) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  return obj["metadata"].value("namespace", "");
}

std::string ResourceVersionOf(const Object& obj) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  return obj["metadata"].value("resourceVersion", "");
}

// Labels whose value is not a string are skipped; an object without a label map gives an empty
// result, the same as one with no labels.
Labels LabelsOf(const Object& obj) {
  Labels out;
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return out;
  const Object& m = obj["metadata"];
  if (!m.contains("labels") || !m["labels"].is_object()) return out;
  for (const auto& [k, v] : m["labels"].items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// Reads the list without taking ownership, so the caller still frees it. A null list gives an
// empty result.
std::vector<std::string> UsableAddresses(const ifaddrs* list) {
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // Judged per address, not by the interface's loopback flag: the loopback
    // interface may carry a real address (a service address bound to lo)
    // and any interface may carry a loopback one.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      uint32_t addr = ntohl(in->sin_addr.s_addr);
      if (addr == INADDR_ANY || (addr >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const in6_addr& v = in6->sin6_addr;
      if (IN6_IS_ADDR_UNSPECIFIED(&v) || IN6_IS_ADDR_LOOPBACK(&v)) continue;
      if (IN6_IS_ADDR_V4MAPPED(&v) && v.s6_addr[12] == 127) continue;
      inet_ntop(AF_INET6, &v, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  return out;
}

namespace {

std::string NowRFC3339UTC() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The host's own addresses and its name.
Result<std::vector<std::string>> HostAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {{}, Error::Wrap("Could not find my IPs/Hostname", ErrnoError("route ip+net", errno))};
  }
  std::vector<std::string> out = UsableAddresses(list);
  freeifaddrs(list);
  char host[256] = {0};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut. A name starting with "localhost" says nothing about which host this is and is
  // left out; a failed lookup just means no name in the list.
  if (gethostname(host, sizeof host - 1) == 0 && !HasPrefix(host, "localhost")) out.emplace_back(host);
  return {out, {}};
}

// Holds the client; connects on first use and again after a failure.
class Connector {
 public:
  Connector(std::function<Result<RestConfig>()> load, EnvironmentPtr env)
      : load_(std::move(load)), env_(std::move(env)) {}

  // The lock is kept while loading and connecting, so concurrent first callers wait and share one
  // client. A failure leaves client_ empty and the next call starts over. Once set it stays, so
  // the raw pointer is good for as long as this object lives.
  Result<RestClient*> Get() {
    std::lock_guard lock(mu_);
    if (client_) return {client_.get(), {}};
    auto cfg = load_ ? load_() : LoadConfig(env_);
    if (cfg.err) return {nullptr, cfg.err};
    auto c = NewRestClient(cfg.value);
    if (c.err) return {nullptr, c.err};
    client_ = std::move(c.value);
    return {client_.get(), {}};
  }

 private:
  std::mutex mu_;
  std::function<Result<RestConfig>()> load_;
  EnvironmentPtr env_;
  std::unique_ptr<RestClient> client_;
};

// Options run in the order given, so a later one overrides an earlier one that sets the same
// field.
OpsOptions Apply(const std::vector<OpsOption>& options) {
  OpsOptions o;
  for (const auto& f : options) f(o);
  return o;
}

std::string PodsPath(const std::string& ns) { return "/api/v1/namespaces/" + ns + "/pods"; }

// An entry counts when its type is among `types` and its value equals one of `addrs` exactly, as
// text. Callers choose the types to control how strong a match they accept.
bool HasAddress(const Object& node, const std::vector<std::string>& types, const std::vector<std::string>& addrs) {
  if (!node.contains("status") || !node["status"].is_object()) return false;
  const Object& st = node["status"];
  if (!st.contains("addresses") || !st["addresses"].is_array()) return false;
  for (const auto& a : st["addresses"]) {
    if (!a.is_object()) continue;
    std::string type = a.value("type", "");
    std::string value = a.value("address", "");
    if (std::find(types.begin(), types.end(), type) == types.end()) continue;
    if (std::find(addrs.begin(), addrs.end(), value) != addrs.end()) return true;
  }
  return false;
}

bool HasHostnameLabel(const Object& node, const std::vector<std::string>& addrs) {
  auto labels = LabelsOf(node);
  auto it = labels.find("kubernetes.io/hostname");
  return it != labels.end() && std::find(addrs.begin(), addrs.end(), it->second) != addrs.end();
}

bool IsThisHost(const Object& node, const std::vector<std::string>& addrs) {
  return HasAddress(node, {"ExternalIP", "InternalIP", "Hostname"}, addrs) || HasHostnameLabel(node, addrs);
}

// A node name as the API server accepts one (a DNS subdomain): the name
// becomes a request path, so "..", "/" or "?" must never reach it.
bool IsNodeName(std::string_view n) {
  // 253 characters is the longest DNS name in text form.
  if (n.empty() || n.size() > 253) return false;
  for (size_t i = 0; i < n.size(); i++) {
    const char c = n[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    // '-' and '.' only inside a label: never first, last or next to a '.'.
    if ((c != '-' && c != '.') || i == 0 || i + 1 == n.size()) return false;
    // The line above has already returned for the first and last character, so both neighbours
    // exist. "node-1.example" passes, while "a..b" and "a-.b" are refused.
    if (c == '.' && (n[i - 1] == '.' || n[i - 1] == '-' || n[i + 1] == '.' || n[i + 1] == '-')) return false;
  }
  return true;
}

// Public methods may be called from several threads. Watch threads hold `this` and the client
// pointer, so the destructor has to end them before any field goes away.
class CoreOps : public Ops {
 public:
  // conn_ is built from opts_, so opts_ must stay declared before it.
  explicit CoreOps(OpsOptions o) : opts_(std::move(o)), conn_(opts_.loadConfig, opts_.env) {}

  ~CoreOps() override {
    {
      // Stop is requested for all threads first so that they wind down side by side. The joins
      // come after the lock is released, because the sender needs mu_ to leave its wait and a node
      // callback may call RecordEvent, which takes it too.
      std::lock_guard lock(mu_);
      for (auto& t : watches_) t.request_stop();
      if (sender_.joinable()) sender_.request_stop();
    }
    eventsCv_.notify_all();
    // Destroying a jthread joins it, so no node callback runs past this line. Events still queued
    // are not sent; call FlushEvents first if they matter.
    watches_.clear();
    if (sender_.joinable()) sender_.join();
  }

  Result<Object> FindMyNode() override {
    // The option wins over the NODE_NAME variable. An empty name from either leads to the search
    // by address.
    std::string name = opts_.nodeName ? opts_.nodeName() : (opts_.env ? opts_.env->Get("NODE_NAME") : "");
    if (name.empty()) return FindByAddresses();
    if (!IsNodeName(name)) {
      log::With("node", name).Warn("NODE_NAME is not a node name, looking the node up by this host's addresses");
      return FindByAddresses();
    }
    auto r = GetNode(name);
    // Only a 404 shows that the name is wrong. Any other error, such as an unreachable server, is
    // returned, because it says nothing about the name.
    if (r.IsNotFound()) {
      log::With("node", name).Warn("NODE_NAME names no node, looking the node up by this host's addresses");
      return FindByAddresses();
    }
    if (r.err) return {nullptr, Error::Wrap(fmt::format("could not read node {}", name), r.err)};
    // On a pod network the host's addresses are the pod's, so a mismatch is
    // worth a warning but the name still wins: the kubelet set it.
    auto addrs = HostAddressesOrOption();
    if (addrs.err) {
      log::With("node", name)
          .WithError(addrs.err)
          .Warn("Could not check the node named by NODE_NAME against this host");
    } else if (!IsThisHost(r.value, addrs.value)) {
      log::With("node", name)
          .With("addresses", Join(addrs.value, " "))
          .Warn("NODE_NAME names a node whose addresses are not this host's");
    }
    return {r.value, {}};
  }

  ObjectResult GetNode(const std::string& name) override {
    // An empty name would turn the path into that of the whole node collection.
    if (name.empty()) return {nullptr, Error::New("resource name may not be empty"), 0};
    auto c = conn_.Get();
    if (c.err) return {nullptr, c.err, 0};
    auto r = c.value->Do("GET", "/api/v1/nodes/" + name);
    return {r.err ? Object() : r.body, r.err, r.code};
  }

  Result<std::vector<Object>> ListNodes() override { return List("/api/v1/nodes", {}); }

  // Lists the whole namespace and compares UIDs here, so the cost grows with the number of pods in
  // it.
  Result<Object> GetPodByUID(const std::string& uid, const std::string& nameSpace) override {
    auto pods = List(PodsPath(nameSpace), {});
    if (pods.err) return {nullptr, pods.err};
    for (const auto& p : pods.value) {
      if (p.contains("metadata") && p["metadata"].value("uid", "") == uid) return {p, {}};
    }
    static const Error notFound = Error::New("Pod(s) not found");
    return {nullptr, notFound};
  }

  // Goes through the pods in order and stops at the first error; pods before it have already been
  // asked to go, the ones after it are untouched.
  Error DeletePods(const std::vector<Object>& pods, bool force) override {
    auto c = conn_.Get();
    if (c.err) return c.err;
    for (const auto& p : pods) {
      Object opts = nullptr;
      // A grace period of zero skips the graceful shutdown. Without `force` no options are sent,
      // and the pod's own grace period applies.
      if (force) opts = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}, {"gracePeriodSeconds", 0}};
      auto r = c.value->Do("DELETE", PodsPath(NamespaceOf(p)) + "/" + NameOf(p), {}, opts);
      if (r.err) return r.err;
    }
    return {};
  }

  Error AddLabelOnNode(const std::string& node, const std::string& key, const std::string& value) override {
    return ChangeLabel(node, key, &value);
  }

  Error RemoveLabelOnNode(const std::string& node, const std::string& key) override {
    return ChangeLabel(node, key, nullptr);
  }

  // Blocks until the watch has started or failed to start, then leaves it running until this
  // object is destroyed. The callbacks run on the watch's thread, and `callback` may already run
  // before this method returns.
  Error WatchNode(const Object& node, NodeCallback callback, WatchLostCallback lost,
                  WatchProgressCallback progress) override {
    std::string name = NameOf(node);
    if (node.is_null() || name.empty()) return Error::New("no node given to watch");
    auto c = conn_.Get();
    if (c.err) return c.err;
    // Shared with the thread, which fulfils it once: with an empty error when the watch starts, or
    // with the reason why it did not.
    auto started = std::make_shared<std::promise<Error>>();
    auto fut = started->get_future();
    std::jthread t([this, client = c.value, name, callback = std::move(callback), lost = std::move(lost),
                    progress = std::move(progress), started](std::stop_token st) {
      // A watch that never started is the caller's to report.
      if (RunWatch(st, client, name, callback, lost, progress, *started) && progress) progress(true);
    });
    Error err = fut.get();
    if (err) {
      // RunWatch returns right after reporting a failed start, so this join is short.
      t.join();
      return err;
    }
    std::lock_guard lock(mu_);
    watches_.push_back(std::move(t));
    return {};
  }

  ObjectResult GetSecret(const std::string& name, const std::string& nameSpace) override {
    if (name.empty()) return {nullptr, Error::New("resource name may not be empty"), 0};
    auto c = conn_.Get();
    if (c.err) return {nullptr, c.err, 0};
    auto r = c.value->Do("GET", "/api/v1/namespaces/" + nameSpace + "/secrets/" + name);
    return {r.err ? Object() : r.body, r.err, r.code};
  }

  Result<std::vector<Object>> GetPodsByNodeAndLabels(const std::string& node, const std::string& nameSpace,
                                                     const Labels& labels) override {
    // An empty name would make the selector "spec.nodeName=", which matches pods not yet assigned
    // to a node.
    if (node.empty()) return {{}, Error::New("node name is required for this API")};
    Query q{{"fieldSelector", "spec.nodeName=" + node}};
    // Both selectors are applied by the server, and together: a pod must be on the node and carry
    // all the labels. With no labels, every pod of the namespace on that node is returned.
    if (!labels.empty()) q["labelSelector"] = FormatSelector(labels);
    return List(PodsPath(nameSpace), q);
  }

  void RecordEvent(const Object& source, const Object& object, const std::string& type, const std::string& reason,
                   const std::string& message) override {
    // `object` is a reference with its name and namespace at the top level, as involvedObject
    // needs. A top-level namespace wins over one under metadata, and "default" serves objects
    // without any, such as nodes.
    std::string ns = NamespaceOf(object);
    if (object.is_object() && object.contains("namespace") && object["namespace"].is_string()) {
      ns = object["namespace"].get<std::string>();
    }
    if (ns.empty()) ns = "default";
    std::string objName = object.is_object() ? object.value("name", "") : "";
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string ts = NowRFC3339UTC();
    // The name joins the object's name and the time in nanoseconds as hex, so repeated events
    // about one object get separate names: "n" at 255 nanoseconds would be "n.ff".
    Object ev = {
        {"kind", "Event"},
        {"apiVersion", "v1"},
        {"metadata",
         {{"name", fmt::format("{}.{:x}", objName, std::chrono::nanoseconds(now).count())}, {"namespace", ns}}},
        {"involvedObject", object},
        {"reason", reason},
        {"message", message},
        {"source", source},
        {"firstTimestamp", ts},
        {"lastTimestamp", ts},
        {"count", 1},
        {"type", type},
    };
    std::lock_guard lock(mu_);
    if (events_.size() >= 1000) return;  // the recorder drops what it cannot queue
    events_.push_back(std::move(ev));
    // The sender starts with the first event. Testing and starting it under mu_ keeps two callers
    // from starting two.
    if (!sender_.joinable()) sender_ = std::jthread([this](std::stop_token st) { SendEvents(st); });
    eventsCv_.notify_one();
  }

  // Returns how many events are still unhandled when the time is up, counting the one being sent;
  // 0 means the queue was drained, though a post may have failed.
  size_t FlushEvents(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    auto left = [this] { return events_.size() + (sending_ ? 1 : 0); };
    sentCv_.wait_for(lock, limit, [&] { return left() == 0; });
    return left();
  }

 private:
  Result<std::vector<std::string>> HostAddressesOrOption() {
    return opts_.hostAddresses ? opts_.hostAddresses() : HostAddresses();
  }

  // Over all nodes in list order: a node address first, then the host name
  // among the addresses, then the host name label.
  Result<Object> FindByAddresses() {
    // Three separate passes let a strong match on a later node beat a weak one on an earlier node:
    // if the first node matches by label and the second by InternalIP, the second is returned.
    auto addrs = HostAddressesOrOption();
    if (addrs.err) return {nullptr, addrs.err};
    auto nodes = ListNodes();
    if (nodes.err) return {nullptr, nodes.err};
    for (const auto& n : nodes.value) {
      if (HasAddress(n, {"ExternalIP", "InternalIP"}, addrs.value)) return {n, {}};
    }
    for (const auto& n : nodes.value) {
      if (HasAddress(n, {"Hostname"}, addrs.value)) return {n, {}};
    }
    for (const auto& n : nodes.value) {
      if (HasHostnameLabel(n, addrs.value)) return {n, {}};
    }
    return {nullptr, Error::Format("failed to find k8s node for given addresses: [{}]", Join(addrs.value, " "))};
  }

  Result<std::vector<Object>> List(const std::string& path, const Query& q) {
    auto c = conn_.Get();
    if (c.err) return {{}, c.err};
    auto r = c.value->Do("GET", path, q);
    if (r.err) return {{}, r.err};
    std::vector<Object> out;
    // A reply without an item array is taken as an empty list, not as an error.
    if (r.body.contains("items") && r.body["items"].is_array()) {
      for (const auto& i : r.body["items"]) out.push_back(i);
    }
    return {out, {}};
  }

  // Read, change, write, up to five times; a conflicting writer makes the
  // next round read the node again.
  Error ChangeLabel(const std::string& node, const std::string& key, const std::string* value) {
    // `value` points to the new label value, and null means remove the label.
    if (node.empty()) return Error::New("resource name may not be empty");
    auto c = conn_.Get();
    if (c.err) return c.err;
    Error last;
    for (int attempt = 0; attempt < 5; attempt++) {
      auto r = c.value->Do("GET", "/api/v1/nodes/" + node);
      if (r.err) return r.err;
      Object obj = r.body;
      Object& meta = obj["metadata"];
      bool has = meta.contains("labels") && meta["labels"].is_object() && meta["labels"].contains(key);
      if (value) {
        // A label that already has the wanted state needs no write, which makes repeated calls
        // cheap and ends the loop if another writer did the same change.
        if (has && meta["labels"][key] == *value) return {};
        if (!meta.contains("labels") || !meta["labels"].is_object()) meta["labels"] = Object::object();
        meta["labels"][key] = *value;
      } else {
        if (!has) return {};
        meta["labels"].erase(key);
      }
      // Sends the whole node back with the resource version just read, so the server refuses it if
      // the node changed meanwhile. Any failed write leads to another round, whereas a failed read
      // ends the call at once.
      auto w = c.value->Do("PUT", "/api/v1/nodes/" + node, {}, obj);
      if (!w.err) return {};
      last = w.err;
    }
    return last;
  }

  // Keeps the watch going. A stream that ends is opened again; one that
  // lived less than a minute is followed by a growing pause, so a server or
  // proxy that keeps cutting streams or answering with errors gets no busy
  // loop. Failures (no connection, error events) count towards the retry
  // limit from the first of a spell until a stream ends cleanly or has
  // lived long; repeated error events drop our resource version for a list.
  // A spell past the limit is logged, reported once and then logged again
  // from time to time, and the tries go on at a slower pace: a watch that
  // stopped would leave every later label unread.
  // True when the watch had started.
  bool RunWatch(std::stop_token st, RestClient* client, const std::string& name, const NodeCallback& callback,
                const WatchLostCallback& lost, const WatchProgressCallback& progress, std::promise<Error>& started) {
    using clock = std::chrono::steady_clock;
    constexpr auto kLongLived = std::chrono::minutes(1);
    constexpr int kListAfterErrors = 3;
    // The watch runs on the node collection, narrowed by this selector to one node; the list
    // further down uses the same selector, so both see the same object.
    const Query selector{{"fieldSelector", "metadata.name=" + name}};
    auto beat = [&] {
      if (progress) progress(false);
    };
    bool announced = false;
    bool reconnecting = false;
    int retries = 0;
    int errorEvents = 0;  // streams in a row that ended with an ERROR event other than 410
    // When the failures began; the epoch while none are pending (a plain
    // time point: the optional form misleads the compiler's flow analysis).
    clock::time_point failingSince{};
    clock::time_point lostReported{};  // the last log of a lost watch; the epoch while not lost
    std::chrono::milliseconds backoff{0};
    // The last version seen. While it is empty the server begins a stream with the node's present
    // state; afterwards a new stream resumes behind this version.
    std::string rv;
    auto announce = [&] {
      // Both an opened stream and a successful list count as the start, and setting a promise
      // twice would throw.
      if (!announced) {
        announced = true;
        started.set_value({});
      }
    };
    while (!st.stop_requested()) {
      beat();
      Query q = selector;
      if (!rv.empty()) q["resourceVersion"] = rv;
      // A stream of bounded life keeps the task turning while the node is
      // quiet, so that its progress tells a live watch from a stuck one.
      q["timeoutSeconds"] = std::to_string(kWatchStreamTimeout.count());
      auto opened = clock::now();
      WatchEnd end = client->Watch(
          "/api/v1/nodes", q, st,
          [&] {
            if (announced && reconnecting) log::Debug("watch re-established");
            announce();
            opts_.metrics->NodeWatchActive(true);
            beat();
            reconnecting = false;
          },
          [&](const std::string&, const Object& obj) {
            std::string v = ResourceVersionOf(obj);
            // Stored before the callback runs, so an event whose callback fails is logged and not
            // delivered again on the next stream.
            if (!v.empty()) rv = v;
            if (Error err = callback(obj)) log::WithError(err).Error("Node watch callback failed");
          });
      if (st.stop_requested()) break;
      auto now = clock::now();
      // A connection attempt that hung for a minute without being established does not count as a
      // long life.
      bool longLived = end.established && now - opened >= kLongLived;
      bool gone = end.code == 410;
      bool relist = gone;
      // Counts streams that opened but ended with an error. The third in a row triggers a list; a
      // clean end sets the count back, and an attempt that never opened leaves it as it is.
      if (end.established && end.err && !gone) {
        errorEvents++;
        relist = errorEvents >= kListAfterErrors;
      } else if (end.established) {
        errorEvents = 0;
      }
      if (relist) {
        // Our resource version is gone or keeps failing: read the node
        // afresh and resume from the list's version, so no change is missed.
        errorEvents = 0;
        auto r = client->Do("GET", "/api/v1/nodes", selector);
        if (!r.err) {
          // Taking the list's version first and then handing out its items closes the gap: later
          // changes arrive on the next stream.
          rv = r.body.contains("metadata") ? r.body["metadata"].value("resourceVersion", "") : "";
          announce();
          opts_.metrics->NodeWatchActive(true);
          if (r.body.contains("items") && r.body["items"].is_array()) {
            for (const auto& item : r.body["items"]) {
              if (Error err = callback(item)) log::WithError(err).Error("Node watch callback failed");
            }
          }
          // An expired version is a normal event once the list succeeded, so it is no failure.
          // After repeated error events the error stays and still counts towards the retry limit.
          if (gone) end.err = {};
        } else {
          // A failed list is treated like a failed connection from here on, including the fixed
          // pause.
          end.err = r.err;
          end.established = false;
        }
      }
      // The start failed: hand the reason to WatchNode, which is waiting for it, and do not retry.
      if (!announced) {
        started.set_value(end.err ? end.err : Error::New("watch ended before it started"));
        return false;
      }
      if (end.established && !(gone && !end.err)) {
        log::Debug("Kubernetes watch closed (attempting to re-establish)");
        reconnecting = true;
      }
      // A long life clears the whole failure history. If this stream ended with an error, the code
      // below opens a new spell with a retry count of 1.
      if (longLived) {
        failingSince = {};
        lostReported = {};
        retries = 0;
        backoff = std::chrono::milliseconds(0);
      }
      std::chrono::milliseconds pause{0};
      // No connection waits the fixed interval; a short stream waits a doubling one. With a base
      // of 1 s and a most of 5 s the pauses are 1, 2, 4, 5, 5 s; a long-lived stream is reopened
      // without a pause unless the watch is reported lost.
      if (!end.established) {
        pause = opts_.watchRetryInterval;
      } else if (!longLived) {
        backoff = backoff.count() == 0 ? opts_.watchBackoffBase : std::min(backoff * 2, opts_.watchBackoffMax);
        pause = backoff;
      }
      // A clean end closes the spell but leaves the backoff alone, so a server that keeps closing
      // streams early and politely is still approached more and more slowly.
      if (!end.err) {
        failingSince = {};
        lostReported = {};
        retries = 0;
      } else {
        opts_.metrics->NodeWatchActive(false);
        if (failingSince == clock::time_point{}) failingSince = now;
        retries++;
        // The spell is measured in time, not in tries, from the end of its first failed attempt.
        if (now - failingSince >= opts_.watchRetryLimit) {
          pause = std::max(pause, opts_.watchLostRetryInterval);
          // `lost` is called here once per spell; the branch below repeats just the log message. A
          // clean end or a long-lived stream resets the mark, so the next spell reports again.
          if (lostReported == clock::time_point{}) {
            lostReported = now;
            log::WithError(end.err).Error("Could not re-establish the watch");
            if (lost) lost(end.err);
          } else if (now - lostReported >= opts_.watchLostReportEvery) {
            lostReported = now;
            log::WithError(end.err).Error("Could not re-establish the watch");
          }
        }
        fmt::print(stderr, "{}. Retry count: {} Next retry in: {}\n", end.err, retries, FormatDuration(pause));
      }
      if (pause.count() > 0) {
        // Nothing notifies this condition variable. The wait ends after the pause or as soon as a
        // stop is requested, so destruction need not sit out a long pause.
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any cv;
        cv.wait_for(lock, st, pause, [] { return false; });
      }
    }
    return announced;
  }

  void SendEvents(std::stop_token st) {
    while (true) {
      Object ev;
      {
        std::unique_lock lock(mu_);
        // Marks the previous event as finished, whatever its outcome, and wakes FlushEvents if
        // nothing is left. This has to come before the wait, or a flush would sleep until its
        // limit.
        sending_ = false;
        if (events_.empty()) sentCv_.notify_all();
        eventsCv_.wait(lock, st, [this] { return !events_.empty(); });
        // The wait also returns on a stop request, and then the thread ends even with events still
        // queued.
        if (st.stop_requested()) return;
        ev = std::move(events_.front());
        events_.pop_front();
        // Set under the same lock as the pop, so FlushEvents cannot see an empty queue while an
        // event is between the queue and the server.
        sending_ = true;
      }
      auto c = conn_.Get();
      // Without a connection this event is dropped rather than queued again; the next one tries to
      // connect anew.
      if (c.err) continue;
      std::string ns = ev["metadata"]["namespace"].get<std::string>();
      auto r = c.value->Do("POST", "/api/v1/namespaces/" + ns + "/events", {}, ev);
      if (r.err) log::WithError(r.err).Debug("Could not record Kubernetes event");
    }
  }

  OpsOptions opts_;
  Connector conn_;
  // Guards watches_, events_ and sending_, as well as the start of sender_.
  std::mutex mu_;
  std::vector<std::jthread> watches_;
  std::deque<Object> events_;
  // The _any form is needed because its wait accepts a stop token, which lets a stop request wake
  // the sender.
  std::condition_variable_any eventsCv_;
  std::condition_variable sentCv_;  // the queue ran empty with nothing in flight
  bool sending_ = false;            // an event taken off the queue is being sent
  std::jthread sender_;
};

// Has its own Connector, so it connects separately from any CoreOps, and it starts no threads.
class OperatorOpsImpl : public OperatorOps {
 public:
  explicit OperatorOpsImpl(OpsOptions o) : opts_(std::move(o)), conn_(opts_.loadConfig, opts_.env) {}

  ObjectResult GetStorageNode(const std::string& name, const std::string& nameSpace) override {
    if (name.empty()) return {nullptr, Error::New("resource name may not be empty"), 0};
    auto c = conn_.Get();
    if (c.err) return {nullptr, c.err, 0};
    auto r = c.value->Do("GET", Path(nameSpace) + "/" + name);
    return {r.err ? Object() : r.body, r.err, r.code};
  }

  Result<Object> UpdateStorageNodeStatus(const Object& node) override {
    auto c = conn_.Get();
    if (c.err) return {nullptr, c.err};
    // Writes to the status subresource, where the server takes over the status and ignores changes
    // to the spec. Name and namespace for the path come from the object itself.
    auto r = c.value->Do("PUT", Path(NamespaceOf(node)) + "/" + NameOf(node) + "/status", {}, node);
    if (r.err) return {nullptr, r.err};
    return {r.body, {}};
  }

 private:
  static std::string Path(const std::string& ns) {
    return fmt::format("/apis/{}/{}/namespaces/{}/{}", kStorageNodeGroup, kStorageNodeVersion, ns, kStorageNodePlural);
  }

  OpsOptions opts_;
  Connector conn_;
};

}  // namespace

// Sets the condition of the same type or appends it, and tells whether anything changed, so a
// caller can skip a needless write. A status that is not an object is replaced by an empty one
// first.
bool UpdateStorageNodeCondition(Object& status, Object condition) {
  if (!status.is_object()) status = Object::object();
  std::string now = NowRFC3339UTC();
  condition["lastTransitionTime"] = now;
  std::string type = condition.value("type", "");
  if (!status.contains("conditions") || !status["conditions"].is_array()) status["conditions"] = Object::array();
  for (auto& old : status["conditions"]) {
    if (!old.is_object() || old.value("type", "") != type) continue;
    // The transition time moves only when the status value does. If "Ready" was "True" since 10:00
    // and is set to "True" again at 10:05 with equal fields, it keeps 10:00, compares equal and
    // the result is false; a fresh time would make each call look like a change.
    if (old.value("status", "") == condition.value("status", "") && old.contains("lastTransitionTime")) {
      condition["lastTransitionTime"] = old["lastTransitionTime"];
    }
    // Must be compared before the move empties `condition`.
    bool changed = old != condition;
    old = std::move(condition);
    return changed;
  }
  status["conditions"].push_back(std::move(condition));
  return true;
}

// The loader hands out a copy of this configuration and cannot fail, so neither LoadConfig nor the
// environment is consulted for the connection.
OpsOption WithConfig(RestConfig config) {
  return [config](OpsOptions& o) { o.loadConfig = [config] { return Result<RestConfig>{config, {}}; }; };
}

// `interval` is the pause after a failed connection; `limit` is how long a spell of failures may
// last before the watch is reported lost.
OpsOption WithWatchRetry(std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
  return [=](OpsOptions& o) {
    o.watchRetryInterval = interval;
    o.watchRetryLimit = limit;
  };
}

OpsOption WithWatchBackoff(std::chrono::milliseconds base, std::chrono::milliseconds most) {
  return [=](OpsOptions& o) {
    o.watchBackoffBase = base;
    o.watchBackoffMax = most;
  };
}

// `retryInterval` is a lower bound on the pause once the limit is passed, so a longer backoff
// still stands.
OpsOption WithWatchLost(std::chrono::milliseconds retryInterval, std::chrono::milliseconds reportEvery) {
  return [=](OpsOptions& o) {
    o.watchLostRetryInterval = retryInterval;
    o.watchLostReportEvery = reportEvery;
  };
}

// Takes the place of NODE_NAME even when the name is empty, in which case FindMyNode searches by
// address.
OpsOption WithNodeName(std::string name) {
  return [name](OpsOptions& o) { o.nodeName = [name] { return name; }; };
}

// Supplies NODE_NAME and is passed to LoadConfig, unless WithNodeName or WithConfig replaces that
// use.
OpsOption WithEnvironment(EnvironmentPtr env) {
  return [env](OpsOptions& o) { o.env = env; };
}

// The registry must not be null, as the watch calls through the pointer directly.
OpsOption WithMetrics(metrics::RegistryPtr metrics) {
  return [metrics](OpsOptions& o) { o.metrics = metrics; };
}

// Replaces the lookup of interfaces and host name entirely, so the list should include the host
// name if nodes are to be matched by it.
OpsOption WithHostAddresses(std::vector<std::string> addresses) {
  return [addresses](OpsOptions& o) {
    o.hostAddresses = [addresses] { return Result<std::vector<std::string>>{addresses, {}}; };
  };
}

// Makes no connection yet, so a bad configuration shows up in the first call that needs the
// client.
std::unique_ptr<Ops> NewOps(std::vector<OpsOption> options) { return std::make_unique<CoreOps>(Apply(options)); }

std::unique_ptr<OperatorOps> NewOperatorOps(std::vector<OpsOption> options) {
  return std::make_unique<OperatorOpsImpl>(Apply(options));
}

}  // namespace qv::k8s
