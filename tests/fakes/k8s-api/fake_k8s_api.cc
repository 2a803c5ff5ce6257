// The fake Kubernetes API server.
#include "fake_k8s_api.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace qv::fake {
namespace {

// Serves a small in-memory Kubernetes API over HTTPS for tests. A request goes through Handle,
// which records it and runs the hook, then Serve, which checks the token, reads the path and
// selectors and calls the function that lists, changes or watches. The public methods let test
// code reach the same store without HTTP. Changes raise one shared version and pass through Emit,
// which keeps history and queues lines for matching watches, and each watch response drains its
// own queue. One mutex guards this state, and functions ending in Locked expect it held.
struct Kind {
  std::string kind, plural, group, version;
  bool namespaced;
  // Decides two things: whether a path ending in /status is served, and whether a plain PUT leaves
  // the stored status alone.
  bool statusSub;
  // The core group has an empty name and no slash: "v1" for Pod, but "coordination.k8s.io/v1" for
  // Lease.
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  // How the API names the resource in messages: "nodes", "storagenodes.core.quvenor.io".
  std::string Qualified() const { return group.empty() ? plural : plural + "." + group; }
};

const std::vector<Kind>& Kinds() {
  // Built once and not changed afterwards, so pointers to its entries stay valid. Watchers and
  // history keep such pointers and compare kinds by address.
  static const std::vector<Kind> kinds = {
      {"Node", "nodes", "", "v1", false, true},
      {"Pod", "pods", "", "v1", true, true},
      {"Secret", "secrets", "", "v1", true, false},
      {"Event", "events", "", "v1", true, false},
      {"ConfigMap", "configmaps", "", "v1", true, false},
      {"Namespace", "namespaces", "", "v1", false, true},
      {"Lease", "leases", "coordination.k8s.io", "v1", true, false},
      {"StorageNode", "storagenodes", "core.quvenor.io", "v1alpha1", true, true},
      {"StorageCluster", "storageclusters", "core.quvenor.io", "v1", true, true},
  };
  return kinds;
}

const Kind* KindByName(const std::string& kind) {
  for (const auto& k : Kinds()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

const Kind* KindByPath(const std::string& gv, const std::string& plural) {
  for (const auto& k : Kinds()) {
    // The version must fit too: storagenodes is found under core.quvenor.io/v1alpha1 but not under
    // core.quvenor.io/v1.
    if (k.plural == plural && k.GroupVersion() == gv) return &k;
  }
  return nullptr;
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, as requests are served on several threads at once.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Object Status(int code, const std::string& reason, const std::string& message, const Object& details = nullptr) {
  Object s = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", Object::object()},
              {"status", "Failure"}, {"message", message}, {"reason", reason},
              {"code", code}};
  // A null details argument leaves the key out instead of sending "details": null.
  if (!details.is_null()) s["details"] = details;
  return s;
}

std::vector<std::string> SplitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  // Empty parts are kept: "a,,b" gives three parts and an empty text gives one. ParseSelector
  // relies on this to refuse a stray comma.
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// A dotted field path into an object ("spec.nodeName"); empty when absent.
std::string FieldValue(const Object& obj, const std::string& path) {
  const Object* cur = &obj;
  for (const auto& part : SplitOn(path, '.')) {
    // An absent step and an empty string both give "", so a selector cannot tell them apart.
    if (!cur->is_object() || !cur->contains(part)) return "";
    cur = &(*cur)[part];
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  // Numbers and booleans become their JSON text, so true can be matched by "true".
  return cur->dump();
}

struct Term {
  std::string key, value;
  enum Op { Eq, Ne, Exists, NotExists } op;
};

// Parses "a=b,c!=d" (and for labels "k", "!k"); false on bad syntax.
bool ParseSelector(const std::string& text, bool labels, std::vector<Term>* out) {
  // No selector means no terms, and Matches accepts every object then.
  if (text.empty()) return true;
  for (const auto& raw : SplitOn(text, ',')) {
    std::string t = raw;
    if (t.empty()) return false;
    Term term;
    size_t p;
    // The order of these searches matters. Looking for "=" first would read "a!=b" as key "a!",
    // and "a==b" as value "=b".
    if ((p = t.find("!=")) != std::string::npos) {
      term = {t.substr(0, p), t.substr(p + 2), Term::Ne};
    } else if ((p = t.find("==")) != std::string::npos) {
      term = {t.substr(0, p), t.substr(p + 2), Term::Eq};
    } else if ((p = t.find('=')) != std::string::npos) {
      term = {t.substr(0, p), t.substr(p + 1), Term::Eq};
    } else if (labels && t[0] == '!') {
      term = {t.substr(1), "", Term::NotExists};
    } else if (labels) {
      term = {t, "", Term::Exists};
    } else {
      // A field selector has no form that tests for mere presence, so a term without an operator
      // is an error.
      return false;
    }
    // A space in the key catches set forms, which are not supported: "env in (a)" would otherwise
    // pass as a test for a label of that name.
    if (term.key.empty() || term.key.find(' ') != std::string::npos) return false;
    out->push_back(term);
  }
  return true;
}

bool Matches(const Object& obj, const std::vector<Term>& fields, const std::vector<Term>& labels) {
  for (const auto& t : fields) {
    std::string v = FieldValue(obj, t.key);
    // Field terms are Eq or Ne, so one comparison covers both: a term fails when "wants equal" and
    // "is equal" differ. With an absent field read as "", "spec.nodeName=" selects pods without a
    // node.
    if ((t.op == Term::Eq) != (v == t.value)) return false;
  }
  // A named object, because the reference below may bind to it and must stay valid through the
  // loop.
  const Object empty = Object::object();
  const Object& l = obj.contains("metadata") && obj["metadata"].contains("labels") ? obj["metadata"]["labels"] : empty;
  for (const auto& t : labels) {
    bool has = l.is_object() && l.contains(t.key);
    std::string v = has && l[t.key].is_string() ? l[t.key].get<std::string>() : "";
    switch (t.op) {
      case Term::Eq:
        if (!has || v != t.value) return false;
        break;
      case Term::Ne:
        // An object without the label passes, so "a!=b" also selects objects that have no label a.
        if (has && v == t.value) return false;
        break;
      case Term::Exists:
        if (!has) return false;
        break;
      case Term::NotExists:
        if (has) return false;
        break;
    }
  }
  return true;
}

// One open watch. Emit adds to lines and the response's content provider takes from it, both under
// the mutex. The set of watchers and the response callbacks share ownership.
struct Watcher {
  const Kind* kind;
  // Empty means all namespaces.
  std::string ns;
  std::vector<Term> fields, labels;
  std::deque<std::string> lines;
  // No new events are queued once this is set, but lines already queued are still sent before the
  // stream ends.
  bool closed = false;
  // The default lies out of reach, so a watch without timeoutSeconds has no time limit.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Keeps a copy of the object as it was at that version, so a watch starting from an older version
// can replay each step and not just the latest state.
struct HistEvent {
  uint64_t rv;
  const Kind* kind;
  std::string type;
  Object obj;
};

}  // namespace

struct K8sAPIServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  Options opts;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, Object> store;  // plural/ns/name
  // Shared by all kinds and raised by one for each create, update and delete, so the first object
  // made gets version 101.
  uint64_t rv = 100;
  uint64_t compactedAt = 0;  // versions at or below this are gone
  int failWatches = 0;       // an ERROR event code for every watch, 0: none
  std::vector<HistEvent> history;
  std::set<std::shared_ptr<Watcher>> watchers;
  // Kind names that Serve answers with 404. Calls made directly by the test do not look here.
  std::set<std::string> unserved;
  std::vector<Request> requests;
  std::function<void(const Request&)> hook;
  bool stopping = false;
  // Feeds both generated names and uids, so neither sequence is without gaps.
  std::atomic<uint64_t> uidSeq{1};

  static std::string Key(const Kind& k, const std::string& ns, const std::string& name) {
    // The namespace is dropped for cluster-wide kinds, leaving an empty middle: "nodes//n1" beside
    // "pods/default/p1".
    return k.plural + "/" + (k.namespaced ? ns : "") + "/" + name;
  }

  // Records a change: new version on the object, history, watchers. Lock held.
  void Emit(const Kind& k, const std::string& type, const Object& obj) {
    // Stamps the event with the current rv, so callers must raise the version and put it on the
    // object before calling.
    history.push_back({rv, &k, type, obj});
    std::string line = Object{{"type", type}, {"object", obj}}.dump() + "\n";
    for (const auto& w : watchers) {
      if (w->kind != &k || w->closed) continue;
      if (k.namespaced && !w->ns.empty() && obj["metadata"].value("namespace", "") != w->ns) continue;
      if (!Matches(obj, w->fields, w->labels)) continue;
      w->lines.push_back(line);
    }
    cv.notify_all();
  }

  struct Outcome {
    int code;
    Object body;
  };

  Outcome NotFound(const Kind& k, const std::string& name) const {
    // Uses the qualified name in the message, as in storagenodes.core.quvenor.io "n1" not found,
    // but the plain plural in the details.
    return {404, Status(404, "NotFound", k.Qualified() + " \"" + name + "\" not found",
                        {{"name", name}, {"kind", k.plural}})};
  }

  Outcome CreateLocked(const Kind& k, const std::string& ns, Object obj) {
    if (!obj.is_object()) return {400, Status(400, "BadRequest", "the body of the request was not an object")};
    // Indexing adds a null metadata when the body has none, and the next line turns it into an
    // object.
    Object& meta = obj["metadata"];
    if (!meta.is_object()) meta = Object::object();
    std::string name = meta.value("name", "");
    if (name.empty() && meta.contains("generateName")) {
      // With a fresh server, "pod-" becomes "pod-1", and the uid made further down then uses
      // number 2.
      name = meta["generateName"].get<std::string>() + std::to_string(uidSeq.fetch_add(1));
      meta["name"] = name;
    }
    if (name.empty()) return {422, Status(422, "Invalid", k.kind + " \"\" is invalid: metadata.name: Required value")};
    if (k.namespaced) {
      std::string bodyNs = meta.value("namespace", "");
      if (!bodyNs.empty() && !ns.empty() && bodyNs != ns) {
        return {400, Status(400, "BadRequest",
                            "the namespace of the provided object does not match the namespace "
                            "sent on the request")};
      }
      // The namespace of the request wins, then that of the body, then "default". A clash between
      // the first two was refused above.
      meta["namespace"] = ns.empty() ? (bodyNs.empty() ? "default" : bodyNs) : ns;
    } else {
      meta.erase("namespace");
    }
    std::string key = Key(k, meta.value("namespace", ""), name);
    // Checked before a version is taken, so a refused create leaves no trace in the history.
    if (store.count(key)) {
      return {409, Status(409, "AlreadyExists", k.Qualified() + " \"" + name + "\" already exists",
                          {{"name", name}, {"kind", k.plural}})};
    }
    obj["apiVersion"] = k.GroupVersion();
    obj["kind"] = k.kind;
    char uid[64];
    uint64_t seq = uidSeq.fetch_add(1);
    // Sequence 1 gives 00000001-0000-4000-8000-000000000001. The first group carries the low 16
    // bits alone, while the last one carries the whole number and keeps uids distinct beyond
    // 65535.
    std::snprintf(uid, sizeof uid, "0000%04x-0000-4000-8000-%012llx", static_cast<unsigned>(seq & 0xffff),
                  static_cast<unsigned long long>(seq));
    // A uid in the body is kept, so objects such as those from PodObject have one the test already
    // knows.
    if (!meta.contains("uid")) meta["uid"] = uid;
    meta["creationTimestamp"] = Now();
    meta["resourceVersion"] = std::to_string(++rv);
    store[key] = obj;
    Emit(k, "ADDED", obj);
    return {201, obj};
  }

  // A replacement of the object, or of its status (`statusOnly`).
  Outcome UpdateLocked(const Kind& k, const std::string& ns, const std::string& name, Object obj, bool statusOnly,
                       bool checkVersion) {
    std::string key = Key(k, ns, name);
    auto it = store.find(key);
    if (it == store.end()) return NotFound(k, name);
    if (!obj.is_object()) return {400, Status(400, "BadRequest", "the body of the request was not an object")};
    // An update without a resourceVersion is unconditional and overwrites whatever is stored.
    std::string want = obj.contains("metadata") ? obj["metadata"].value("resourceVersion", "") : "";
    Object& cur = it->second;
    // Guards against lost updates: if the object is stored at "105" and the writer read "104", it
    // gets 409 and has to read again.
    if (checkVersion && !want.empty() && want != cur["metadata"]["resourceVersion"].get<std::string>()) {
      return {409, Status(409, "Conflict",
                          "Operation cannot be fulfilled on " + k.Qualified() + " \"" + name +
                              "\": the object has been modified; please apply your changes to the latest version "
                              "and try again",
                          {{"name", name}, {"kind", k.plural}})};
    }
    // A body without a name passes, since the name from the path stands in as the default.
    if (obj.contains("metadata") && obj["metadata"].value("name", name) != name) {
      return {400, Status(400, "BadRequest", "the name of the object does not match the name on the URL")};
    }
    Object next;
    if (statusOnly) {
      // Starts from the stored object, so changes to spec or labels in a status write are ignored.
      // A body without a status still raises the version.
      next = cur;
      if (obj.contains("status")) next["status"] = obj["status"];
    } else {
      next = obj;
      next["apiVersion"] = k.GroupVersion();
      next["kind"] = k.kind;
      Object& meta = next["metadata"];
      meta["name"] = name;
      if (k.namespaced) meta["namespace"] = ns;
      // The uid and creation time come from the stored object, so a replacement cannot change its
      // identity.
      meta["uid"] = cur["metadata"]["uid"];
      meta["creationTimestamp"] = cur["metadata"]["creationTimestamp"];
      // checkVersion is true for PUT alone, so it also marks a plain PUT here. Its status is
      // replaced by the stored one, or removed if none is stored. PATCH and the test's own Update
      // may change spec and status in one write.
      if (checkVersion && k.statusSub) {
        if (cur.contains("status")) {
          next["status"] = cur["status"];
        } else {
          next.erase("status");
        }
      }
    }
    next["metadata"]["resourceVersion"] = std::to_string(++rv);
    // cur refers into the store, so this is the actual write. It comes last because the new object
    // is built from the old values.
    cur = next;
    Emit(k, "MODIFIED", next);
    return {200, next};
  }

  Outcome DeleteLocked(const Kind& k, const std::string& ns, const std::string& name) {
    std::string key = Key(k, ns, name);
    auto it = store.find(key);
    if (it == store.end()) return NotFound(k, name);
    Object obj = it->second;
    store.erase(it);
    // Deleting takes a version of its own, so a watch that resumes from the object's last version
    // still learns that it is gone.
    obj["metadata"]["resourceVersion"] = std::to_string(++rv);
    Emit(k, "DELETED", obj);
    return {200, obj};
  }

  std::vector<Object> ListLocked(const Kind& k, const std::string& ns, const std::vector<Term>& fields,
                                 const std::vector<Term>& labels) const {
    std::vector<Object> out;
    std::string prefix = k.plural + "/";
    // Keys are sorted, so one kind lies in a single run. The slash in the prefix keeps a kind
    // whose plural merely begins the same out of it.
    for (auto it = store.lower_bound(prefix); it != store.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      const Object& o = it->second;
      if (k.namespaced && !ns.empty() && o["metadata"].value("namespace", "") != ns) continue;
      if (Matches(o, fields, labels)) out.push_back(o);
    }
    return out;
  }

  void Reply(httplib::Response& res, const Outcome& o) {
    res.status = o.code;
    res.set_content(o.body.dump(), "application/json");
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, "", req.body, req.get_header_value("Authorization")};
    std::string q;
    // Rebuilt from the parsed parameters, so it need not equal the text that was sent.
    for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
    r.query = q;
    std::function<void(const Request&)> h;
    {
      std::lock_guard lock(mu);
      // Recorded before the hook and the token check, so refused requests are seen by the test
      // too.
      requests.push_back(r);
      // Copied under the lock and called after it is released. The hook can then use the server's
      // public methods, which take the same non-recursive mutex and would otherwise hang.
      h = hook;
    }
    if (h) h(r);
    Serve(req, res);
    std::lock_guard lock(mu);
    // Wakes WaitFor, whose condition may depend on this request having been answered.
    cv.notify_all();
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    // With an empty token in the options, requests pass whatever they send.
    if (!opts.token.empty() && req.get_header_value("Authorization") != "Bearer " + opts.token) {
      return Reply(res, {401, Status(401, "Unauthorized", "Unauthorized")});
    }
    // /api/v1/... or /apis/GROUP/VERSION/...
    auto segs = SplitOn(req.path.substr(1), '/');
    std::string gv;
    size_t i;
    if (segs.size() >= 2 && segs[0] == "api") {
      gv = segs[1];
      i = 2;
    } else if (segs.size() >= 3 && segs[0] == "apis") {
      gv = segs[1] + "/" + segs[2];
      i = 3;
    } else {
      return Reply(res, {404, Status(404, "NotFound", "the server could not find the requested resource")});
    }
    std::string ns;
    // Something must follow the namespace's name. /api/v1/namespaces/default has four parts with i
    // at 2, so it is read as the Namespace object "default".
    if (segs.size() > i + 2 && segs[i] == "namespaces") {
      ns = segs[i + 1];
      i += 2;
    }
    if (segs.size() <= i) {
      return Reply(res, {404, Status(404, "NotFound", "the server could not find the requested resource")});
    }
    const Kind* k = KindByPath(gv, segs[i]);
    {
      std::lock_guard lock(mu);
      if (k && unserved.count(k->kind)) k = nullptr;
    }
    // After the resource at most a name and "status" may follow, and the latter needs a kind that
    // has a status of its own.
    if (!k || segs.size() > i + 3 || (segs.size() == i + 3 && (segs[i + 2] != "status" || !k->statusSub))) {
      return Reply(res, {404, Status(404, "NotFound", "the server could not find the requested resource")});
    }
    std::string name = segs.size() > i + 1 ? segs[i + 1] : "";
    bool status = segs.size() == i + 3;
    Object body = nullptr;
    if (!req.body.empty()) {
      // The last argument turns parse exceptions off, and bad input is reported through
      // is_discarded instead.
      body = Object::parse(req.body, nullptr, false);
      if (body.is_discarded()) {
        return Reply(res, {400, Status(400, "BadRequest", "the request body is not JSON")});
      }
    }
    std::vector<Term> fields, labels;
    if (!ParseSelector(req.get_param_value("fieldSelector"), false, &fields) ||
        !ParseSelector(req.get_param_value("labelSelector"), true, &labels)) {
      return Reply(res, {400, Status(400, "BadRequest", "unable to parse requirement: invalid selector")});
    }
    const std::string& m = req.method;
    if (name.empty()) {
      if (m == "GET") {
        std::string w = req.get_param_value("watch");
        // Called before the lock is taken, because StartWatch takes it itself.
        if (w == "true" || w == "1") return StartWatch(*k, ns, fields, labels, req, res);
        std::lock_guard lock(mu);
        // The version and the items are read under one lock, so a watch started from this version
        // continues the list without a gap.
        Object list = {{"kind", k->kind + "List"},
                       {"apiVersion", k->GroupVersion()},
                       {"metadata", {{"resourceVersion", std::to_string(rv)}}},
                       {"items", ListLocked(*k, ns, fields, labels)}};
        return Reply(res, {200, list});
      }
      if (m == "POST") {
        // Listing across namespaces is allowed, but a create must name one in the path.
        if (k->namespaced && ns.empty()) {
          return Reply(res, {404, Status(404, "NotFound", "the server could not find the requested resource")});
        }
        std::lock_guard lock(mu);
        return Reply(res, CreateLocked(*k, ns, body));
      }
      return Reply(res, {405, Status(405, "MethodNotAllowed", "the server does not allow this method")});
    }
    if (k->namespaced && ns.empty()) {
      return Reply(res, {404, Status(404, "NotFound", "the server could not find the requested resource")});
    }
    // Held to the end, so reading the object, patching it and storing the result form one step.
    std::lock_guard lock(mu);
    if (m == "GET") {
      auto it = store.find(Key(*k, ns, name));
      if (it == store.end()) return Reply(res, NotFound(*k, name));
      return Reply(res, {200, it->second});
    }
    if (m == "PUT") return Reply(res, UpdateLocked(*k, ns, name, body, status, true));
    if (m == "PATCH") {
      auto it = store.find(Key(*k, ns, name));
      if (it == store.end()) return Reply(res, NotFound(*k, name));
      Object next = it->second;
      // A JSON merge patch whatever content type was sent: null removes a key, and arrays are
      // replaced whole. {"metadata":{"labels":{"a":null}}} drops label a.
      next.merge_patch(body);
      return Reply(res, UpdateLocked(*k, ns, name, next, status, false));
    }
    if (m == "DELETE") return Reply(res, DeleteLocked(*k, ns, name));
    return Reply(res, {405, Status(405, "MethodNotAllowed", "the server does not allow this method")});
  }

  void StartWatch(const Kind& k, const std::string& ns, std::vector<Term> fields, std::vector<Term> labels,
                  const httplib::Request& req, httplib::Response& res) {
    auto w = std::make_shared<Watcher>();
    w->kind = &k;
    w->ns = ns;
    w->fields = std::move(fields);
    w->labels = std::move(labels);
    std::string ts = req.get_param_value("timeoutSeconds");
    if (!ts.empty()) w->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(ts.c_str()));
    std::string from = req.get_param_value("resourceVersion");
    {
      std::lock_guard lock(mu);
      if (failWatches != 0) {
        // The failure travels as an ERROR event within a 200 response, and closed ends the stream
        // after that line.
        Object st = Status(failWatches, "InternalError", "an error on the server has prevented the watch");
        w->lines.push_back(Object{{"type", "ERROR"}, {"object", st}}.dump() + "\n");
        w->closed = true;
      } else if (from.empty() || from == "0") {
        // Without a starting version, or from "0", the current objects come first as ADDED events
        // and later changes follow.
        for (const auto& o : ListLocked(k, ns, w->fields, w->labels)) {
          w->lines.push_back(Object{{"type", "ADDED"}, {"object", o}}.dump() + "\n");
        }
      } else {
        uint64_t v = std::strtoull(from.c_str(), nullptr, 10);
        // After Compact at version 120 the limit is 121, so a watch from 120 gets the Expired
        // event and the client has to list again.
        if (v < compactedAt) {
          Object st =
              Status(410, "Expired", "too old resource version: " + from + " (" + std::to_string(compactedAt) + ")");
          w->lines.push_back(Object{{"type", "ERROR"}, {"object", st}}.dump() + "\n");
          w->closed = true;
        } else {
          for (const auto& e : history) {
            // The client already has version v itself, so replay begins with the one after it.
            if (e.rv <= v || e.kind != &k) continue;
            if (k.namespaced && !ns.empty() && e.obj["metadata"].value("namespace", "") != ns) continue;
            if (!Matches(e.obj, w->fields, w->labels)) continue;
            w->lines.push_back(Object{{"type", e.type}, {"object", e.obj}}.dump() + "\n");
          }
        }
      }
      // Done under the same lock as the snapshot or replay above, so no change falls between them
      // and none is sent twice.
      watchers.insert(w);
    }
    res.status = 200;
    res.set_chunked_content_provider(
        "application/json",
        [this, w](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mu);
          // The wait ends after 200ms even with nothing queued, so that the deadline and a
          // departed client are noticed.
          cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !w->lines.empty() || w->closed || stopping; });
          while (!w->lines.empty()) {
            std::string line = std::move(w->lines.front());
            w->lines.pop_front();
            // Released for the write, since a slow client would otherwise hold up every other
            // request. The line has been moved out, so the queue may change meanwhile.
            lock.unlock();
            bool ok = sink.write(line.data(), line.size());
            lock.lock();
            if (!ok) {
              watchers.erase(w);
              return false;
            }
          }
          // Looked at after the queue is drained, so a final ERROR line goes out before the stream
          // ends.
          if (w->closed || stopping || std::chrono::steady_clock::now() >= w->deadline) {
            watchers.erase(w);
            lock.unlock();
            // Ends the chunked body properly, so the client sees a normal end. Returning false, as
            // elsewhere here, breaks the connection off.
            sink.done();
            return true;
          }
          if (!sink.is_writable()) {
            watchers.erase(w);
            return false;
          }
          return true;
        },
        [this, w](bool) {
          std::lock_guard lock(mu);
          // Covers the ways a response can end outside the provider. Erasing a watcher that is
          // already gone does nothing.
          watchers.erase(w);
          cv.notify_all();
        });
  }
};

