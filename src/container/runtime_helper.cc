// The containerd and CRI runtimes in a helper process: the wire form of the
// calls, the monitor's side (a RuntimeOps that forwards, and ends an idle
// helper) and the helper's side (a loop over the module's runtime).
#include "container/runtime_helper.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/hexec.h"
#include "common/log.h"
#include "common/reaper.h"
#include "container/module.h"

// Runs a container runtime in a child process and talks to it over one socket in length-prefixed
// frames. On the monitor's side RemoteRuntime turns RuntimeOps methods into JSON calls, relays
// output and progress frames while it waits, and decodes the answer; it starts a helper when a
// call finds none and ends it after an idle time. On the helper's side ServeRuntime builds the
// real runtime from the first, "open" message, then answers calls one at a time through serveCall.
// Frames carry no call number, so calls must not interleave; RemoteRuntime's mutex ensures that.
extern char** environ;

namespace qv::container {
namespace {

using json = nlohmann::json;

// A frame: 4 bytes of length (little-endian, kind included), the kind, the
// payload. Calls and answers are JSON; output and progress are raw bytes, as
// an installer's output need not be text.
enum Kind : char { kCall = 'J', kOutput = 'O', kProgress = 'P' };
constexpr uint32_t kMaxFrame = 64u << 20;

// The length counts the kind byte: a payload of 300 bytes gives n = 301, sent as 2D 01 00 00, then
// the kind, then the payload. The loop is needed because send may take only part of the buffer.
Error sendFrame(int fd, Kind kind, std::string_view payload) {
  std::string buf(5, '\0');
  const uint32_t n = static_cast<uint32_t>(payload.size() + 1);
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  buf[4] = kind;
  buf.append(payload);
  size_t off = 0;
  while (off < buf.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the process, be it monitor or helper.
    ssize_t w = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoError("send to the container runtime helper", errno);
    off += static_cast<size_t>(w);
  }
  return {};
}

// Reads exactly n bytes; an end before them is an error of its own.
Error readExact(int fd, char* p, size_t n, bool* eof) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::read(fd, p + off, n - off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrnoError("read from the container runtime helper", errno);
    if (r == 0) {
      // off == 0 means the peer closed between frames; a close inside the four length bytes leaves
      // this false, which ServeRuntime reports as a failure.
      if (eof) *eof = off == 0;
      return Error::New("the container runtime helper closed its end");
    }
    off += static_cast<size_t>(r);
  }
  return {};
}

struct Frame {
  Kind kind = kCall;
  std::string payload;
};

// eof: set when the peer closed before a new frame began.
Result<Frame> readFrame(int fd, bool* eof = nullptr) {
  unsigned char len[4];
  if (Error e = readExact(fd, reinterpret_cast<char*>(len), 4, eof)) return {{}, e};
  uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<uint32_t>(len[3]) << 24;
  // Zero is refused because the kind byte is always counted, and buf[0] below relies on it; the
  // upper limit keeps a garbled length from causing a huge allocation.
  if (n == 0 || n > kMaxFrame) return {{}, Error::Format("the container runtime helper sent a frame of {} bytes", n)};
  std::string buf(n, '\0');
  if (Error e = readExact(fd, buf.data(), n, nullptr)) return {{}, e};
  return {{static_cast<Kind>(buf[0]), buf.substr(1)}, {}};
}

// Invalid UTF-8 in names or messages is replaced here, where dump would throw by default.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The package's fixed errors, by name on the wire.
const std::vector<std::pair<const char*, const Error*>>& fixedErrors() {
  // The names are the wire form: encodeError writes them and decodeErrorLinks maps them back to
  // the same errors, so a caller's comparison with one of them still holds on the monitor's side.
  // An error not listed arrives as an ordinary one with its text.
  static const std::vector<std::pair<const char*, const Error*>> fixed = {
      {"container-not-found", &ErrContainerNotFound()},
      {"no-container-id", &ErrNoContainerID()},
      {"cleanup-aborted", &ErrCleanupAborted()},
      {"no-container-handler", &ErrNoContainerHandler()},
      {"containerd-not-serving", &ErrContainerdNotServing()},
      {"not-implemented", &ErrNotImplemented()},
  };
  return fixed;
}

json encodeError(const Error& err) {
  if (!err) return nullptr;
  json links = json::array();
  for (const Error* e = &err; *e; e = &e->cause()) {
    const Error& cause = e->cause();
    std::string text = e->message();
    // A message is taken to be its own text, ": " and the cause's message, and only the own text
    // is sent: "open x: no such file" has 20 characters, its cause 12, and 20 - 12 - 2 leaves the
    // 6 of "open x".
    if (cause) text.resize(text.size() - cause.message().size() - 2);
    json link = {{"m", text}};
    for (const auto& [name, fixed] : fixedErrors()) {
      if (*e == *fixed) link["fixed"] = name;
    }
    // What the link itself came from: a value the rest of the chain lacks.
    if (e->Errno() != cause.Errno()) link["errno"] = e->Errno();
    if (e->ExitStatus() != cause.ExitStatus() && e->ExitStatus()) link["exit"] = *e->ExitStatus();
    if (e->HTTPStatus() != cause.HTTPStatus()) link["http"] = e->HTTPStatus();
    if (e->Name() != cause.Name()) link["name"] = std::string(e->Name());
    links.push_back(std::move(link));
  }
  return links;
}

// A member of an answer, null when missing (a const json has no operator[]
// for a missing key).
const json& field(const json& j, const char* key) {
  // The returned reference points into j or to this static null, so j must outlive its use.
  static const json none;
  auto it = j.is_object() ? j.find(key) : j.end();
  return it == j.end() ? none : *it;
}

// The innermost link keeps where it came from; the outer ones wrap it.
Error decodeErrorLinks(const json& j) {
  if (!j.is_array() || j.empty()) return {};
  Error err;
  // Walks from the innermost link outwards, since Wrap needs the cause first. The links
  // {"m":"pull"}, {"m":"denied","http":403} first give an error with status 403, which is then
  // wrapped with "pull".
  for (auto it = j.rbegin(); it != j.rend(); ++it) {
    const json& l = *it;
    std::string m = l.value("m", "");
    if (err) {
      err = Error::Wrap(std::move(m), err);
      continue;
    }
    if (l.contains("fixed")) {
      for (const auto& [name, fixed] : fixedErrors()) {
        if (l["fixed"] == name) err = *fixed;
      }
      // A name this side does not know leaves err empty, and the link is rebuilt from its other
      // members instead.
      if (err) continue;
    }
    if (l.contains("errno")) {
      err = Error::FromErrno(std::move(m), l["errno"].get<int>());
    } else if (l.contains("exit")) {
      err = Error::FromExitStatus(std::move(m), l["exit"].get<int>());
    } else if (l.contains("http")) {
      err = Error::FromHTTPStatus(std::move(m), l["http"].get<long>());
    } else if (l.contains("name")) {
      err = Error::Named(l["name"].get<std::string>(), std::move(m));
    } else {
      err = Error::New(std::move(m));
    }
  }
  return err;
}

// The keys must match decodeConfig, which demands every one of them; Limits is flattened into four
// members. A null config travels as JSON null and comes back as nullptr.
json encodeConfig(const SimpleContainerConfig* c) {
  if (c == nullptr) return nullptr;
  return {{"Name", c->Name},
          {"Entrypoint", c->Entrypoint},
          {"Args", c->Args},
          {"Binds", c->Binds},
          {"Env", c->Env},
          {"Image", c->Image},
          {"Labels", c->Labels},
          {"Cpus", c->Limits.Cpus},
          {"CPUShares", c->Limits.CPUShares},
          {"Memory", c->Limits.Memory},
          {"MemorySwap", c->Limits.MemorySwap},
          {"IsHostNetworkMode", c->IsHostNetworkMode},
          {"CgroupFormat", c->CgroupFormat}};
}

// Keeps a malformed error from throwing into the callers: the defect in the answer becomes the
// error they get.
Error decodeError(const json& j) {
  try {
    return decodeErrorLinks(j);
  } catch (const json::exception& e) {
    return Error::Format("unreadable error from the container runtime helper: {}", e.what());
  }
}

std::unique_ptr<SimpleContainerConfig> decodeConfig(const json& j) {
  if (!j.is_object()) return nullptr;
  auto c = std::make_unique<SimpleContainerConfig>();
  // at throws on a missing key; decodeValue catches that on the monitor's side, ServeRuntime on
  // the helper's.
  c->Name = j.at("Name").get<std::string>();
  c->Entrypoint = j.at("Entrypoint").get<std::vector<std::string>>();
  c->Args = j.at("Args").get<std::vector<std::string>>();
  c->Binds = j.at("Binds").get<std::vector<std::string>>();
  c->Env = j.at("Env").get<std::vector<std::string>>();
  c->Image = j.at("Image").get<std::string>();
  c->Labels = j.at("Labels").get<std::map<std::string, std::string>>();
  c->Limits.Cpus = j.at("Cpus").get<float>();
  c->Limits.CPUShares = j.at("CPUShares").get<int64_t>();
  c->Limits.Memory = j.at("Memory").get<int64_t>();
  c->Limits.MemorySwap = j.at("MemorySwap").get<int64_t>();
  c->IsHostNetworkMode = j.at("IsHostNetworkMode").get<bool>();
  c->CgroupFormat = j.at("CgroupFormat").get<std::string>();
  return c;
}

json encodeImages(const std::vector<ImageInfo>& images) {
  json a = json::array();
  for (const auto& i : images) {
    a.push_back({{"ID", i.ID}, {"Repo", i.Repo}, {"Tag", i.Tag}, {"Digest", i.Digest}, {"Size", i.Size}});
  }
  return a;
}

std::vector<ImageInfo> decodeImages(const json& a) {
  std::vector<ImageInfo> out;
  for (const auto& i : a) {
    out.push_back({i.at("ID").get<std::string>(), i.at("Repo").get<std::string>(), i.at("Tag").get<std::string>(),
                   i.at("Digest").get<std::string>(), i.at("Size").get<int64_t>()});
  }
  return out;
}

// Writes a stream back to the monitor as frames of one kind.
class FrameWriter : public Writer {
 public:
  FrameWriter(int fd, Kind kind) : fd_(fd), kind_(kind) {}
  WriteResult Write(std::string_view data) override {
    if (data.empty()) return {};
    if (Error e = sendFrame(fd_, kind_, data)) return {0, e};
    return {data.size(), {}};
  }

