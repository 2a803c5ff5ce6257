// The "dbus" and "dbusp" controllers: systemd's manager over sd-bus.
#include "service/sdbus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/gofmt.h"
#include "common/log.h"
#include "service/base.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;

// The manager's methods are called on kManagerPath, while a unit's properties are read on a path
// below kUnitPathPrefix; the load and active states belong to kUnitIface, MainPID to
// kServiceIface.
constexpr char kSystemd[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerIface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitIface[] = "org.freedesktop.systemd1.Unit";
constexpr char kServiceIface[] = "org.freedesktop.systemd1.Service";
constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";
constexpr char kUnitPathPrefix[] = "/org/freedesktop/systemd1/unit";
constexpr char kJobPathPrefix[] = "/org/freedesktop/systemd1/job/";
constexpr char kNoSuchUnit[] = "org.freedesktop.systemd1.NoSuchUnit";
constexpr char kUnitSuffix[] = ".service";
constexpr char kUnitDir[] = "/etc/systemd/system/";
// Waits on the socket are cut into slices: a job that waits lets other
// callers use the connection in between, and an abandoned connect ends soon.
constexpr auto kWaitSlice = 100ms;

// Owners of sd-bus objects, released on every way out.
struct BusCloser {
  // Never flush: flushing a connection whose handshake has not finished
  // waits for a peer that may never answer.
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

const Error& ErrClosed() {
  static const Error e = Error::New("DBus connection closed");
  return e;
}

// The outcome of one method call: the reply, or the error (named with the
// D-Bus error name when the peer sent one).
struct [[nodiscard]] Call {
  MessagePtr reply;
  Error err;
};

// The error text is the peer's message, as D-Bus clients show an error
// reply; a local failure gives the errno text.
Call Finish(int r, sd_bus_error* e, sd_bus_message* reply) {
  // Takes over the reply at once, so it is released on the error path too. Of an error reply the
  // peer's message is used, or its name when the message is empty; without either, r is a negative
  // errno, so -5 gives the text of errno 5. e is freed last, after its strings have been used.
  Call c;
  c.reply.reset(reply);
  if (r >= 0) return c;
  if (e->name && *e->name) {
    c.err = Error::Named(e->name, e->message && *e->message ? e->message : e->name);
  } else if (e->message && *e->message) {
    c.err = Error::New(e->message);
  } else {
    c.err = Error::FromErrno(ErrnoText(-r), -r);
  }
  sd_bus_error_free(e);
  return c;
}

// types and args follow sd-bus's variadic rules, which the compiler cannot check: a boolean goes
// in as an int and an array as its length followed by its elements, so "asb" with 1u, a name and 0
// is a list of one name and false.
template <typename... A>
Call CallMethod(sd_bus* bus, const char* path, const char* iface, const char* member, const char* types, A... args) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kSystemd, path, iface, member, &e, &reply, types, args...);
  return Finish(r, &e, reply);
}

Error ReadError(const std::string& what, int r) { return ErrnoError("reading " + what, -r); }

// Debug dumps of values in a source-like form with field names.
std::string DumpError(const Error& err) {
  if (!err) return "<nil>";
  if (err.Name().empty()) return fmt::format("Error{{Message:{}}}", Quote(err.message()));
  return fmt::format("Error{{Name:{}, Message:{}}}", Quote(err.Name()), Quote(err.message()));
}

// A property value as systemd sent it: the basic D-Bus types, the signature
// kept for anything else.
struct PropValue {
  // TypeName indexes its table with v.index(), so the order here and there must stay the same.
  // Index 0, monostate, marks a value that was skipped and not read.
  std::variant<std::monostate, std::string, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t,
               double>
      v;
  // Copied from the message, since it has to outlive the reply; a skipped "as" value shows as
  // "@as" in ValueText.
  std::string sig;
};

// The value in its default form (strings bare).
std::string ValueText(const PropValue& p) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "@" + p.sig;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, uint8_t>) {
          return std::to_string(static_cast<unsigned>(x));
        } else {
          return fmt::format("{}", x);
        }
      },
      p.v);
}