K8sAPIServer::K8sAPIServer() : impl_(std::make_unique<Impl>()) {}

K8sAPIServer::~K8sAPIServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before the server is stopped, so open watches finish instead of keeping their worker
    // threads busy while it shuts down.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  // Start creates the server before its first failure return, so the pointer is set even when a
  // half-started object is destroyed.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<K8sAPIServer> K8sAPIServer::Start(const Options& options, std::string* error) {
  std::unique_ptr<K8sAPIServer> s(new K8sAPIServer());
  Impl* impl = s->impl_.get();
  impl->opts = options;
  // With a client CA file the server also checks client certificates during the TLS handshake.
  if (options.clientCAFile.empty()) {
    impl->server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  } else {
    impl->server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str(),
                                                        options.clientCAFile.c_str());
  }
  if (!impl->server->is_valid()) {
    if (error) *error = "could not load the server certificate";
    return nullptr;
  }
  // Each open watch occupies a thread for as long as it lasts, so 32 is the limit for watches and
  // ordinary requests together.
  impl->server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); };
  // One handler takes every path, because Serve does its own routing.
  impl->server->Get(".*", handler);
  impl->server->Post(".*", handler);
  impl->server->Put(".*", handler);
  impl->server->Patch(".*", handler);
  impl->server->Delete(".*", handler);
  if (options.port == 0) {
    impl->port = impl->server->bind_to_any_port(options.host);
  } else {
    impl->port = impl->server->bind_to_port(options.host, options.port) ? options.port : -1;
  }
  // Both ways of binding end up here with -1 on failure.
  if (impl->port <= 0) {
    if (error) *error = "could not bind " + options.host;
    return nullptr;
  }
  // Listening blocks, hence the thread. The loop after it holds the caller until the server runs,
  // so a client can connect as soon as Start returns.
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