 private:
  int fd_;
  Kind kind_;
};

// Closing comes before waiting: the helper ends when it sees the socket closed, so waiting first
// could block for ever. Calling it again does nothing, as fd is then -1.
void closeConnection(HelperConnection& c) {
  if (c.fd < 0) return;
  ::close(c.fd);
  c.fd = -1;
  if (c.wait) c.wait();
  c.wait = nullptr;
}

// The monitor's side: each operation is a call to the helper; a helper that
// is gone (idle, or ended) is made again by the next call.
class RemoteRuntime final : public RuntimeOps {
 public:
  RemoteRuntime(const Type& type, const HandlerOptions& options, HelperConnector connect,
                std::chrono::milliseconds idle)
      : type_(type), connect_(std::move(connect)), idle_(idle), progress_(options.pullProgress) {
    // Kept for the object's life and sent again to each new helper, so a restarted one builds the
    // same runtime. The environment is not part of it: ensureOpen adds the current one.
    open_ = {{"type", type.String()},
             {"qvVersion", options.qvVersion},
             {"qvImageName", options.qvImageName},
             {"hostRunDir", options.hostRunDir},
             {"hostNsDir", options.runtimeHelper ? options.runtimeHelper->hostNsDir : ""},
             {"callTimeoutMs", options.runtimeCallTimeout.count()},
             {"logLevel", static_cast<int>(log::GetLevel())},
             {"logFormat", static_cast<int>(log::GetFormat())}};
    if (options.criSocket) open_["criSocket"] = *options.criSocket;
    if (!options.criApiVersion.empty()) open_["criApiVersion"] = options.criApiVersion;
    env_ = options.env;
  }