// The value as a literal (strings quoted).
std::string ValueLiteral(const PropValue& p) {
  if (const auto* s = std::get_if<std::string>(&p.v)) return Quote(*s);
  return ValueText(p);
}

// The value's type name.
std::string TypeName(const PropValue& p) {
  static const char* const kNames[] = {"",      "string", "bool",  "uint8",  "int16",  "uint16",
                                       "int32", "uint32", "int64", "uint64", "float64"};
  if (p.v.index() == 0) return "dbus(" + p.sig + ")";
  return kNames[p.v.index()];
}

std::string DumpProperty(const std::string& name, const PropValue* value) {
  if (!value) return "<nil>";
  return fmt::format("&Property{{Name:{}, Value:{}}}", Quote(name), ValueLiteral(*value));
}

// T must have exactly the width of the D-Bus type, as sd-bus writes through an untyped pointer. On
// failure out.v stays as it was.
template <typename T>
Error ReadBasicInto(sd_bus_message* m, char type, PropValue& out) {
  T x{};
  int r = sd_bus_message_read_basic(m, type, &x);
  if (r < 0) return ReadError("property value", r);
  out.v = x;
  return {};
}

// Reads a variant at the message's read position.
Result<PropValue> ReadVariant(sd_bus_message* m) {
  // Peeks at the type, enters the variant, reads or skips its one value and leaves the container,
  // so that the read position ends after the variant. A type that is not basic, such as "as", is
  // skipped without an error and leaves only its signature.
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return {{}, ReadError("property", r)};
  if (r == 0 || type != SD_BUS_TYPE_VARIANT || !contents) return {{}, Error::New("no property value in the reply")};
  PropValue p;
  p.sig = contents;
  if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0) {
    return {{}, ReadError("property", r)};
  }
  Error err;
  if (std::strlen(contents) == 1) {
    switch (contents[0]) {
      case SD_BUS_TYPE_STRING:
      case SD_BUS_TYPE_OBJECT_PATH:
      case SD_BUS_TYPE_SIGNATURE: {
        // sd-bus hands out a pointer into the message, so the text is copied before the reply is
        // released.
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m, contents[0], &s);
        if (r < 0)
          err = ReadError("property value", r);
        else
          p.v = std::string(s ? s : "");
        break;
      }
      case SD_BUS_TYPE_BOOLEAN: {
        // sd-bus stores a boolean through an int pointer; a bool variable would be too small for
        // the write.
        int b = 0;
        r = sd_bus_message_read_basic(m, contents[0], &b);
        if (r < 0)
          err = ReadError("property value", r);
        else
          p.v = b != 0;
        break;
      }
      case SD_BUS_TYPE_BYTE: err = ReadBasicInto<uint8_t>(m, contents[0], p); break;
      case SD_BUS_TYPE_INT16: err = ReadBasicInto<int16_t>(m, contents[0], p); break;
      case SD_BUS_TYPE_UINT16: err = ReadBasicInto<uint16_t>(m, contents[0], p); break;
      case SD_BUS_TYPE_INT32: err = ReadBasicInto<int32_t>(m, contents[0], p); break;
      case SD_BUS_TYPE_UINT32: err = ReadBasicInto<uint32_t>(m, contents[0], p); break;
      case SD_BUS_TYPE_INT64: err = ReadBasicInto<int64_t>(m, contents[0], p); break;
      case SD_BUS_TYPE_UINT64: err = ReadBasicInto<uint64_t>(m, contents[0], p); break;
      case SD_BUS_TYPE_DOUBLE: err = ReadBasicInto<double>(m, contents[0], p); break;
      default:
        if ((r = sd_bus_message_skip(m, contents)) < 0) err = ReadError("property value", r);
    }
  } else if ((r = sd_bus_message_skip(m, contents)) < 0) {
    err = ReadError("property value", r);
  }
  if (err) return {{}, err};
  if ((r = sd_bus_message_exit_container(m)) < 0) return {{}, ReadError("property", r)};
  return {std::move(p), {}};
}

