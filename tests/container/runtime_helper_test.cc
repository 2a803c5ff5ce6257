// The runtime in a helper process: errors keep what callers decide by across
// the socket, every runtime operation answers as the runtime's own does (with
// the installer's output and the pull progress relayed), the environment the
// monitor learns reaches the helper, and an idle or failed helper is ended and
// made again by the next call.
#include "container/runtime_helper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "common/hexec.h"
#include "printers.h"

namespace qv::container {
namespace {

using namespace std::chrono_literals;

// Checks that a runtime reached over a socket gives the answers of one called directly. Errors are
// first encoded and decoded on their own, without a socket. After that, FakeHelpers gives
// newRuntimeInHelper a connector which serves a FakeRuntime from a thread at the far end of a
// socket pair, and the tests call through the returned Base. The started and ended counts tell
// when a helper was made or finished. The last test passes no connector and names real program
// paths instead.
TEST(RuntimeInHelperWire, ErrorsKeepTheirChainOriginAndFixedIdentity) {
  struct Case {
    const char* name;
    Error err;
  } cases[] = {
      {"none", Error()},
      {"plain", Error::New("boom")},
      {"errno under two wraps", Error::Wrap("pull", Error::Wrap("dial", Error::FromErrno("connect", ECONNREFUSED)))},
      {"exit status", Error::Wrap("pkill", Error::FromExitStatus("exit status 1", 1))},
      {"http status", Error::FromHTTPStatus("unauthorized", 401)},
      {"named", Error::Wrap("rpc", Error::Named("NotFound", "image not found"))},
      {"fixed", Error::Wrap("Could not find my container", ErrContainerNotFound())},
      {"fixed alone", ErrContainerdNotServing()},
  };
  // The accessors are compared one by one because callers branch on them: an errno under two wraps
  // must still read as ECONNREFUSED. The "none" case checks that an empty error comes back empty.
  for (const auto& c : cases) {
    Error back = DecodeErrorFromHelper(EncodeErrorForHelper(c.err));
    EXPECT_EQ(bool(back), bool(c.err)) << c.name;
    EXPECT_EQ(back.message(), c.err.message()) << c.name;
    EXPECT_EQ(back.Errno(), c.err.Errno()) << c.name;
    EXPECT_EQ(back.ExitStatus(), c.err.ExitStatus()) << c.name;
    EXPECT_EQ(back.HTTPStatus(), c.err.HTTPStatus()) << c.name;
    EXPECT_EQ(back.Name(), c.err.Name()) << c.name;
  }
  // Cases 6 and 7 are picked by position, so a case added before them shifts these indexes. Is
  // must find the fixed error beneath a wrap, while == is asked of the fixed error itself.
  EXPECT_TRUE(DecodeErrorFromHelper(EncodeErrorForHelper(cases[6].err)).Is(ErrContainerNotFound()));
  EXPECT_TRUE(DecodeErrorFromHelper(EncodeErrorForHelper(cases[7].err)) == ErrContainerdNotServing());
  // The text equals that of the fixed error, so a decoder that went by message would wrongly give
  // this one its identity.
  EXPECT_FALSE(
      DecodeErrorFromHelper(EncodeErrorForHelper(Error::New("Container not found"))).Is(ErrContainerNotFound()));
}

// A runtime with fixed answers; what it was asked is kept for the test.
class FakeRuntime : public RuntimeOps {
 public:
  // progress is used in PullImage alone, so a local instance made for comparison can pass null.
  // onList runs at the start of each ListImages.
  explicit FakeRuntime(Writer* progress, std::function<void()> onList = nullptr)
      : progress_(progress), onList_(std::move(onList)) {}
  Type GetType() const override { return TypeContainerd; }
  std::string TypeName() const override { return "*fake.runtime"; }
  void ExpandImageURL(std::string& ref) override { ref = "docker.io/library/" + ref; }
  Result<std::unique_ptr<SimpleContainerConfig>> ExtractConfig(const std::string& id) override {
    // Every id but "me" fails, which gives the test a fixed error under a wrap to look for on the
    // other side.
    if (id != "me") return {nullptr, Error::Wrap("lookup " + id, ErrContainerNotFound())};
    auto c = std::make_unique<SimpleContainerConfig>();
    c->Name = "mon";
    c->Entrypoint = {"/qv-oci-mon"};
    c->Args = {"-x", "kubernetes"};
    c->Binds = {"/opt/qvn:/opt/qvn:rw"};
    c->Env = {"A=1", "B=2"};
    c->Image = "reg/qv-oci-mon:1";
    c->Labels = {{"io.kubernetes.pod.namespace", "qv"}};
    // Four different values, so that two fields swapped on the way would show up.
    c->Limits = {0.5f, 512, 1 << 20, 2 << 20};
    c->IsHostNetworkMode = true;
    c->CgroupFormat = "/k8s.io/%s";
    return {std::move(c), {}};
  }
  Result<std::vector<ImageInfo>> ListImages() override {
    // Runs before the answer exists, so a hook that cuts the socket leaves the caller without a
    // reply.
    if (onList_) onList_();
    return {{{"sha256:1", "reg/qv", "2.5.0", "sha256:d1", 1234}, {"sha256:2", "reg/qv", "2.6.0", "", 0}}, {}};
  }
  Result<std::string> PullImage(const std::string& image, const std::string& user, const std::string& pw) override {
    progress_->Write("layer 1/1 done\n");
    // The answer spells out each argument and reads the secret at call time, so the returned text
    // shows which environment the runtime held during this call.
    return {image + " as " + user + "/" + pw + " " + env_->Get("REGISTRY_SECRET"), {}};
  }
  Error RunOnce(Writer& out, const SimpleContainerConfig* config) override {
    out.Write("installing ");
    // The length is given because the text holds a zero byte: 0xff, 0x00, a space, "raw" and the
    // newline make 7. It checks that output is relayed as bytes, even when it is not valid UTF-8.
    out.Write(std::string("\xff\x00 raw\n", 7));
    // By now output has been written, so a failing call has both output and an error to carry
    // back.
    if (config == nullptr) return Error::New("no config");
    return Error::Wrap("installer " + config->Name, Error::FromExitStatus("exit status 3", 3));
  }
  Error deleteExistingContainer(const std::string& name, bool force) override {
    return force ? Error() : Error::Format("{} is running", name);
  }
  Error deleteExistingImage(const std::string& image) override { return Error::Named("NotFound", image); }
  Result<std::string> extractDockerRegistryAndRepository(const std::string& image) override {
    return {"registry/" + image, {}};
  }
  Result<std::string> getImageDigest(const std::string& image) override { return {"", ErrNotImplemented()}; }
  Result<std::string> getRemoteImageDigest(const std::string& image, const std::string&, const std::string&) override {
    return {"sha256:remote-" + image, {}};
  }