  // The idle thread needs mu_ to see stopping_, so the lock is released before the join; holding
  // it would deadlock. Taking mu_ also waits for a running call to finish.
  ~RemoteRuntime() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      closeConnection(conn_);
    }
    cv_.notify_all();
    if (idler_.joinable()) idler_.join();
  }

  // Starts the first helper, whose answer tells whether the runtime is there.
  Error Open() {
    std::lock_guard lk(mu_);
    return ensureOpen(&typeName_);
  }

  Type GetType() const override { return type_; }
  std::string TypeName() const override { return typeName_; }

  void ExpandImageURL(std::string& imageRef) override {
    auto r = call({{"op", "expand"}, {"image", imageRef}});
    if (r.err) {
      log::WithError(r.err).Warnf("Could not expand image reference {}, keeping it as given", imageRef);
      return;
    }
    imageRef = r.value.value("image", imageRef);
  }

  Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string& containerID) override {
    auto r = call({{"op", "extract"}, {"id", containerID}});
    if (r.err) return {nullptr, r.err};
    return decodeValue<std::unique_ptr<SimpleContainerConfig>>(r.value, [](const json& v) { return decodeConfig(v); });
  }

  Result<std::vector<ImageInfo>> ListImages() override {
    auto r = call({{"op", "list"}});
    if (r.err) return {{}, r.err};
    return decodeValue<std::vector<ImageInfo>>(r.value, [](const json& v) { return decodeImages(v); });
  }

  Result<std::string> PullImage(const std::string& image, const std::string& user,
                                const std::string& password) override {
    return stringCall({{"op", "pull"}, {"image", image}, {"user", user}, {"password", password}});
  }

  // Two kinds of failure: r.err means the call did not get through, "err" in the answer is what
  // the runtime itself reported. Output reaches out while the call runs.
  Error RunOnce(Writer& out, const SimpleContainerConfig* config) override {
    auto r = call({{"op", "run"}, {"config", encodeConfig(config)}}, &out);
    return r.err ? r.err : decodeError(field(r.value, "err"));
  }

  Error deleteExistingContainer(const std::string& name, bool force) override {
    auto r = call({{"op", "deleteContainer"}, {"name", name}, {"force", force}});
    return r.err ? r.err : decodeError(field(r.value, "err"));
  }
  Error deleteExistingImage(const std::string& image) override {
    auto r = call({{"op", "deleteImage"}, {"image", image}});
    return r.err ? r.err : decodeError(field(r.value, "err"));
  }
  Result<std::string> extractDockerRegistryAndRepository(const std::string& image) override {
    return stringCall({{"op", "registryRepo"}, {"image", image}});
  }
  Result<std::string> getImageDigest(const std::string& image) override {
    return stringCall({{"op", "digest"}, {"image", image}});
  }
  Result<std::string> getRemoteImageDigest(const std::string& image, const std::string& user,
                                           const std::string& password) override {
    return stringCall({{"op", "remoteDigest"}, {"image", image}, {"user", user}, {"password", password}});
  }

 private:
  template <typename T, typename F>
  static Result<T> decodeValue(const json& answer, F decode) {
    // An answer may carry a value together with an error, and both are passed on; a value of the
    // wrong shape yields the default value and an error of its own.
    Error err = decodeError(field(answer, "err"));
    try {
      return {decode(field(answer, "value")), err};
    } catch (const json::exception& e) {
      return {T{}, Error::Format("the container runtime helper's answer is unreadable: {}", e.what())};
    }
  }

  Result<std::string> stringCall(json req) {
    auto r = call(std::move(req));
    if (r.err) return {"", r.err};
    return decodeValue<std::string>(r.value, [](const json& v) { return v.is_string() ? v.get<std::string>() : ""; });
  }

  // Under mu_: a live helper with the runtime built, or why not. The
  // runtime's record name is taken from the first helper only: later ones
  // build the same runtime, and readers of the name take no lock.
  Error ensureOpen(std::string* typeName = nullptr) {
    // An open descriptor means the open exchange succeeded, because each failure below closes the
    // connection again.
    if (conn_.fd >= 0) return {};
    auto c = connect_();
    if (c.err) return Error::Wrap("could not start the container runtime helper", c.err);
    conn_ = std::move(c.value);
    json req = open_;
    req["op"] = "open";
    req["env"] = env_->List();
    auto r = exchange(req, nullptr);
    if (r.err) {
      r.err = Error::Wrap("the container runtime helper did not answer", r.err);
    } else {
      r.err = decodeError(field(r.value, "err"));
    }
    if (r.err) {
      closeConnection(conn_);
      return r.err;
    }
    if (typeName) *typeName = r.value.value("typeName", *typeName);
    lastUse_ = std::chrono::steady_clock::now();
    if (!idler_.joinable()) idler_ = std::thread([this] { idleLoop(); });
    return {};
  }

  // Under mu_: sends a call and relays what comes back until its answer.
  Result<json> exchange(const json& req, Writer* out) {
    // The caller keeps mu_ for the whole exchange, so other calls wait, and the idle thread cannot
    // end a helper that is still working.
    if (Error e = sendFrame(conn_.fd, kCall, dumpJSON(req))) return {{}, e};
    FdWriter stdoutW(1);
    for (;;) {
      auto f = readFrame(conn_.fd);
      if (f.err) return {{}, f.err};
      switch (f.value.kind) {
        case kOutput:
          if (out) out->Write(f.value.payload);
          break;
        case kProgress: (progress_ ? progress_ : &stdoutW)->Write(f.value.payload); break;
        // A JSON frame is the answer and ends the exchange; the helper sends it after the call's
        // output and progress.
        case kCall: {
          json j = json::parse(f.value.payload, nullptr, false);
          if (!j.is_object()) return {{}, Error::New("the container runtime helper's answer is unreadable")};
          return {std::move(j), {}};
        }
        default:
          return {{},
                  Error::Format("the container runtime helper sent an unknown frame kind {}",
                                static_cast<int>(f.value.kind))};
      }
    }
  }

  // An error in r.err is about the connection; one reported by the runtime stays in the JSON and
  // leaves the helper running. A failed call is not sent again here, and it may have run in part.
  Result<json> call(json req, Writer* out = nullptr) {
    std::unique_lock lk(mu_);
    if (Error e = ensureOpen()) return {{}, e};
    // Sent with each call so a helper started earlier follows changes of the environment.
    req["env"] = env_->List();
    auto r = exchange(req, out);
    if (r.err) {
      // The helper is gone or out of step: the next call starts another.
      closeConnection(conn_);
      r.err = Error::Wrap("the container runtime helper failed", r.err);
    }
    // Set after the exchange, so the idle time counts from the end of a long call, not its start.
    lastUse_ = std::chrono::steady_clock::now();
    lk.unlock();
    // Wakes the idle thread, which may be sleeping without a time limit because no helper existed.
    cv_.notify_all();
    return r;
  }

  // Ends the helper once no call has come for idle_.
  void idleLoop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (conn_.fd < 0) {
        cv_.wait(lk);
        continue;
      }
      // Computed anew on each round: with an idle time of 30 s and calls ending at 0 s and 20 s,
      // the due time moves from 30 s to 50 s.
      auto due = lastUse_ + idle_;
      if (std::chrono::steady_clock::now() >= due) {
        log::Debug("Ending the idle container runtime helper");
        // mu_ stays held while the helper ends, so a call that comes now waits and then starts a
        // new one.
        closeConnection(conn_);
        // What the install's calls left free in the allocator's arenas goes
        // back to the system: the monitor idles from here on.
        ::malloc_trim(0);
        continue;
      }
      cv_.wait_until(lk, due);
    }
  }

  const Type type_;
  HelperConnector connect_;
  const std::chrono::milliseconds idle_;
  Writer* progress_;
  json open_;
  std::string typeName_ = "*helper";

  std::mutex mu_;
  std::condition_variable cv_;
  HelperConnection conn_;
  std::chrono::steady_clock::time_point lastUse_ = std::chrono::steady_clock::now();
  bool stopping_ = false;
  std::thread idler_;
};