// Reads a property of an object of systemd's.
struct [[nodiscard]] PropRead {
  PropValue value;
  bool has = false;
  Error err;
};
PropRead ReadProperty(sd_bus* bus, const char* path, const char* iface, const std::string& name) {
  Call c = CallMethod(bus, path, kPropertiesIface, "Get", "ss", iface, name.c_str());
  if (c.err) return {{}, false, c.err};
  auto v = ReadVariant(c.reply.get());
  if (v.err) return {{}, false, v.err};
  return {std::move(v.value), true, {}};
}

// One change that a unit-file method made.
struct UnitFileChange {
  std::string type, filename, destination;
};

std::string DumpChanges(const std::vector<UnitFileChange>& changes) {
  std::string out = "[]UnitFileChange{";
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("UnitFileChange{{Type:{}, Filename:{}, Destination:{}}}", Quote(changes[i].type),
                       Quote(changes[i].filename), Quote(changes[i].destination));
  }
  return out + "}";
}

// Expects the read position at the array: Enable must read the leading boolean of its reply first,
// while the replies handled by UnitFiles begin with the array. An empty array gives an empty list
// and no error.
Result<std::vector<UnitFileChange>> ReadChanges(sd_bus_message* m) {
  std::vector<UnitFileChange> out;
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sss)");
  if (r < 0) return {{}, ReadError("unit file changes", r)};
  const char *t = nullptr, *f = nullptr, *d = nullptr;
  while ((r = sd_bus_message_read(m, "(sss)", &t, &f, &d)) > 0) out.push_back({t, f, d});
  if (r < 0) return {{}, ReadError("unit file changes", r)};
  if ((r = sd_bus_message_exit_container(m)) < 0) return {{}, ReadError("unit file changes", r)};
  return {std::move(out), {}};
}

// The results of the JobRemoved signals seen while one job operation
// waits, by job path. Destroying it removes the match.
struct JobWatch {
  // Holds the result of each job seen, not just the awaited one, because a signal can be
  // dispatched by any caller that processes the connection. Filled while the service's mu_ is
  // held.
  std::map<std::string, std::string> results;
  SlotPtr slot;

  // Runs inside sd_bus_process, in whichever task is using the connection then. Returning 0 lets
  // further matches see the signal, which matters when two operations wait at once, each with a
  // watch of its own. A signal that cannot be read is passed over.
  static int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    uint32_t id = 0;
    const char *path = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) < 0) return 0;
    static_cast<JobWatch*>(userdata)->results[path] = result;
    return 0;
  }
};

// The job number at the end of a job's object path.
uint32_t JobNumber(const std::string& path) {
  // The number serves the log only. Checking n before the multiplication keeps the 64-bit value
  // from overflowing on long digit strings. A path ending in "/job/1234" gives 1234; an empty
  // path, another prefix, a non-digit or a number above 4294967295 gives 0.
  if (!HasPrefix(path, kJobPathPrefix)) return 0;
  uint64_t n = 0;
  for (char c : path.substr(std::strlen(kJobPathPrefix))) {
    if (c < '0' || c > '9' || n > UINT32_MAX) return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

// What the connecting task hands back.
struct [[nodiscard]] ConnResult {
  BusPtr conn;
  Error err;
};

// Connects and finishes the handshake (authentication and, on a message
// bus, Hello): sd_bus_start only begins it. Gives up when abandoned.
ConnResult Connect(const std::string& address, bool busClient, const std::atomic<bool>& abandoned) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return {nullptr, ErrnoError("new bus", -r)};
  // From here on each early return closes the connection.
  BusPtr bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0) return {nullptr, ErrnoError("address " + address, -r)};
  if ((r = sd_bus_set_bus_client(bus.get(), busClient)) < 0) return {nullptr, ErrnoError("bus client", -r)};
  if ((r = sd_bus_start(bus.get())) < 0) return {nullptr, ErrnoError("connect " + address, -r)};
  // sd_bus_is_ready gives 0 during the handshake and a negative errno once the connection is lost,
  // which ends the loop. After each processed step readiness is checked again; only when nothing
  // is left to process does the loop wait, at most 100 ms at a time, so that abandoned is noticed
  // soon.
  while ((r = sd_bus_is_ready(bus.get())) == 0) {
    if (abandoned.load()) return {nullptr, ErrTimeout()};
    r = sd_bus_process(bus.get(), nullptr);
    if (r > 0) continue;
    if (r == 0) r = sd_bus_wait(bus.get(), std::chrono::duration_cast<std::chrono::microseconds>(kWaitSlice).count());
    if (r < 0) break;
  }
  if (r < 0) return {nullptr, ErrnoError("connect " + address, -r)};
  return {std::move(bus), {}};
}

