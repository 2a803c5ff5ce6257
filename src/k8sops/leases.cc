// Leases over the REST client.
#include "k8sops/leases.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/gofmt.h"

namespace qv::k8s {
namespace {

// Reads and writes cluster lease objects over HTTP and builds a lock on top of them. The client
// turns a Lease into JSON and back, while the free functions TakeLease, RenewLease and
// GiveBackLease decide who holds it, working through the LeaseClient interface. Each of them reads
// the lease first and sends back the resource version it read, so a write based on a stale read
// comes back as a 409 instead of overwriting another holder. The current time is passed in by the
// caller, and the epoch stands for an unset time throughout.
constexpr char kLeaseAPI[] = "/apis/coordination.k8s.io/v1/namespaces/";

// An empty name gives the path of the collection, which Create posts to: namespace "a" yields
// ".../namespaces/a/leases", and with the name "b" it yields ".../namespaces/a/leases/b".
std::string LeasePath(const std::string& ns, const std::string& name) {
  return kLeaseAPI + ns + "/leases" + (name.empty() ? "" : "/" + name);
}

class RestLeaseClient : public LeaseClient {
 public:
  explicit RestLeaseClient(OpsOptions o) : opts_(std::move(o)) {}

  LeaseResult Get(const std::string& nameSpace, const std::string& name) override {
    auto c = Client();
    // Code 0 marks a failure before any HTTP answer, so neither IsNotFound nor IsConflict holds
    // and callers treat it as a plain error.
    if (c.err) return {{}, c.err, 0};
    return FromResponse(c.value->Do("GET", LeasePath(nameSpace, name)));
  }

  LeaseResult Create(const Lease& lease) override {
    auto c = Client();
    if (c.err) return {{}, c.err, 0};
    Lease l = lease;
    // The API server refuses a create that carries a resource version, so a Lease read earlier can
    // still be passed in.
    l.resourceVersion.clear();
    return FromResponse(c.value->Do("POST", LeasePath(lease.nameSpace, ""), {}, LeaseToObject(l)));
  }

  LeaseResult Update(const Lease& lease) override {
    // Without the version the server has nothing to compare, and a concurrent change could not
    // show up as the 409 that the lock functions rely on.
    if (lease.resourceVersion.empty()) return {{}, Error::New("a lease update needs its resource version"), 0};
    auto c = Client();
    if (c.err) return {{}, c.err, 0};
    return FromResponse(c.value->Do("PUT", LeasePath(lease.nameSpace, lease.name), {}, LeaseToObject(lease)));
  }

  ObjectResult GetConfigMap(const std::string& nameSpace, const std::string& name) override {
    auto c = Client();
    if (c.err) return {nullptr, c.err, 0};
    auto r = c.value->Do("GET", "/api/v1/namespaces/" + nameSpace + "/configmaps/" + name);
    return {r.err ? Object() : r.body, r.err, r.code};
  }

 private:
  static LeaseResult FromResponse(Response r) {
    // The status code is kept beside the error because TakeLease must tell 404 (create it) from
    // 409 (lost race) and from real failures.
    if (r.err) return {{}, r.err, r.code};
    return {LeaseFromObject(r.body), {}, r.code};
  }

  // Connects on first use and again after a failure to load.
  Result<RestClient*> Client() {
    // Held through loading and connecting, so parallel first calls share one client. Once set,
    // client_ is not replaced, which keeps the returned raw pointer valid for the life of this
    // object.
    std::lock_guard lock(mu_);
    if (client_) return {client_.get(), {}};
    auto cfg = opts_.loadConfig ? opts_.loadConfig() : LoadConfig(opts_.env);
    if (cfg.err) return {nullptr, cfg.err};
    auto c = NewRestClient(cfg.value);
    if (c.err) return {nullptr, c.err};
    client_ = std::move(c.value);
    return {client_.get(), {}};
  }

  OpsOptions opts_;
  std::mutex mu_;
  std::unique_ptr<RestClient> client_;
};

}  // namespace

const Error& ErrLeaseLost() {
  static const Error err = Error::New("the lease is held by another holder");
  return err;
}

// The later of the two times starts the countdown, and the end is inclusive: last renewed at
// 12:00:00 with 15 seconds, the lease is free from 12:00:15 on.
bool Lease::IsFree(SysTime now) const {
  if (holder.empty()) return true;
  const SysTime last = std::max(renewTime, acquireTime);
  return last + std::chrono::seconds(durationSeconds) <= now;
}

std::string FormatMicroTime(SysTime t) {
  // Splits the time into whole seconds and a remainder padded to six digits: 1500000 microseconds
  // become second 1 and "500000", giving "1970-01-01T00:00:01.500000Z".
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}Z", buf, static_cast<int>(us % 1000000));
}

SysTime ParseMicroTime(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read without counting as a match, hence the 6. That offset
  // is where the optional fraction starts.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return {};
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t micros = 0;
  size_t i = static_cast<size_t>(consumed);
  if (i < text.size() && text[i] == '.') {
    int digits = 0;
    // Digits past the sixth are skipped, and a shorter fraction is scaled up afterwards: ".12"
    // reads as 12 and four multiplications by ten make it 120000 microseconds.
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (digits < 6) {
        micros = micros * 10 + (text[i] - '0');
        ++digits;
      }
    }
    for (; digits < 6; ++digits) micros *= 10;
  }
  if (i >= text.size() || text[i] != 'Z') return {};  // the API writes UTC
  return SysTime(std::chrono::seconds(timegm(&tm)) + std::chrono::microseconds(micros));
}