int K8sAPIServer::Port() const { return impl_->port; }
std::string K8sAPIServer::URL() const { return "https://" + impl_->opts.host + ":" + std::to_string(impl_->port); }

std::string K8sAPIServer::Kubeconfig(const TestPKI& pki, bool clientCert, const std::string& nameSpace) const {
  // The CA is embedded in the text, while the client certificate and key below are given as paths,
  // so those files must exist as long as the kubeconfig is used.
  std::ifstream in(pki.caCert);
  std::stringstream ca;
  ca << in.rdbuf();
  // base64 of the CA for the -data form
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string pem = ca.str(), b64;
  size_t i = 0;
  // Three bytes make 24 bits, written as four digits of 6 bits: "Man" becomes "TWFu". The bytes go
  // through uint8_t so that a negative char does not spill into the higher bits.
  for (; i + 2 < pem.size(); i += 3) {
    uint32_t v = (uint8_t(pem[i]) << 16) | (uint8_t(pem[i + 1]) << 8) | uint8_t(pem[i + 2]);
    for (int s = 18; s >= 0; s -= 6) b64 += tbl[(v >> s) & 63];
  }
  // One byte left over gives two digits and "==", while two bytes give three digits and "=".
  if (pem.size() - i == 1) {
    uint32_t v = uint8_t(pem[i]) << 16;
    b64 += std::string{tbl[(v >> 18) & 63], tbl[(v >> 12) & 63], '=', '='};
  } else if (pem.size() - i == 2) {
    uint32_t v = (uint8_t(pem[i]) << 16) | (uint8_t(pem[i + 1]) << 8);
    b64 += std::string{tbl[(v >> 18) & 63], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  std::string user;
  if (clientCert) {
    user = "    client-certificate: " + pki.clientCert + "\n    client-key: " + pki.clientKey + "\n";
  } else {
    // A placeholder stands in for an empty token, so the entry still has a value. The server does
    // not check it in that case.
    user = "    token: " + (impl_->opts.token.empty() ? std::string("none") : impl_->opts.token) + "\n";
  }
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " + URL() +
         "\n    certificate-authority-data: " + b64 +
         "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: tester\n" +
         (nameSpace.empty() ? "" : "    namespace: " + nameSpace + "\n") +
         "current-context: fake\nusers:\n- name: tester\n  user:\n" + user;
}

// Goes straight to the store: it is not recorded, runs no hook and works for kinds set as not
// served. Returns the stored object, or a Status object on failure.
Object K8sAPIServer::Create(Object obj) {
  const Kind* k = KindByName(obj.value("kind", ""));
  if (!k) return Status(400, "BadRequest", "unknown kind");
  std::lock_guard lock(impl_->mu);
  std::string ns = obj.contains("metadata") ? obj["metadata"].value("namespace", "") : "";
  if (k->namespaced && ns.empty()) ns = "default";
  return impl_->CreateLocked(*k, ns, std::move(obj)).body;
}

// Replaces the object without a version check, status included. Unlike Create it assumes no
// namespace, so a namespaced object without one is answered with a NotFound Status.
Object K8sAPIServer::Update(Object obj) {
  const Kind* k = KindByName(obj.value("kind", ""));
  if (!k) return Status(400, "BadRequest", "unknown kind");
  std::lock_guard lock(impl_->mu);
  std::string ns = obj["metadata"].value("namespace", "");
  std::string name = obj["metadata"].value("name", "");
  return impl_->UpdateLocked(*k, ns, name, std::move(obj), false, false).body;
}

void K8sAPIServer::Delete(const std::string& kind, const std::string& nameSpace, const std::string& name) {
  const Kind* k = KindByName(kind);
  if (!k) return;
  std::lock_guard lock(impl_->mu);
  // The outcome is dropped, so deleting an absent object has no effect.
  impl_->DeleteLocked(*k, nameSpace, name);
}

Object K8sAPIServer::Get(const std::string& kind, const std::string& nameSpace, const std::string& name) const {
  const Kind* k = KindByName(kind);
  if (!k) return nullptr;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->store.find(Impl::Key(*k, nameSpace, name));
  // Returns a copy, which stays usable after the lock is released, or null if there is no such
  // object.
  return it == impl_->store.end() ? Object() : it->second;
}

std::vector<Object> K8sAPIServer::List(const std::string& kind, const std::string& nameSpace) const {
  const Kind* k = KindByName(kind);
  if (!k) return {};
  std::lock_guard lock(impl_->mu);
  return impl_->ListLocked(*k, nameSpace, {}, {});
}

std::string K8sAPIServer::Seed(const Object& seed) {
  // Takes either a list object with "items" or a bare array.
  const Object& items = seed.is_object() && seed.contains("items") ? seed["items"] : seed;
  if (!items.is_array()) return "the seed is not a list of objects";
  for (const auto& o : items) {
    Object r = Create(o);
    // A failed create shows by its kind, as no stored kind is called Status. Seeding stops there,
    // and the objects made before it remain.
    if (r.value("kind", "") == "Status") return r.value("message", "could not create an object");
  }
  return "";
}

void K8sAPIServer::CloseWatches() {
  std::lock_guard lock(impl_->mu);
  // Each stream ends by itself once its queue is empty, so watches may still be open when this
  // returns.
  for (const auto& w : impl_->watchers) w->closed = true;
  impl_->cv.notify_all();
}

void K8sAPIServer::Compact() {
  std::lock_guard lock(impl_->mu);
  // One above the current version, so that even a client that is fully up to date is told its
  // version has expired. Watches already open carry on.
  impl_->compactedAt = impl_->rv + 1;
  impl_->history.clear();
}

int K8sAPIServer::OpenWatches() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->watchers.size());
}