// The helper's side of one call.
json serveCall(Base& h, const json& req, int fd) {
  RuntimeOps& rt = h.runtime();
  const std::string op = req.value("op", "");
  auto str = [&](const char* k) { return req.value(k, ""); };
  auto answer = [](auto&& r) { return json{{"value", r.value}, {"err", encodeError(r.err)}}; };
  if (op == "expand") {
    std::string image = str("image");
    rt.ExpandImageURL(image);
    return {{"image", image}};
  }
  if (op == "extract") {
    auto r = rt.ExtractConfig(str("id"));
    return {{"value", encodeConfig(r.value.get())}, {"err", encodeError(r.err)}};
  }
  if (op == "list") {
    auto r = rt.ListImages();
    return {{"value", encodeImages(r.value)}, {"err", encodeError(r.err)}};
  }
  if (op == "pull") return answer(rt.PullImage(str("image"), str("user"), str("password")));
  if (op == "run") {
    auto config = decodeConfig(field(req, "config"));
    FrameWriter out(fd, kOutput);
    return {{"err", encodeError(rt.RunOnce(out, config.get()))}};
  }
  if (op == "deleteContainer")
    return {{"err", encodeError(rt.deleteExistingContainer(str("name"), req.value("force", false)))}};
  if (op == "deleteImage") return {{"err", encodeError(rt.deleteExistingImage(str("image")))}};
  if (op == "registryRepo") return answer(rt.extractDockerRegistryAndRepository(str("image")));
  if (op == "digest") return answer(rt.getImageDigest(str("image")));
  if (op == "remoteDigest") return answer(rt.getRemoteImageDigest(str("image"), str("user"), str("password")));
  // An unknown operation is an ordinary answer with an error, so the helper keeps serving.
  return {{"err", encodeError(Error::Format("the container runtime helper has no operation {}", op))}};
}

}  // namespace