Lease LeaseFromObject(const Object& obj) {
  Lease l;
  l.name = NameOf(obj);
  l.nameSpace = NamespaceOf(obj);
  l.resourceVersion = ResourceVersionOf(obj);
  // With no spec the holder stays empty, so such a lease counts as free.
  if (!obj.is_object() || !obj.contains("spec") || !obj["spec"].is_object()) return l;
  const Object& s = obj["spec"];
  // A missing, null or wrongly typed field becomes an empty string, which ParseMicroTime in turn
  // maps to the epoch.
  auto str = [&](const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_number_integer() ? it->get<int>() : 0;
  };
  l.holder = str("holderIdentity");
  l.durationSeconds = num("leaseDurationSeconds");
  l.acquireTime = ParseMicroTime(str("acquireTime"));
  l.renewTime = ParseMicroTime(str("renewTime"));
  l.transitions = num("leaseTransitions");
  return l;
}

Object LeaseToObject(const Lease& l) {
  Object meta = {{"name", l.name}, {"namespace", l.nameSpace}};
  if (!l.resourceVersion.empty()) meta["resourceVersion"] = l.resourceVersion;
  Object spec = {
      {"holderIdentity", l.holder}, {"leaseDurationSeconds", l.durationSeconds}, {"leaseTransitions", l.transitions}};
  // An unset time is left out rather than written as a date in 1970.
  if (l.acquireTime != SysTime{}) spec["acquireTime"] = FormatMicroTime(l.acquireTime);
  if (l.renewTime != SysTime{}) spec["renewTime"] = FormatMicroTime(l.renewTime);
  return {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}, {"metadata", meta}, {"spec", spec}};
}

std::unique_ptr<LeaseClient> NewLeaseClient(std::vector<OpsOption> options) {
  OpsOptions o;
  for (const auto& f : options) f(o);
  return std::make_unique<RestLeaseClient>(std::move(o));
}

// The outcome is decided from one read and at most one write, with no retry here: a caller that
// gets `taken` false without an error may simply try again later.
TakeResult TakeLease(LeaseClient& c, const std::string& nameSpace, const std::string& name, const std::string& holder,
                     std::chrono::seconds duration, SysTime now) {
  auto cur = c.Get(nameSpace, name);
  Lease want;
  want.name = name;
  want.nameSpace = nameSpace;
  want.holder = holder;
  want.durationSeconds = static_cast<int>(duration.count());
  want.acquireTime = now;
  want.renewTime = now;
  if (cur.IsNotFound()) {
    auto made = c.Create(want);
    if (made.IsConflict()) return {false, {}, {}};  // made by another meanwhile
    if (made.err) return {false, {}, Error::Wrap("could not create lease " + name, made.err)};
    return {true, made.value, {}};
  }
  if (cur.err) return {false, {}, Error::Wrap("could not read lease " + name, cur.err)};
  const Lease& l = cur.value;
  if (l.holder != holder && !l.IsFree(now)) return {false, l, {}};
  // Ties the update to the state judged above; if anyone wrote in between, the server answers 409
  // and the lease is not taken.
  want.resourceVersion = l.resourceVersion;
  want.transitions = l.transitions;
  // Transitions count changes of holder. Retaking our own lease keeps the count and the acquire
  // time; taking a free or expired one at count 3 writes 4 and a new acquire time.
  if (l.holder == holder) {
    want.acquireTime = l.acquireTime;  // still ours (a restarted holder)
  } else {
    ++want.transitions;
  }
  auto upd = c.Update(want);
  if (upd.IsConflict()) return {false, l, {}};  // another holder won the race
  if (upd.err) return {false, l, Error::Wrap("could not update lease " + name, upd.err)};
  return {true, upd.value, {}};
}

LeaseResult RenewLease(LeaseClient& c, const std::string& nameSpace, const std::string& name, const std::string& holder,
                       SysTime now) {
  // A conflict is another write meanwhile: read again and see who holds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto cur = c.Get(nameSpace, name);
    if (cur.err) return {{}, Error::Wrap("could not read lease " + name, cur.err), cur.code};
    // Returns the lease as it stands along with the error, so the caller can see the present
    // holder. Expiry is not tested: a late holder may still renew as long as nobody took over.
    if (cur.value.holder != holder) return {cur.value, ErrLeaseLost(), 0};
    Lease next = cur.value;
    next.renewTime = now;
    auto upd = c.Update(next);
    if (upd.IsConflict()) continue;
    if (upd.err) return {{}, Error::Wrap("could not renew lease " + name, upd.err), upd.code};
    return upd;
  }
  return {{}, Error::New("could not renew lease " + name + ": it kept changing"), 409};
}

// Clears just the holder, which is enough for IsFree, and keeps the times and the transition
// count. A missing lease or another holder counts as success, so giving back twice does no harm.
Error GiveBackLease(LeaseClient& c, const std::string& nameSpace, const std::string& name, const std::string& holder) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto cur = c.Get(nameSpace, name);
    if (cur.IsNotFound()) return {};
    if (cur.err) return Error::Wrap("could not read lease " + name, cur.err);
    if (cur.value.holder != holder) return {};
    Lease next = cur.value;
    next.holder.clear();
    auto upd = c.Update(next);
    if (upd.IsConflict()) continue;
    if (upd.err) return Error::Wrap("could not give back lease " + name, upd.err);
    return {};
  }
  return Error::New("could not give back lease " + name + ": it kept changing");
}

}  // namespace qv::k8s