// The hand-off between the connecting task and the constructor. The task
// never waits for a reader: a result that comes after the constructor gave
// up is dropped, its connection closed.
struct ConnectHandoff {
  // Guards done and result, and makes the choice between delivering and giving up a single step.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Atomic because Connect reads it without the mutex.
  std::atomic<bool> abandoned{false};
  ConnResult result;
};

// Keeps one connection and serialises its use with mu_. An operation on the bus takes the lock,
// checks that Close has not reset conn_, drains queued signals and makes its call. Only the wait
// for a job gives the lock up for a while, so that other callers can use the connection and Close
// can end the wait.
class BaseDbusService : public BaseService {
 public:
  BaseDbusService(std::string unit, Type typ, BusPtr conn, std::chrono::nanoseconds tmout, Clock clock)
      : BaseService(std::move(unit), std::move(typ), std::move(clock)), conn_(std::move(conn)), tmout_(tmout) {
    // Uses typ_ and not typ, which has been moved from by now.
    busClient_ = typ_ != kTypeDbusP;
  }

  // A waiting job notices the reset on its next turn and returns ErrClosed; later bus calls fail
  // the same way.
  Error Close() override {
    std::lock_guard lock(mu_);
    conn_.reset();
    return {};
  }

  Error Start() override { return job("StartUnit", "Start", "start"); }
  Error Stop() override { return job("StopUnit", "Stop", "stop"); }
  Error Restart() override { return job("RestartUnit", "Restart", "restart"); }

  // Does not go through UnitFiles, because this reply has a boolean before the list of changes.
  // The arguments are a list of one unit, runtime false and force true.
  Error Enable() override {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrClosed();
    drain();
    Call c =
        CallMethod(conn_.get(), kManagerPath, kManagerIface, "EnableUnitFiles", "asbb", 1u, svcName_.c_str(), 0, 1);
    int carries = 0;
    std::vector<UnitFileChange> changes;
    if (!c.err) {
      int r = sd_bus_message_read(c.reply.get(), "b", &carries);
      if (r < 0) c.err = ReadError("install information", r);
    }
    if (!c.err) {
      auto ch = ReadChanges(c.reply.get());
      c.err = ch.err;
      changes = std::move(ch.value);
    }
    log::Debugf("DBus:Enable({}) - b:{}, ch:{}, err:{}", svcName_, carries != 0, DumpChanges(changes),
                DumpError(c.err));
    if (c.err) return Error::Wrap("Error running DBus operation", c.err);
    return {};
  }

  Error Disable() override {
    Call c = UnitFiles("DisableUnitFiles", false, "Disable");
    return c.err;
  }

  Error Mask() override {
    Call c = UnitFiles("MaskUnitFiles", true, "Mask");
    if (c.err) return Error::Wrap("error running DBus operation", c.err);
    return {};
  }

  Error Unmask() override {
    Call c = UnitFiles("UnmaskUnitFiles", false, "Unmask");
    return c.err;
  }

  Error Reload() override {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrClosed();
    drain();
    return CallMethod(conn_.get(), kManagerPath, kManagerIface, "Reload", "").err;
  }

