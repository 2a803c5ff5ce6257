// "/livez" and "/readyz" over real HTTP through the monitor's node-watch
// liveness and its periodic service check, across the install, label and
// watch states; the service gauge kept current without "/health".
#include "monitor/probes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/metrics.h"
#include "servlet/http_client.h"
#include "servlet/servlet.h"
#include "testing/testing.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = WatchLiveness::Clock;

// Labels start as an explicit empty object, so a node without labels still has a "labels" member
// that is an object and not null. Each pair in the map then becomes one label, with the value kept
// as a string, "false" included.
nlohmann::json Node(const std::map<std::string, std::string>& labels) {
  nlohmann::json n = {{"kind", "Node"}, {"metadata", {{"name", "n1"}, {"labels", nlohmann::json::object()}}}};
  for (const auto& [k, v] : labels) n["metadata"]["labels"][k] = v;
  return n;
}

// A hand-moved clock for the watch's liveness.
struct FakeClock {
  // The test moves the time while the server, on its own threads, may be reading it through the
  // liveness callback, so both go through this lock.
  std::mutex mu;
  // Starts one hour past the clock's zero, so the first reading differs from a default-constructed
  // time point.
  Clock::time_point t = Clock::time_point() + 1h;
  Clock::time_point Now() {
    std::lock_guard lk(mu);
    return t;
  }
  void Advance(Clock::duration d) {
    std::lock_guard lk(mu);
    t += d;
  }
};

// The REST server with both probes wired as start-up wires them.
struct Monitor {
  // Members are initialised in the order they are declared. The base URL and the server need the
  // port, the server needs the registry, and the liveness needs the clock, so moving one of these
  // above what it uses would read an uninitialised member.
  int port = testing::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The server and the check record in one registry, as start-up's do.
  metrics::RegistryPtr metrics = metrics::NewRegistry();
  // The status URL given here is never asked by a check: the tests that run one first install
  // their own callback with ResetExternalStatusCallback.
  std::unique_ptr<servlet::OciRESTServlet> srv =
      servlet::NewRESTServlet(nullptr, nullptr, "127.0.0.1:" + std::to_string(port), "http://127.0.0.1:1/", "1",
                              NewEnvironment(), "", metrics)
          .value;
  FakeClock clock;
  // The time source captures this, so the liveness reads the clock of this very Monitor. The mutex
  // members make Monitor neither copyable nor movable, which keeps that pointer valid.
  std::shared_ptr<WatchLiveness> live =
      std::make_shared<WatchLiveness>(kWatchStallLimit, [this] { return clock.Now(); });

  // What the check reads; the test sets them.
  std::mutex mu;
  // Starts as null, which counts as wanting the service running (see WantedStateFromLabels). The
  // tests that start the periodic check rely on this and set no node.
  nlohmann::json node;
  bool active = true, installed = true;
  Error lastInstall;
  std::string upgradeHold;
  std::unique_ptr<ServiceCheck> check;

  // Order matters here: the check is built from the inputs, the probe callbacks are set from the
  // check and the liveness, and only then does the server start, so no request can arrive before
  // both probes are wired.
  explicit Monitor(ServiceCheckOptions opts = {}) {
    ServiceCheckInputs in;
    in.rest = srv.get();
    // The inputs read the fields anew on each call, under the lock, so a test can change them
    // after construction. Each call locks separately; a test that changes several fields sets them
    // in one locked block before it runs the check.
    in.node = [this] {
      std::lock_guard lk(mu);
      return node;
    };
    in.isActive = [this] {
      std::lock_guard lk(mu);
      return Result<bool>{active, {}};
    };
    in.isInstalled = [this] {
      std::lock_guard lk(mu);
      return Result<bool>{installed, {}};
    };
    in.lastInstall = [this] {
      std::lock_guard lk(mu);
      return lastInstall;
    };
    in.upgradeHold = [this] {
      std::lock_guard lk(mu);
      return upgradeHold;
    };
    // Replaces a registry the caller may have set, so the service gauge can be read from this
    // Monitor's own registry. The options are taken by value and the caller's copy is unchanged.
    opts.metrics = metrics;
    check = std::make_unique<ServiceCheck>(std::move(in), std::move(opts));
    srv->SetLivenessCallback([l = live] { return l->Check(); });
    srv->SetReadinessCallback([c = check.get()] { return c->Readiness(); });
    srv->Start();
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(testing::WaitListening(port));
  }
  // The destructor body runs before the members go, so the check is dropped while the server, the
  // lock and the fields its inputs point to still exist.
  ~Monitor() { check.reset(); }
};