std::string EncodeErrorForHelper(const Error& err) { return dumpJSON(encodeError(err)); }

Error DecodeErrorFromHelper(const std::string& text) { return decodeError(json::parse(text, nullptr, false)); }

Result<HelperConnection> SpawnRuntimeHelper(const std::string& program) {
  int sv[2];
  // Close-on-exec on both ends keeps them out of other programs the monitor starts; a stray copy
  // of the monitor's end would stop the helper from seeing the socket close.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return {{}, ErrnoError("socketpair", errno)};
  }
  // The child's end must not be descriptor 3 already: dup2 onto itself would
  // keep its close-on-exec flag.
  int child = sv[1];
  if (child == kRuntimeHelperFd) {
    child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, kRuntimeHelperFd + 1);
    ::close(sv[1]);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, child, kRuntimeHelperFd);
  // Comes after the dup2, because child itself may lie above the kept descriptor and would be
  // closed too early.
  posix_spawn_file_actions_addclosefrom_np(&fa, kRuntimeHelperFd + 1);
  const ChildSpawnAttr attr;
  std::string arg0 = program, arg1 = kRuntimeHelperArg;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, attr.get(), argv, environ);
  // The monitor's copy of the helper's end is closed next: with it open, a read would not report
  // the end when the helper dies.
  posix_spawn_file_actions_destroy(&fa);
  ::close(child);
  // posix_spawn returns its error number rather than setting errno, hence rc in the error.
  if (rc != 0) {
    ::close(sv[0]);
    return {{}, ErrnoError("start " + program, rc)};
  }
  HelperConnection c;
  c.fd = sv[0];
  c.pid = pid;
  // The helper ends on the closed socket; its exit is collected here, where
  // no reap cycle takes it (or by the reaper, had it ended before).
  c.wait = [pid] {
    auto reap = [pid]() -> Error {
      int status = 0;
      // Retries only when a signal interrupts; if the reaper took the child already, waitpid fails
      // with ECHILD and the loop ends.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {};
    };
    if (InProtectedRun()) {
      (void)reap();
    } else {
      (void)DefaultReaper().RunProtected(reap);
    }
  };
  return {std::move(c), {}};
}