  // Searches systemd's list of units for the exact name and returns that entry as indented JSON,
  // whatever its active state; a unit that is not in the list gives ErrServiceNotRunning.
  Result<std::string> Status() override {
    std::lock_guard lock(mu_);
    if (!conn_) return {"", ErrClosed()};
    drain();
    Call c = CallMethod(conn_.get(), kManagerPath, kManagerIface, "ListUnits", "");
    if (c.err) return {"", c.err};
    sd_bus_message* m = c.reply.get();
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
    if (r < 0) return {"", ReadError("unit list", r)};
    const char *name, *desc, *load, *active, *sub, *followed, *path, *jobType, *jobPath;
    uint32_t jobId = 0;
    while ((r = sd_bus_message_read(m, "(ssssssouso)", &name, &desc, &load, &active, &sub, &followed, &path, &jobId,
                                    &jobType, &jobPath)) > 0) {
      if (svcName_ != name) continue;
      nlohmann::ordered_json j;
      j["Name"] = name;
      j["Description"] = desc;
      j["LoadState"] = load;
      j["ActiveState"] = active;
      j["SubState"] = sub;
      j["Followed"] = followed;
      j["Path"] = path;
      j["JobId"] = jobId;
      j["JobType"] = jobType;
      j["JobPath"] = jobPath;
      // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
      return {j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), {}};
    }
    if (r < 0) return {"", ReadError("unit list", r)};
    return {"", ErrServiceNotRunning()};
  }

  // systemd gives MainPID as a uint32, 0 when there is no main process, so the text can be "0". A
  // value of another type gives an empty string and no error.
  Result<std::string> GetPID() override {
    PropRead p;
    {
      std::lock_guard lock(mu_);
      if (!conn_) return {"", ErrClosed()};
      drain();
      p = ReadProperty(conn_.get(), UnitPath().c_str(), kServiceIface, "MainPID");
    }
    if (p.err) return {"", Error::Wrap("Could not determine service PID", p.err)};
    if (const auto* pid = std::get_if<uint32_t>(&p.value.v)) return {std::to_string(*pid), {}};
    return {"", {}};
  }

  std::string GetUnitFileName() const override { return kUnitDir + svcName_; }

  Result<bool> IsActive() override {
    auto v = getProp("ActiveState");
    if (v.err) return {false, Error::Wrap(fmt::format("Could not determine service {} ActiveState", svcName_), v.err)};
    const auto* s = std::get_if<std::string>(&v.value.v);
    return {s && *s == "active", {}};
  }

  // A masked unit counts as installed; a unit that systemd cannot find answers "not-found" and
  // gives false without an error.
  Result<bool> IsInstalled() override {
    auto v = getProp("LoadState");
    if (v.err) return {false, Error::Wrap(fmt::format("Could not determine service {} LoadState", svcName_), v.err)};
    const auto* s = std::get_if<std::string>(&v.value.v);
    return {s && (*s == "loaded" || *s == "masked"), {}};
  }

  Result<bool> IsMasked() override {
    auto v = getProp("LoadState");
    if (v.err) return {false, Error::Wrap(fmt::format("could not determine service {} LoadState", svcName_), v.err)};
    const auto* s = std::get_if<std::string>(&v.value.v);
    return {s && *s == "masked", {}};
  }

  // Waits out what remains of period since the unit became active. A unit known to be not
  // installed or not active ends it at once, but a failed query does not: the method goes on, and
  // without a usable timestamp it waits the full period. The connection lock is not held during
  // the wait, as each query takes it for itself.
  void WaitBeforeStop(std::chrono::nanoseconds period) override {
    if (auto inst = IsInstalled(); !inst.err && !inst.value) {
      log::Infof("Service {} not yet installed", svcName_);
      return;
    }
    if (auto act = IsActive(); !act.err && !act.value) {
      log::Infof("Service {} not yet active", svcName_);
      return;
    }
    auto v = getProp("ActiveEnterTimestamp");
    if (v.err) {
      log::WithError(v.err).Debug("Error getting ActiveEnterTimestamp property");
    } else if (auto ts = propToTimestamp(v.value); ts.err) {
      log::WithError(ts.err).Debugf("Error converting ActiveEnterTimestamp ({}) to timestamp", ValueText(v.value));
    } else {
      auto left = PeriodAfterActivation(svcName_, period, ts.value, clock_);
      if (!left) return;
      period = *left;
    }
    PlainWait(svcName_, period, clock_);
  }

  std::string String() const override {
    return fmt::format("DBus{{type:{},svc:{},id:{}}}", typ_, svcName_, fmt::ptr(this));
  }

 private:
  // The unit's object path; systemd loads the unit when asked for it, so an
  // unknown unit answers with LoadState "not-found".
  std::string UnitPath() const {
    // Characters not allowed in an object path are escaped: "quvenor.service" becomes
    // "/org/freedesktop/systemd1/unit/quvenor_2eservice". sd-bus allocates the string, and it is
    // freed here once copied.
    char* p = nullptr;
    if (sd_bus_path_encode(kUnitPathPrefix, svcName_.c_str(), &p) < 0 || !p) return kUnitPathPrefix;
    std::string out(p);
    std::free(p);
    return out;
  }

  // Dispatches what has queued up since the last call (signals that no
  // match wants any more), so that nothing piles up between operations.
  void drain() {
    // Needs mu_ held and conn_ set. Callbacks of other waiting jobs can run here too, and their
    // results land in those jobs' watches.
    while (sd_bus_process(conn_.get(), nullptr) > 0) {
    }
  }

  // The lock is taken for this one read, so two calls in a row are two separate looks at the unit,
  // and its state can change in between.
  Result<PropValue> getProp(const std::string& name) {
    PropRead p;
    {
      std::lock_guard lock(mu_);
      if (!conn_) return {{}, ErrClosed()};
      drain();
      p = ReadProperty(conn_.get(), UnitPath().c_str(), kUnitIface, name);
    }
    if (p.err) return {{}, p.err};
    if (!p.has) return {{}, Error::Format("Got empty property for: {}", name)};
    log::Debugf("DBus:GetUnitProperty({},{}) - prop:{}, err:{}", svcName_, name, ValueText(p.value), DumpError({}));
    return {std::move(p.value), {}};
  }

  // Takes microseconds since the Unix epoch. Values up to 999999999999999 are refused: that is
  // anything before second 1000000000, in September 2001, and covers the 0 systemd gives for a
  // unit that was never active. 1700000000000000 passes as second 1700000000.
  static Result<std::chrono::system_clock::time_point> propToTimestamp(const PropValue& value) {
    static const Error tooSmall = Error::New("value too small for a timestamp");
    const auto* us = std::get_if<uint64_t>(&value.v);
    if (!us) return {{}, Error::Format("invalid type: {}", TypeName(value))};
    if (*us <= 999999999999999ULL) return {{}, tooSmall};
    return {std::chrono::system_clock::time_point(std::chrono::microseconds(*us)), {}};
  }

  // A unit-file method on the list holding only the unit: runtime false,
  // and force true where the method takes it.
  Call UnitFiles(const char* method, bool withForce, const char* label) {
    std::lock_guard lock(mu_);
    if (!conn_) return {nullptr, ErrClosed()};
    drain();
    // The signature must match the method, so withForce is passed as true only for a method that
    // takes the second boolean.
    Call c = withForce
                 ? CallMethod(conn_.get(), kManagerPath, kManagerIface, method, "asbb", 1u, svcName_.c_str(), 0, 1)
                 : CallMethod(conn_.get(), kManagerPath, kManagerIface, method, "asb", 1u, svcName_.c_str(), 0);
    std::vector<UnitFileChange> changes;
    if (!c.err) {
      auto ch = ReadChanges(c.reply.get());
      c.err = ch.err;
      changes = std::move(ch.value);
    }
    log::Debugf("DBus:{}({}) - ch:{}, err:{}", label, svcName_, DumpChanges(changes), DumpError(c.err));
    return c;
  }

  // Start, stop or restart: watch JobRemoved first, then queue the job, then
  // wait for the removal of exactly that job's path.
  Error job(const char* method, const char* label, const char* verb) {
    // Declared before watch and so destroyed after it: the match is removed from the connection
    // while the lock is still held.
    std::unique_lock lock(mu_);
    if (!conn_) return ErrClosed();
    drain();
    JobWatch watch;
    sd_bus_slot* slot = nullptr;
    // On a message bus only systemd's own signals count; a direct
    // connection has no sender names.
    int r = sd_bus_match_signal(conn_.get(), &slot, busClient_ ? kSystemd : nullptr, kManagerPath, kManagerIface,
                                "JobRemoved", &JobWatch::OnJobRemoved, &watch);
    if (r < 0) return Error::Wrap("Could not watch systemd's jobs", Error::FromErrno(ErrnoText(-r), -r));
    watch.slot.reset(slot);

    // The match is in place before this call, as a short job can end before its path has been read
    // from the reply; its signal is then still queued and found later. The mode "replace" lets the
    // new job take the place of a conflicting queued one.
    Call c = CallMethod(conn_.get(), kManagerPath, kManagerIface, method, "ss", svcName_.c_str(), "replace");
    std::string jobPath;
    if (!c.err) {
      const char* p = nullptr;
      if ((r = sd_bus_message_read(c.reply.get(), "o", &p)) < 0) {
        c.err = ReadError("job path", r);
      } else {
        jobPath = p;
      }
    }
    log::Debugf("DBus:{}({}) - i:{}, err:{}", label, svcName_, JobNumber(jobPath), DumpError(c.err));
    // Stopping a unit systemd does not know ("Unit x not loaded.") leaves it
    // stopped, as asked.
    if (std::strcmp(verb, "stop") == 0 && IsNamed(c.err, kNoSuchUnit)) return {};
    return resultWaiter(lock, c.err, watch, jobPath, verb);
  }

  // Waits for the job's removal or tmout, whichever comes first. The lock
  // is let go while waiting on the socket and held again before returning.
  Error resultWaiter(std::unique_lock<std::mutex>& lock, const Error& callErr, JobWatch& watch,
                     const std::string& jobPath, const char* verb) {
    if (callErr) return callErr;
    // Counted on the steady clock from after the job was queued, so that a change of the wall
    // clock does not matter.
    const auto deadline = std::chrono::steady_clock::now() + tmout_;
    for (;;) {
      if (!conn_) return ErrClosed();
      sd_bus* bus = conn_.get();
      int r = 0;
      // Looks for the result before processing, as another caller's drain may already have
      // dispatched the signal into watch. Without a result the loop leaves r at 0 when nothing is
      // queued, or negative when processing failed.
      while (!watch.results.count(jobPath) && (r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (auto it = watch.results.find(jobPath); it != watch.results.end()) {
        // A job that systemd did not finish as "done" did not do what was
        // asked: report it like a failed systemctl run would.
        if (it->second != "done") {
          return Error::Format("Could not {} {}: job ended with result {}", verb, svcName_, it->second);
        }
        log::Debug("DBus operation completed successfully");
        return {};
      }
      if (r < 0) return Error::Wrap("Lost the DBus connection", Error::FromErrno(ErrnoText(-r), -r));
      auto left = deadline - std::chrono::steady_clock::now();
      // Checked after the result, so a job that ends right at the deadline still succeeds. The
      // timeout ends only the waiting; the job itself is not cancelled.
      if (left <= std::chrono::nanoseconds::zero()) return ErrTimeout();
      pollfd p{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
      if (p.fd < 0) return Error::Wrap("Lost the DBus connection", Error::FromErrno(ErrnoText(-p.fd), -p.fd));
      if (p.events < 0) p.events = POLLIN;
      // Another caller may read the awaited signal from the socket, and then poll has nothing to
      // report; the slice makes the loop look into watch again after about 100 ms.
      auto slice = std::min<std::chrono::nanoseconds>(left, kWaitSlice);
      // Rounded up, since a rest of 0.4 ms cut to 0 would make poll return at once and the loop
      // spin until the deadline.
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      lock.unlock();
      ::poll(&p, 1, ms);
      lock.lock();
    }
  }

  mutable std::mutex mu_;  // sd-bus connections are not thread-safe
  BusPtr conn_;
  bool busClient_ = true;
  std::chrono::nanoseconds tmout_;
};

}  // namespace

// The private type ignores busAddress; for the others an empty one means the default system bus.
std::string DbusAddressFor(const Type& typ, const std::string& busAddress) {
  if (typ == kTypeDbusP) return kSystemdPrivateAddress;
  if (!busAddress.empty()) return busAddress;
  return kDefaultSystemBusAddress;
}

Result<std::unique_ptr<Controller>> newDbusCtl(const Type& typ, const std::string& service,
                                               std::chrono::nanoseconds timeout, const ControllerOptions& options) {
  // Shared by both sides, because the detached thread can outlive this function after a timeout.
  auto handoff = std::make_shared<ConnectHandoff>();
  const std::string address = DbusAddressFor(typ, options.busAddress);
  const bool busClient = typ != kTypeDbusP;
  try {
    // Connecting runs in a thread of its own, so that a peer that never answers holds the caller
    // no longer than kDbusConnectWait.
    std::thread([handoff, address, busClient] {
      ConnResult res = Connect(address, busClient, handoff->abandoned);
      std::lock_guard lock(handoff->mu);
      if (handoff->abandoned.load()) return;  // res goes out of scope: closed
      handoff->result = std::move(res);
      handoff->done = true;
      handoff->cv.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    Error err = Error::Wrap("Could not start the DBus connection task", Error::New(e.what()));
    log::WithError(err).Debug("DBus connection failed");
    return {nullptr, err};
  }

  ConnResult res;
  {
    std::unique_lock lock(handoff->mu);
    if (!handoff->cv.wait_for(lock, kDbusConnectWait, [&] { return handoff->done; })) {
      // Set under the mutex: the thread either sees it and drops its connection or has set done
      // before the wait gave up, so a connection is not left without an owner.
      handoff->abandoned = true;
      lock.unlock();
      log::WithError(ErrTimeout()).Debug("DBus connection failed");
      return {nullptr, ErrTimeout()};
    }
    res = std::move(handoff->result);
  }
  if (res.err) {
    log::WithError(res.err).Debug("DBus connection failed");
    return {nullptr, res.err};
  }

  // Shows that systemd itself answers, which a finished handshake does not. Only a failed read
  // counts; the value is just logged, so a state such as "degraded" is accepted. No lock is
  // needed, as the thread is done with the connection and no service object has it yet.
  PropRead state = ReadProperty(res.conn.get(), kManagerPath, kManagerIface, "SystemState");
  log::Debugf("dbus:SystemState returns OUT:{}, ERR:{}",
              DumpProperty("SystemState", state.has ? &state.value : nullptr), DumpError(state.err));
  if (state.err) return {nullptr, Error::Wrap("dbus:SystemState check failed", state.err)};

  // Zero and negative values mean the maximum, and greater ones are cut down to it with a warning.
  if (timeout < std::chrono::nanoseconds(1)) {
    timeout = kDbusMaxJobWait;
  } else if (timeout > kDbusMaxJobWait) {
    log::Warnf("Max timeout allowed is {} - resetting input accordingly", FormatDuration(kDbusMaxJobWait));
    timeout = kDbusMaxJobWait;
  }
  std::string unit = service;
  // A service "quvenor" becomes "quvenor.service"; a name that already has the suffix stays as it
  // is.
  if (!HasSuffix(unit, kUnitSuffix)) unit += kUnitSuffix;
  return {std::make_unique<BaseDbusService>(std::move(unit), typ, std::move(res.conn), timeout, options.clock), {}};
}

}  // namespace qv::service