// None calls no setter on the server, and readiness then reports ST_UNKNOWN; Installing gives
// ST_INSTALL.
enum class InstallStep { None, Installing, Finished };
// InLongCallback and Stalled both let more time pass than the stall limit. They differ in that the
// first has entered a callback, during which no stall is counted.
enum class WatchStep { NotStarted, InLongCallback, Beating, Ended, Stalled };

// The rows show that the probes are independent. "/livez" follows the watch column alone and fails
// just for Ended and Stalled, while "/readyz" follows install state, labels and service and stays
// 200 in those same two rows.
TEST(Probes, LivezAndReadyzAcrossStates) {
  // Serves both as the status callback's error and as part of an expected body, so the text must
  // reach "/readyz" unaltered.
  const std::string refused =
      "Get \"http://127.0.0.1:9001/v1/cluster/nodehealth\": dial tcp 127.0.0.1:9001: connect: connection refused";
  struct Case {
    std::string name;
    InstallStep install;
    std::map<std::string, std::string> labels;
    std::string health;  // the status callback's error; empty: healthy
    bool active;
    bool installed;
    std::string lastInstall;
    WatchStep watch;
    long livez;
    std::string livezBody;
    long readyz;
    std::string readyzBody;
  } cases[] = {
      {"before install",
       InstallStep::None,
       {},
       "",
       true,
       true,
       "",
       WatchStep::NotStarted,
       200,
       "ok\n",
       503,
       "install not finished (ST_UNKNOWN)\n"},
      {"installing at start-up",
       InstallStep::Installing,
       {},
       "",
       false,
       true,
       "",
       WatchStep::NotStarted,
       200,
       "ok\n",
       503,
       "install not finished (ST_INSTALL)\n"},
      {"label-driven reinstall taking two hours",
       InstallStep::Installing,
       {},
       "",
       false,
       true,
       "",
       WatchStep::InLongCallback,
       200,
       "ok\n",
       503,
       "install not finished (ST_INSTALL)\n"},
      {"finished and active",
       InstallStep::Finished,
       {},
       "",
       true,
       true,
       "",
       WatchStep::Beating,
       200,
       "ok\n",
       200,
       "ready\n"},
      {"labels ask stop, service stopped",
       InstallStep::Finished,
       {{"qv/service", "stop"}},
       refused,
       false,
       true,
       "",
       WatchStep::Beating,
       200,
       "ok\n",
       200,
       "ready\n"},
      {"labels ask stop, service still runs",
       InstallStep::Finished,
       {{"qv/service", "STOP"}},
       "",
       true,
       true,
       "",
       WatchStep::InLongCallback,
       200,
       "ok\n",
       503,
       "service running while the node labels ask it stopped\n"},
      {"labels ask disabled, service stopped",
       InstallStep::Finished,
       {{"qv/enabled", "false"}},
       refused,
       false,
       true,
       "",
       WatchStep::Beating,
       200,
       "ok\n",
       200,
       "ready\n"},
      {"qv/enabled=false set by hand, service left running",
       InstallStep::Finished,
       {{"qv/enabled", "false"}},
       "",
       true,
       true,
       "",
       WatchStep::Beating,
       200,
       "ok\n",
       200,
       "ready\n"},
      {"labels ask removed, not yet removed",
       InstallStep::Finished,
       {{"qv/enabled", "remove"}},
       refused,
       false,
       true,
       "",
       WatchStep::InLongCallback,
       200,
       "ok\n",
       503,
       "service still installed while the node labels ask it removed\n"},
      {"labels ask removed, removed",
       InstallStep::Finished,
       {{"qv/enabled", "remove"}},
       refused,
       false,
       false,
       "",
       WatchStep::Beating,
       200,
       "ok\n",
       200,
       "ready\n"},
      {"stopped while labels ask running",
       InstallStep::Finished,
       {{"qv/service", "start"}},
       refused,
       false,
       true,
       "",
       WatchStep::Beating,
       200,
       "ok\n",
       503,
       "service not healthy: " + refused + "\n"},
      {"last label-driven install failed",
       InstallStep::Finished,
       {},
       "",
       true,
       true,
       "pull failed",
       WatchStep::Beating,
       200,
       "ok\n",
       503,
       "the last install failed: pull failed\n"},
      {"watch ended",
       InstallStep::Finished,
       {},
       "",
       true,
       true,
       "",
       WatchStep::Ended,
       503,
       "node watch ended: the watch task ended\n",
       200,
       "ready\n"},
      {"watch stuck",
       InstallStep::Finished,
       {},
       "",
       true,
       true,
       "",
       WatchStep::Stalled,
       503,
       "node watch made no progress for 21m0s\n",
       200,
       "ready\n"},
  };
  // Each row gets a new Monitor with its own port, registry and clock, so no install state or beat
  // carries over to the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Monitor m;
    if (c.install == InstallStep::Installing) m.srv->SetStateInstalling();
    if (c.install == InstallStep::Finished) m.srv->SetStateInstallFinished();
    m.srv->ResetExternalStatusCallback([h = c.health] { return h.empty() ? Error() : Error::New(h); });
    {
      std::lock_guard lk(m.mu);
      m.node = Node(c.labels);
      m.active = c.active;
      m.installed = c.installed;
      m.lastInstall = c.lastInstall.empty() ? Error() : Error::New(c.lastInstall);
    }
    switch (c.watch) {
      // Three hours without any beat is still alive: the stall limit does not run until the watch
      // has shown activity.
      case WatchStep::NotStarted: m.clock.Advance(3h); break;
      case WatchStep::InLongCallback:
        m.live->Beat();
        m.live->EnterCallback();
        m.clock.Advance(2h);
        break;
      case WatchStep::Beating:
        m.live->Beat();
        // One second short of the limit since the last beat, the longest silence in the table that
        // still passes outside a callback.
        m.clock.Advance(kWatchStallLimit - 1s);
        break;
      case WatchStep::Ended:
        m.live->Beat();
        // An end without an error gets the default reason "the watch task ended" in the body.
        m.live->Ended({});
        break;
      case WatchStep::Stalled:
        m.live->Beat();
        // The body names the time since the last beat, 21m0s, and not the limit itself.
        m.clock.Advance(21min);
        break;
    }
    // Readiness answers from the last check made, so one must run after the fields are set and
    // before the request. Its result is dropped because the HTTP answers are what is compared.
    static_cast<void>(m.check->RunOnce());
    auto l = testing::HttpDo("GET", m.base, "/livez");
    EXPECT_EQ(l.code, c.livez);
    EXPECT_EQ(l.body, c.livezBody);
    auto r = testing::HttpDo("GET", m.base, "/readyz");
    EXPECT_EQ(r.code, c.readyz);
    EXPECT_EQ(r.body, c.readyzBody);
  }
}