// Opens the first helper before returning, so a missing runtime is reported here and not at the
// first call. The connector is kept for later restarts.
Result<std::unique_ptr<Base>> newRuntimeInHelper(const Type& type, const HandlerOptions& options,
                                                 HelperConnector connect, std::chrono::milliseconds idle) {
  auto rt = std::make_unique<RemoteRuntime>(type, options, std::move(connect), idle);
  if (Error err = rt->Open()) return {nullptr, err};
  return {std::make_unique<Base>(std::move(rt)), {}};
}

// Needs options.runtimeHelper to be set. The program path is copied into the connector, which may
// outlive options.
Result<std::unique_ptr<Base>> newRuntimeInHelper(const Type& type, const HandlerOptions& options) {
  const RuntimeHelper& h = *options.runtimeHelper;
  return newRuntimeInHelper(
      type, options, [program = h.program] { return SpawnRuntimeHelper(program); }, h.idle);
}

// Serves one connection until it closes. Returns 0 only when the monitor closes between frames; a
// failed start, a broken frame or an unreadable call gives 1.
int ServeRuntime(int fd, const RuntimeFactory& make) {
  auto first = readFrame(fd);
  if (first.err) return 1;
  json open = json::parse(first.value.payload, nullptr, false);
  if (!open.is_object() || open.value("op", "") != "open") return 1;
  std::unique_ptr<Base> h;
  Error err;
  try {
    log::SetLevel(static_cast<log::Level>(open.value("logLevel", static_cast<int>(log::Level::Info))));
    log::SetFormat(static_cast<log::Format>(open.value("logFormat", 0)));
    HandlerOptions o;
    o.qvVersion = open.value("qvVersion", "");
    o.qvImageName = open.value("qvImageName", o.qvImageName);
    o.hostRunDir = open.value("hostRunDir", "");
    o.runtimeCallTimeout = std::chrono::milliseconds(open.value("callTimeoutMs", o.runtimeCallTimeout.count()));
    if (open.contains("criSocket")) o.criSocket = open["criSocket"].get<std::string>();
    o.criApiVersion = open.value("criApiVersion", "");
    o.env = NewEnvironment(open.value("env", std::vector<std::string>{}));
    // With a namespace directory given, the runtime gets a HostExec for it; if that cannot be
    // made, the factory is not called and the error goes back in the open answer.
    if (std::string ns = open.value("hostNsDir", ""); !ns.empty()) {
      auto hx = NewHostExec(ns, o.env);
      if (hx.err) {
        err = hx.err;
      } else {
        SetHostProxyFromEnv(*hx.value, *o.env);
        hx.value->SetQuiet();
        o.hostExec = std::move(hx.value);
      }
    }
    // Must stay in scope for the whole loop, as the runtime is given a pointer to it for pull
    // progress.
    FrameWriter progress(fd, kProgress);
    o.pullProgress = &progress;
    if (!err) {
      auto made = make(Type(open.value("type", "")), o);
      h = std::move(made.value);
      err = made.err;
    }
    std::vector<std::string> env = open.value("env", std::vector<std::string>{});
    if (h) h->SetEnvironment(o.env);
    // The answer is sent before the exit on err, so the monitor learns the reason and not just a
    // closed socket.
    if (Error e = sendFrame(fd, kCall, dumpJSON({{"err", encodeError(err)}, {"typeName", h ? h->TypeName() : ""}}))) {
      return 1;
    }
    if (err) return 1;
    for (;;) {
      bool eof = false;
      auto f = readFrame(fd, &eof);
      if (f.err) return eof ? 0 : 1;
      json req = json::parse(f.value.payload, nullptr, false);
      if (!req.is_object()) return 1;
      // The environment object is rebuilt only when the list differs from the last one seen;
      // otherwise the runtime keeps the one it has.
      if (auto e = req.value("env", std::vector<std::string>{}); e != env) {
        env = std::move(e);
        h->SetEnvironment(NewEnvironment(env));
      }
      if (sendFrame(fd, kCall, dumpJSON(serveCall(*h, req, fd)))) return 1;
    }
  } catch (const json::exception& e) {
    log::Errorf("The container runtime helper got an unreadable call: {}", e.what());
    return 1;
  }
}

int RuntimeHelperMain() {
  // No parent-death signal: it would come when the monitor's thread that
  // started the helper ends, not the monitor. A helper whose monitor is gone
  // ends at its next read or write of the socket.
  int status = ServeRuntime(kRuntimeHelperFd, [](const Type& type, const HandlerOptions& o) {
    // The module is loaded only after the open message, as the environment that message carries is
    // passed to the loader. Every type other than TypeContainerd gets the CRI runtime.
    auto m = LoadRuntimeModule(*o.env);
    if (m.err) return Result<std::unique_ptr<Base>>{nullptr, m.err};
    return type == TypeContainerd ? m.value->newContainerd(o) : m.value->newCri(o);
  });
  log::FlushForExit();
  return status;
}

}  // namespace qv::container