 private:
  Writer* progress_;
  std::function<void()> onList_;
};

// Helpers served by tasks of this process over socket pairs; counts them.
struct FakeHelpers {
  // Both counts are changed or read across the test's thread and the helper threads, hence atomic.
  // ended goes up after ServeRuntime has returned and the socket is closed.
  std::atomic<int> started{0}, ended{0};
  std::atomic<bool> refuse{false};
  std::atomic<int> lostInList{-1};  // the helper of this number is cut off in its image listing

  HelperConnector connector() {
    // The connector and its threads keep a pointer to this object, so it must outlive every
    // runtime made with it. The tests declare it first for that reason.
    return [this]() -> Result<HelperConnection> {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {{}, Error::New("socketpair")};
      // Numbers start at 1, so lostInList = 1 cuts off the first helper and the default of -1
      // matches none.
      const int n = ++started;
      // A shared pointer lets the wait callable below be copied, which a thread itself cannot be.
      // The thread has to be joined through wait before the last copy goes, or its destructor ends
      // the process.
      auto t = std::make_shared<std::thread>([this, fd = sv[1], n] {
        ServeRuntime(fd, [this, fd, n](const Type& type, const HandlerOptions& o) -> Result<std::unique_ptr<Base>> {
          // Refusal happens while the runtime is being built and not in the connector, so a
          // refused helper still counts as started and then as ended.
          if (refuse) return {nullptr, Error::Wrap("dial", ErrContainerdNotServing())};
          // These values repeat those in fakeOptions. Change both together, or each test that uses
          // the connector fails with this error.
          if (type != TypeContainerd || o.qvVersion != "2.6.0" || o.criSocket != "/run/cri.sock") {
            return {nullptr, Error::New("options did not arrive")};
          }
          std::function<void()> cut;
          // shutdown breaks the connection but keeps the descriptor number taken until the single
          // close after ServeRuntime returns.
          if (lostInList == n) cut = [fd] { ::shutdown(fd, SHUT_RDWR); };
          return {std::make_unique<Base>(std::make_unique<FakeRuntime>(o.pullProgress, cut)), {}};
        });
        ::close(fd);
        ++ended;
      });
      HelperConnection c;
      c.fd = sv[0];
      c.wait = [t] { t->join(); };
      return {std::move(c), {}};
    };
  }
};

HandlerOptions fakeOptions(Writer* progress, EnvironmentPtr env) {
  HandlerOptions o;
  o.qvVersion = "2.6.0";
  o.criSocket = "/run/cri.sock";
  o.pullProgress = progress;
  o.env = std::move(env);
  return o;
}

TEST(RuntimeInHelper, EveryOperationAnswersAsTheRuntimeDoes) {
  FakeHelpers helpers;
  BufferWriter progress;
  auto env = NewEnvironment({"REGISTRY_SECRET=first"});
  // The idle time of 10s is far longer than the calls take, so the count of one helper at the end
  // of the test holds.
  auto made = newRuntimeInHelper(TypeContainerd, fakeOptions(&progress, env), helpers.connector(), 10s);
  ASSERT_FALSE(made.err) << made.err;
  Base& h = *made.value;
  h.SetEnvironment(env);
  EXPECT_EQ(h.GetType(), TypeContainerd);
  EXPECT_EQ(h.TypeName(), "*fake.runtime");

  std::string ref = "busybox";
  h.ExpandImageURL(ref);
  EXPECT_EQ(ref, "docker.io/library/busybox");

  auto conf = h.ExtractConfig("me");
  ASSERT_FALSE(conf.err) << conf.err;
  // The expected values come from a local FakeRuntime, so an edit to its fixed answers needs no
  // second edit here.
  auto want = FakeRuntime(nullptr).ExtractConfig("me").value;
  EXPECT_EQ(conf.value->Name, want->Name);
  EXPECT_EQ(conf.value->Entrypoint, want->Entrypoint);
  EXPECT_EQ(conf.value->Args, want->Args);
  EXPECT_EQ(conf.value->Binds, want->Binds);
  EXPECT_EQ(conf.value->Env, want->Env);
  EXPECT_EQ(conf.value->Image, want->Image);
  EXPECT_EQ(conf.value->Labels, want->Labels);
  EXPECT_EQ(conf.value->Limits.Cpus, want->Limits.Cpus);
  EXPECT_EQ(conf.value->Limits.CPUShares, want->Limits.CPUShares);
  EXPECT_EQ(conf.value->Limits.Memory, want->Limits.Memory);
  EXPECT_EQ(conf.value->Limits.MemorySwap, want->Limits.MemorySwap);
  EXPECT_EQ(conf.value->IsHostNetworkMode, want->IsHostNetworkMode);
  EXPECT_EQ(conf.value->CgroupFormat, want->CgroupFormat);
  auto missing = h.ExtractConfig("other");
  EXPECT_EQ(missing.value, nullptr);
  EXPECT_TRUE(missing.err.Is(ErrContainerNotFound())) << missing.err;
  EXPECT_EQ(missing.err.message(), "lookup other: Container not found");

  auto images = h.ListImages();
  ASSERT_FALSE(images.err) << images.err;
  ASSERT_EQ(images.value.size(), 2u);
  EXPECT_EQ(ImageInfoJSON(images.value), ImageInfoJSON(FakeRuntime(nullptr).ListImages().value));

  // The runtime's pull, with its progress relayed; a secret the monitor
  // learns later is seen by the next call.
  auto pulled = h.PullImage("reg/qv:2.6.0", "u", "p");
  ASSERT_FALSE(pulled.err) << pulled.err;
  EXPECT_EQ(pulled.value, "reg/qv:2.6.0 as u/p first");
  // Changes the environment object shared with the running helper's client. The started count
  // stays at 1, so the new value must reach the same helper and not a fresh one.
  env->Set("REGISTRY_SECRET", "second");
  // Empty user and password must arrive as empty, which leaves just the slash between them.
  EXPECT_EQ(h.PullImage("x", "", "").value, "x as / second");
  EXPECT_EQ(progress.String(), "layer 1/1 done\nlayer 1/1 done\n");

  BufferWriter out;
  SimpleContainerConfig inst;
  inst.Name = "qv-oci-installer";
  Error run = h.RunOnce(out, &inst);
  EXPECT_EQ(run.message(), "installer qv-oci-installer: exit status 3");
  EXPECT_EQ(run.ExitStatus(), 3);
  // 11 bytes of "installing " and the 7 raw ones make 18. This is checked before the next call,
  // which writes to out again.
  EXPECT_EQ(out.String(), std::string("installing \xff\x00 raw\n", 18));
  // A null config has to arrive as null, not as an empty config, for the runtime to give this
  // error.
  EXPECT_EQ(h.RunOnce(out, nullptr).message(), "no config");

  EXPECT_FALSE(h.deleteExistingContainer("c", true));
  EXPECT_EQ(h.deleteExistingContainer("c", false).message(), "c is running");
  EXPECT_TRUE(IsNamed(h.deleteExistingImage("img"), "NotFound"));
  EXPECT_EQ(h.extractDockerRegistryAndRepository("a/b").value, "registry/a/b");
  EXPECT_TRUE(h.getImageDigest("a").err == ErrNotImplemented());
  auto remote = h.getRemoteImageDigest("a", "", "");
  EXPECT_EQ(remote.value, "sha256:remote-a");
  EXPECT_TRUE(h.remoteQueryWorking());
  EXPECT_EQ(helpers.started, 1);
}

TEST(RuntimeInHelper, IdleHelperEndsAndTheNextCallStartsAnother) {
  FakeHelpers helpers;
  auto made = newRuntimeInHelper(TypeContainerd, fakeOptions(nullptr, NewEnvironment()), helpers.connector(), 50ms);
  ASSERT_FALSE(made.err) << made.err;
  // Polls for up to 200 times 10ms, about 2s, so a slow machine has time while a quick one moves
  // on soon after the 50ms idle time.
  for (int i = 0; i < 200 && helpers.ended < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(helpers.ended, 1);
  EXPECT_EQ(made.value->extractDockerRegistryAndRepository("a").value, "registry/a");
  EXPECT_EQ(helpers.started, 2);
  made.value.reset();  // ends the second
  // Checked at once without polling, so it relies on reset having waited for the helper's thread,
  // which raises the count before it finishes.
  EXPECT_EQ(helpers.ended, 2);
}

TEST(RuntimeInHelper, RuntimeThatCannotBeBuiltFailsSelectionWithItsError) {
  FakeHelpers helpers;
  helpers.refuse = true;
  auto made = newRuntimeInHelper(TypeContainerd, fakeOptions(nullptr, NewEnvironment()), helpers.connector(), 10s);
  EXPECT_EQ(made.value, nullptr);
  EXPECT_TRUE(made.err.Is(ErrContainerdNotServing())) << made.err;
  // The runtime's own message comes back without a prefix about the helper, so callers see the
  // text they would get from a runtime in the same process.
  EXPECT_EQ(made.err.message(), "dial: containerd not serving");
  // A failed start must also wait for its helper, since the count is read straight away.
  EXPECT_EQ(helpers.ended, 1);
}

TEST(RuntimeInHelper, HelperLostInACallFailsThatCallOnlyAndIsMadeAgain) {
  FakeHelpers helpers;
  helpers.lostInList = 1;
  auto made = newRuntimeInHelper(TypeContainerd, fakeOptions(nullptr, NewEnvironment()), helpers.connector(), 10s);
  ASSERT_FALSE(made.err) << made.err;
  auto lost = made.value->ListImages();
  // rfind at position 0 is a starts-with test. The rest of the message is left open.
  EXPECT_EQ(lost.err.message().rfind("the container runtime helper failed: ", 0), 0u) << lost.err;
  // The lost call is not repeated for the caller. This one starts helper number 2, which
  // lostInList does not match, so its listing goes through.
  auto again = made.value->ListImages();
  EXPECT_FALSE(again.err) << again.err;
  EXPECT_EQ(again.value.size(), 2u);
  EXPECT_EQ(helpers.started, 2);
}

TEST(RuntimeInHelper, ProgramThatIsMissingOrEndsAtOnceIsAnError) {
  struct Case {
    const char* program;
    const char* want;
  } cases[] = {
      {"/nonexistent/qv-oci-mon",
       "could not start the container runtime helper: start /nonexistent/qv-oci-mon: no such file or directory"},
      {"/bin/true", "the container runtime helper did not answer: "},
  };
  // The first program cannot be started at all, while the second starts and exits without a reply.
  // Both must fail the selection rather than return a runtime that breaks later.
  for (const auto& c : cases) {
    HandlerOptions o;
    o.runtimeHelper = RuntimeHelper{c.program, ""};
    auto made = newRuntimeInHelper(TypeCri, o);
    EXPECT_EQ(made.value, nullptr) << c.program;
    // Compares as many characters as the expected text has, so what follows "did not answer: " may
    // vary.
    EXPECT_EQ(made.err.message().substr(0, std::strlen(c.want)), c.want) << c.program;
  }
}

}  // namespace
}  // namespace qv::container