// The hold text is added after the install state while installing, and is the whole answer once
// the install has finished. It is left out when the labels ask for a stopped service, which then
// counts as ready.
TEST(Probes, ReadyzSaysWhatHoldsAnUpgradeBack) {
  const std::string waiting =
      "waiting for an upgrade slot: held by n2 (qv-upgrade-slot-0, renewed 3s ago, expires in 1m27s)";
  const std::string skipped =
      "upgrade to sha256:bbbbbbbbbbbb skipped after a failed attempt, serving the restored build (next try in 9m0s)";
  struct {
    InstallStep install;
    std::map<std::string, std::string> labels;
    std::string hold;
    long code;
    std::string body;
  } cases[] = {
      {InstallStep::Installing, {}, waiting, 503, "install not finished (ST_INSTALL): " + waiting + "\n"},
      {InstallStep::Finished, {}, skipped, 503, skipped + "\n"},
      {InstallStep::Finished, {}, "", 200, "ready\n"},
      // The labels ask the service down: that is what the node converges to.
      {InstallStep::Finished, {{"qv/service", "stop"}}, skipped, 200, "ready\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold);
    Monitor m;
    if (c.install == InstallStep::Installing) m.srv->SetStateInstalling();
    if (c.install == InstallStep::Finished) m.srv->SetStateInstallFinished();
    // Healthy in every row, so a 503 here comes from the install state or the hold and not from
    // the service.
    m.srv->ResetExternalStatusCallback([] { return Error(); });
    {
      std::lock_guard lk(m.mu);
      m.node = Node(c.labels);
      // The one row with labels asks for a stop, so its service must be down. Left active, that
      // row would answer 503 because the service still runs, whatever the hold.
      m.active = c.labels.empty();
      m.upgradeHold = c.hold;
    }
    static_cast<void>(m.check->RunOnce());
    auto r = testing::HttpDo("GET", m.base, "/readyz");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Probes, ReadyzBeforeTheFirstCheck) {
  Monitor m;
  // With the install marked finished, the check that has not run yet is the reason left for the
  // 503.
  m.srv->SetStateInstallFinished();
  auto r = testing::HttpDo("GET", m.base, "/readyz");
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, "service state not checked yet\n");
}

// Traces the ten-minute limit by hand. An hour inside the callback passes; nine minutes after
// leaving it still pass; two more make eleven, over the limit.
TEST(Probes, WatchLivenessLeavesTheCallbackAlive) {
  FakeClock clock;
  WatchLiveness live(10min, [&] { return clock.Now(); });
  live.EnterCallback();
  clock.Advance(1h);
  EXPECT_FALSE(live.Check());
  // The callback's end counts as progress: the stall limit runs from there.
  live.LeaveCallback();
  clock.Advance(9min);
  EXPECT_FALSE(live.Check());
  clock.Advance(2min);
  // Eleven minutes are 9 + 2 since LeaveCallback. Counted from EnterCallback it would read
  // 1h11m0s.
  EXPECT_EQ(live.Check().message(), "node watch made no progress for 11m0s");
  // A stall is not final: one beat makes the watch live again. An end, tested next, is kept.
  live.Beat();
  EXPECT_FALSE(live.Check());
  // The first reason of an end stays.
  live.Ended(Error::New("could not open the watch"));
  live.Ended({});
  EXPECT_EQ(live.Check().message(), "node watch ended: could not open the watch");
}

// "qv/enabled" set to "false" wins over "qv/service" set to "stop". The difference matters to
// readiness: Stopped is not ready while the service runs, but Disabled accepts it running or
// stopped. The mixed-case rows show that case is ignored, and removal can be asked through either
// label.
TEST(Probes, WantedStateFromLabels) {
  struct Case {
    std::map<std::string, std::string> labels;
    WantedState want;
  } cases[] = {
      {{}, WantedState::Running},
      {{{"qv/service", "start"}}, WantedState::Running},
      {{{"qv/service", "restart"}}, WantedState::Running},
      {{{"qv/service", "stop"}}, WantedState::Stopped},
      {{{"qv/service", "Stop"}}, WantedState::Stopped},
      {{{"qv/enabled", "false"}}, WantedState::Disabled},
      {{{"qv/enabled", "false"}, {"qv/service", "stop"}}, WantedState::Disabled},
      {{{"qv/enabled", "remove"}}, WantedState::Removed},
      {{{"qv/enabled", "Uninstall"}}, WantedState::Removed},
      {{{"qv/service", "rm"}}, WantedState::Removed},
  };
  for (const auto& c : cases) EXPECT_EQ(WantedFromLabels(Node(c.labels)), c.want) << Node(c.labels).dump();
  // A node not known yet must not look like a request to stop or remove the service.
  EXPECT_EQ(WantedFromLabels(nullptr), WantedState::Running);
}

// Nobody asks "/health": the monitor's own check sets the gauge, and keeps
// it current when the service's health changes.
TEST(Probes, PeriodicCheckKeepsTheServiceGaugeCurrent) {
  // What the callbacks capture by reference is declared before the Monitor, so it is destroyed
  // after the check that uses it.
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  ServiceCheckOptions opts;
  opts.period = 5ms;
  opts.onChecked = [&](const Error&) {
    std::lock_guard lk(mu);
    ++checks;
    cv.notify_all();
  };
  // Atomic because the test flips it while the periodic check may be reading it.
  std::atomic<bool> healthy{true};
  Monitor m(opts);
  m.srv->ResetExternalStatusCallback([&] { return healthy ? Error() : Error::New("QV is not operational"); });
  m.srv->SetStateInstallFinished();
  // The newlines on both sides make the match a whole sample line, so a help line or a longer
  // value cannot pass for it. The result -1 means the gauge is missing, which is kept apart from
  // 0.
  auto gauge = [&m] {
    std::string text = m.metrics->Serialize().value;
    if (text.find("\nqv_oci_mon_service_active 1\n") != std::string::npos) return 1;
    if (text.find("\nqv_oci_mon_service_active 0\n") != std::string::npos) return 0;
    return -1;
  };
  // Counts from the present number of checks. Callers ask for two because a check already under
  // way may have read the old health; the second to finish must have started after the change.
  auto waitChecks = [&](int more) {
    std::unique_lock lk(mu);
    int want = checks + more;
    return cv.wait_for(lk, 30s, [&] { return checks >= want; });
  };
  // The gauge is already exported as 0 before the first check, and is not absent.
  EXPECT_EQ(gauge(), 0);
  m.check->Start();
  ASSERT_TRUE(waitChecks(2));
  EXPECT_EQ(gauge(), 1);
  EXPECT_EQ(testing::HttpDo("GET", m.base, "/readyz").code, 200);
  healthy = false;
  ASSERT_TRUE(waitChecks(2));
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(testing::HttpDo("GET", m.base, "/readyz").body, "service not healthy: QV is not operational\n");
  // No request reached "/health".
  EXPECT_EQ(m.metrics->Serialize().value.find("path=\"/health\""), std::string::npos);
}

// An install that finishes, or a label change handled, is followed by a
// check at once: readiness does not wait out the period (a rollout waits
// for it on every node).
TEST(Probes, AKickChecksAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  ServiceCheckOptions opts;
  // With a period of one hour and waits of 30 seconds, the timer cannot supply a check in time.
  // The first must come from Start and the second from Kick.
  opts.period = std::chrono::hours(1);
  opts.onChecked = [&](const Error&) {
    std::lock_guard lk(mu);
    ++checks;
    cv.notify_all();
  };
  Monitor m(opts);
  m.srv->ResetExternalStatusCallback([] { return Error(); });
  // Takes the total number of checks since the start, unlike the helper of the same name in the
  // test above, which takes how many more.
  auto waitChecks = [&](int want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return checks >= want; });
  };
  m.check->Start();
  ASSERT_TRUE(waitChecks(1));
  // The first check ran before the install was marked finished, so the node is not ready yet.
  EXPECT_EQ(testing::HttpDo("GET", m.base, "/readyz").code, 503);
  // The state is set before the kick, so that the check it causes already sees the finished
  // install.
  m.srv->SetStateInstallFinished();
  m.check->Kick();
  ASSERT_TRUE(waitChecks(2));
  EXPECT_EQ(testing::HttpDo("GET", m.base, "/readyz").body, "ready\n");
}

}  // namespace
}  // namespace qv::monitor