void K8sAPIServer::InjectWatchLine(const std::string& line) {
  std::lock_guard lock(impl_->mu);
  // Goes to every watch whatever its kind or selector, and the text is not checked, so a test can
  // send malformed lines.
  for (const auto& w : impl_->watchers) w->lines.push_back(line + "\n");
  impl_->cv.notify_all();
}

void K8sAPIServer::FailWatches(int code) {
  std::lock_guard lock(impl_->mu);
  // Read when a watch starts, so those already open are not affected. Zero turns the failure off.
  impl_->failWatches = code;
}

// Takes the kind's name, such as "StorageNode", not the plural. Stored objects and open watches
// are left as they are.
void K8sAPIServer::SetServed(const std::string& kind, bool served) {
  std::lock_guard lock(impl_->mu);
  if (served) {
    impl_->unserved.erase(kind);
  } else {
    impl_->unserved.insert(kind);
  }
}

void K8sAPIServer::SetHook(std::function<void(const Request&)> hook) {
  std::lock_guard lock(impl_->mu);
  // A request that has already copied the old hook may still run it after this returns.
  impl_->hook = std::move(hook);
}

std::vector<Request> K8sAPIServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool K8sAPIServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  while (true) {
    // The condition runs unlocked because it may call Get, List or Requests, which take the same
    // mutex.
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // A last look after the deadline, for a change that came in just after the check above.
      return pred();
    }
    // Short waits: a change may land while the predicate runs unlocked.
    impl_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

}  // namespace qv::fake
