/*
 * Checks the root app that the edge and core builders produce, against a real Mosquitto broker.
 * The fixture wires together a broker, an MQTT transport that the app starts itself, a lifecycle
 * over an in-memory framework record, and a peer client that sees every event and response topic.
 * Tests build an app from the fixture, start it or run it on a thread of its own, and drive it by
 * publishing requests, sending SIGTERM to the process or calling Stop and Reset. They then compare
 * what the peer received, what the log capture recorded and the order of starts, stops and resets
 * that fake services and resetters wrote to one shared journal. Helpers also count subscriptions
 * in the broker's log and thread stacks in /proc/self/maps.
 */
#include "framework/root/app.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config/default_store.h"
#include "framework/root/disposition.h"
#include "framework/root/state_report.h"
#include "kovobus/message.h"
#include "kovobus/mqtt_transport.h"
#include "kovobus/util/channel.h"
#include "support/assert_result.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"

namespace plinth::root {
namespace {

using namespace std::chrono_literals;
using kovobus::KovoMessagePtr;
using kovobus::Result;
using testing::DefaultDisposition;
using testing_support::LogCapture;
using testing_support::Mosquitto;
using testing_support::MqttTestClient;

// Upper bound for every wait on the broker, a future or a log line, so that a hang fails the test
// instead of blocking the suite.
constexpr auto kWait = 10s;
// The command topic the app is told to subscribe to; the app's replies to commands on it arrive on
// kAdEvt.
const std::string kAdCmd = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";
const std::string kAdEvt = "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1";
// State reports of the app arrive on this topic.
const std::string kAppEvt = "pt:j1/mt:evt/rt:app/rn:enmira/ad:1";
const std::string kDiscoveryEvt = "pt:j1/mt:evt/rt:discovery";
// Telemetry events arrive here, under the response message type, which the peer's "pt:j1/mt:rsp/#"
// subscription covers.
const std::string kTelemetryTopic = "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:telemetry";
// The exact log line the app writes once its signal watcher is active; RunInBackground waits for
// it before a test may send a signal.
const std::string kListening = "debug [plinth] Signal watcher listening for SIGINT and SIGTERM";

// A request envelope as the hub would send it.
std::string Request(const std::string& type, const std::string& service,
                    std::string* uid = nullptr) {
  // A null-valued message with no properties, tags or request to answer; its UID is what a reply
  // must carry as corid.
  auto msg = kovobus::NewNullMessage(type, service, {}, {}, nullptr);
  if (uid != nullptr) *uid = msg->UID;
  // value() assumes that serialization succeeds.
  return msg->SerializeToJson().value();
}

// Records the order of starts, stops and resets of named parts in one
// journal; a part can be told to fail.
class Journal {
 public:
  // Locked because the app's run thread adds entries while the test thread may read them.
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so the caller compares entries without holding the lock; mu_ is mutable so
  // that this const method can lock it.
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// A service whose Start and Stop only write to the journal and fail when their flag is set.
class FakeService final : public Service {
 public:
  FakeService(std::string name, Journal& journal,
              std::shared_ptr<lifecycle::Lifecycle> lc = nullptr)
      : name_(std::move(name)), journal_(journal), lc_(std::move(lc)) {}

  Result<> Start() override {
    // The entry is written before the failure check, so a start that fails still shows in the
    // journal, as "start b" does in FailedStepsNameTheStep.
    journal_.Add("start " + name_);
    if (failStart) return kovobus::Failf("{} cannot start", name_);
    return {};
  }
  // Notes the app health the stop saw.
  Result<> Stop() override {
    // With no lifecycle the entry is just "stop <name>"; with one, it records the health the app
    // had reached when this service was stopped, e.g. "stop b health=TERMINATING".
    journal_.Add("stop " + name_ + (lc_ ? " health=" + lc_->AppHealth() : ""));
    if (failStop) return kovobus::Failf("{} cannot stop", name_);
    return {};
  }

  // Atomic so that a test thread can flip a flag while the app's thread reads it.
  std::atomic<bool> failStart{false};
  std::atomic<bool> failStop{false};

 private:
  std::string name_;
  Journal& journal_;
  std::shared_ptr<lifecycle::Lifecycle> lc_;
};

class FakeResetter final : public Resetter {
 public:
  FakeResetter(std::string name, Journal& journal, bool fail = false)
      : name_(std::move(name)), journal_(journal), fail_(fail) {}
  Result<> Reset() override {
    // Written before the failure, so a failing resetter still appears in the journal as the last
    // reset that ran.
    journal_.Add("reset " + name_);
    if (fail_) return kovobus::Failf("{} data is read-only", name_);
    return {};
  }

 private:
  std::string name_;
  Journal& journal_;
  bool fail_;
};

// A framework record in memory behind a real store, so that the lifecycle
// counts restarts and telemetry keeps its settings.
class MemoryStore {
 public:
  // The count is the one stored before this start; the lifecycle adds this start on top, so
  // MemoryStore(999) gives a RestartsCount of 1000.
  explicit MemoryStore(int restarts) { record_.RestartsCount = restarts; }
  const std::shared_ptr<config::DefaultStore>& Store() const { return store_; }

 private:
  // Declared before store_, so the record exists when the store's getter first runs; the getter
  // captures this, so a MemoryStore must not be copied or moved.
  config::Default record_ = config::NewDefault("/w", "/w");
  // The second function is the store's save step and always succeeds without writing anything.
  std::shared_ptr<config::DefaultStore> store_ = config::NewDefaultStore(
      [this]() -> config::Default& { return record_; }, []() -> Result<> { return {}; });
};

// A broker, a transport for the app (not started: the app starts it), and a
// peer that sees the app's events and the telemetry events.
class RootAppTest : public ::testing::Test {
 protected:
  // Subscribed in SetUp, before any test publishes, so the peer sees replies, discovery reports,
  // state reports and telemetry.
  void SetUp() override {
    peer_.Subscribe("pt:j1/mt:evt/#");
    peer_.Subscribe("pt:j1/mt:rsp/#");
  }
  // Stops the transport for tests that leave the app running or whose app never stopped it.
  void TearDown() override { transport_->Stop(); }

  Builder Edge() {
    // The discovery identity given here is what the discovery report in
    // RunsRoutesTasksAndDiscoveryAndStopsInOrderOnSigterm returns as resource_name, resource_type,
    // package_name, instance_id and version.
    return NewEdgeAppBuilder()
        .WithMQTT(transport_)
        .WithServiceDiscovery("enmira", "ad", "enmira-pkg", "1", "3.2.5")
        .WithLifecycle(lifecycle_)
        .WithAppOptions({.threadDumpTimeout = 200ms});
  }

  AppPtr Build(const Builder& builder) {
    auto app = builder.Build();
    // EXPECT rather than ASSERT because the helper returns a value; on failure it returns null,
    // and each caller asserts on that.
    EXPECT_TRUE(app.has_value()) << app.error().Text();
    return app.value_or(nullptr);
  }

  // Telemetry over the app's transport, switched on (first start), without
  // configuration requests.
  telemetry::TelemetryPtr Telemetry() {
    telemetry::Options options;
    // Puts the first poll far beyond any test run, so telemetry sends no configuration requests
    // while a test runs.
    options.poll.firstPoll = 100000h;
    // The fixture's store gives telemetry its settings; telemetry publishes over the same
    // transport that the app starts.
    auto t = telemetry::New(transport_, "enmira", store_.Store(), options);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t.value_or(nullptr);
  }

  // Runs the app on a thread of its own and waits until it listens for
  // signals (so it is started and waiting).
  std::future<Result<>> RunInBackground(const AppPtr& app) {
    // The lambda holds its own copy of app, so the handle stays valid on the run thread for as
    // long as Run lasts.
    auto run = std::async(std::launch::async, [app] { return app->Run(); });
    // Waits for the first kListening line. A SIGTERM sent before the watcher listens would find
    // the default disposition and end the whole test process.
    EXPECT_TRUE(logs_.WaitForPrefix(kListening, 1, kWait)) << "the app did not reach its wait";
    return run;
  }

  // The payload of the next message the peer sees on `topic`; empty after
  // `wait`.
  std::string NextPayload(const std::string& topic, std::chrono::milliseconds wait = kWait) {
    for (;;) {
      // A null message means that nothing arrived within wait.
      auto m = peer_.Receive(wait);
      if (!m) return {};
      // Messages on other topics are dropped, so a later call can no longer see them.
      if (m->topic == topic) return m->payload;
    }
  }
  // The same, parsed; null after `wait`.
  nlohmann::json Next(const std::string& topic, std::chrono::milliseconds wait = kWait) {
    std::string payload = NextPayload(topic, wait);
    // An empty payload stands for a timeout and becomes JSON null; a payload that is not JSON
    // makes parse throw.
    return payload.empty() ? nullptr : nlohmann::json::parse(payload);
  }

  // The next telemetry event's value, skipping other messages.
  nlohmann::json NextTelemetryEvent() {
    auto j = Next(kTelemetryTopic);
    if (j.is_null()) return j;
    // Each call checks the envelope of the event before returning only its val.
    EXPECT_EQ(j["type"], "evt.telemetry.report");
    EXPECT_EQ(j["serv"], "enmira");
    return j["val"];
  }

  std::size_t Published(const std::string& topic) const {
    // Counts kovobus's trace lines for publications, so the count includes publications the peer
    // never waited for.
    return logs_.Count("trace [kovobus] Publishing msg to topic:" + topic);
  }

  // How often the app's client subscribed to `topic`, by the broker's own
  // log ("<time>: <client> <qos> <topic>" for every subscription it took).
  std::size_t BrokerSubscriptions(const std::string& topic) const {
    // The client id and QoS match those the fixture's transport is built with, so only the app's
    // own subscriptions at QoS 1 are counted.
    const std::string entry = ": root-app-test 1 " + topic;
    std::istringstream log(broker_.Log());
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line.ends_with(entry) ? 1 : 0;
    return n;
  }

  // Declared first, so logging is captured from the construction of the broker and transport
  // onwards, and the capture is destroyed after them.
  LogCapture logs_;
  Mosquitto broker_;
  MqttTestClient peer_{broker_};
  // Declared before lifecycle_, which keeps a raw pointer to this store, so the store lives as
  // long as the fixture's lifecycle; it starts from zero restarts.
  MemoryStore store_{0};
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_ = lifecycle::New(store_.Store().get());
  // The client id "root-app-test" is the one BrokerSubscriptions looks for in the broker's log.
  std::shared_ptr<kovobus::MqttTransport> transport_ =
      kovobus::NewMqttTransport(broker_.Uri(), "root-app-test", "", "", true, 1, 1, nullptr);
  Journal journal_;
};

TEST(BuilderTest, ChecksNameTheMissingPart) {
  // Nothing connects to this address: Build only checks the parts it was given and never starts
  // the transport.
  auto transport =
      kovobus::NewMqttTransport("tcp://127.0.0.1:1", "builder-test", "", "", true, 1, 1, nullptr);
  // A lifecycle with no store, only ever handed to builders here.
  auto lc = lifecycle::New(nullptr);
  struct Case {
    const char* name;
    Builder builder;
    std::string error;
  };
  // Adds a transport and a complete discovery identity, so that the last cases differ only in
  // whether a lifecycle is given.
  auto identified = [&](Builder b) {
    return b.WithMQTT(transport).WithServiceDiscovery("enmira", "ad", "enmira", "1", "3.2.5");
  };
  // Each case leaves out or empties exactly one required part and expects the error that names it.
  const std::vector<Case> cases = {
      {"transport", NewEdgeAppBuilder().WithLifecycle(lc),
       "builder: it is required to provide MQTT broker instance"},
      {"name",
       NewEdgeAppBuilder().WithMQTT(transport).WithServiceDiscovery("", "ad", "enmira", "1", "3"),
       "builder: it is required to provide service discovery resource name"},
      {"type",
       NewEdgeAppBuilder().WithMQTT(transport).WithServiceDiscovery("enmira", "", "enmira", "1",
                                                                    "3"),
       "builder: it is required to provide service discovery resource type"},
      {"package",
       NewEdgeAppBuilder().WithMQTT(transport).WithServiceDiscovery("enmira", "ad", "", "1", "3"),
       "builder: it is required to provide service discovery resource package"},
      {"instance",
       NewEdgeAppBuilder().WithMQTT(transport).WithServiceDiscovery("enmira", "ad", "enmira", "",
                                                                    "3"),
       "builder: it is required to provide service discovery resource instance"},
      {"version",
       NewEdgeAppBuilder().WithMQTT(transport).WithServiceDiscovery("enmira", "ad", "enmira", "1",
                                                                    ""),
       "builder: it is required to provide service discovery resource version"},
      {"edge without lifecycle", identified(NewEdgeAppBuilder()),
       "builder: it is required for an edge app to provide a lifecycle service instance"},
      {"core with lifecycle", identified(NewCoreAppBuilder()).WithLifecycle(lc),
       "builder: it is not allowed for a core app to provide a lifecycle service instance"},
  };
  for (const Case& c : cases) {
    // Names the failing case in any assertion message from this iteration.
    SCOPED_TRACE(c.name);
    auto app = c.builder.Build();
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().Text(), c.error);
  }
  // The two complete combinations, an edge app with a lifecycle and a core app without one, both
  // build.
  EXPECT_TRUE(identified(NewEdgeAppBuilder()).WithLifecycle(lc).Build().has_value());
  EXPECT_TRUE(identified(NewCoreAppBuilder()).Build().has_value());
}

TEST_F(RootAppTest, RunsRoutesTasksAndDiscoveryAndStopsInOrderOnSigterm) {
  auto echo = [](const Message& m) -> Result<KovoMessagePtr> {
    // The reply is built with the request as its origin, which gives it the request's UID as
    // corid.
    return kovobus::NewStringMessage("evt.echo.report", m.Payload->Service, "pong", {}, {},
                                     m.Payload.get());
  };
  // TryPut never blocks, so runs beyond the channel's 16 places are dropped; the test needs only
  // the first.
  kovobus::Channel<int> taskRuns(16);
  // kAdCmd is given twice on purpose: the broker is expected to log a single subscription to it at
  // the end of the test.
  auto app =
      Build(Edge()
                .WithTopicSubscription({kAdCmd, kAdCmd})
                .WithRouting({NewRouting(NewMessageHandler(echo), {ForType("cmd.echo.ping")})})
                .WithTask({task::New([&] { taskRuns.TryPut(1); }, 0s)})
                .WithServices({std::make_shared<FakeService>("a", journal_, lifecycle_),
                               std::make_shared<FakeService>("b", journal_, lifecycle_)}));
  ASSERT_TRUE(app);
  auto run = RunInBackground(app);
  // The first run of the task shows that the task manager started.
  EXPECT_TRUE(taskRuns.TakeFor(kWait).has_value());

  std::string uid;
  peer_.Publish(kAdCmd, Request("cmd.echo.ping", "enmira", &uid));
  auto reply = Next(kAdEvt);
  EXPECT_EQ(reply["type"], "evt.echo.report");
  EXPECT_EQ(reply["corid"], uid);

  // Discovery requests come from the "system" service on a topic the app subscribes to without
  // being told.
  peer_.Publish("pt:j1/mt:cmd/rt:discovery", Request("cmd.discovery.request", "system", &uid));
  auto report = Next(kDiscoveryEvt);
  EXPECT_EQ(report["type"], "evt.discovery.report");
  EXPECT_EQ(report["corid"], uid);
  // The app state is STARTING even while the app runs: nothing in this test sets the lifecycle's
  // health, and the other states are the lifecycle's initial ones.
  EXPECT_EQ(report["val"], nlohmann::json::parse(R"({"resource_name":"enmira","resource_type":"ad",
      "package_name":"enmira-pkg","instance_id":"1","version":"3.2.5",
      "app_state":{"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA"}})"));

  // Sent to the whole process; the app's signal watcher takes it, and Run then stops the app and
  // returns.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  EXPECT_OK(run.get());

  // Services start in the order given and stop in the reverse order, each stop already seeing the
  // health TERMINATING.
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"start a", "start b", "stop b health=TERMINATING",
                                      "stop a health=TERMINATING"}));
  EXPECT_FALSE(transport_->IsConnected());
  // The app gave back the default handling of both signals when Run returned.
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
  EXPECT_TRUE(DefaultDisposition(SIGINT));

  // The filtered dump (possibly empty) is logged at warning level as its own
  // line ending in a line break, before the app stops.
  auto lines = logs_.Lines();
  // The dump is the first warning line whose text ends in a line break.
  auto dump = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("warning ") && l.ends_with("\n");
  });
  ASSERT_NE(dump, lines.end());
  auto stop = std::find(lines.begin(), lines.end(), "debug [kovobus] Stop connection");
  EXPECT_LT(dump, stop);
  // Strips the level, leaving the dump itself, which is either a bare line break or a list
  // starting with "thread ".
  const std::string filtered = dump->substr(std::string("warning ").size());
  EXPECT_TRUE(filtered == "\n" || filtered.starts_with("thread ")) << filtered;
  for (const char* line : {"info [plinth] Start app", "info [plinth] App started"}) {
    EXPECT_EQ(logs_.Count(line), 1u) << line;
  }
  // Working and configuration directories are each logged once, as absolute paths.
  EXPECT_EQ(logs_.CountPrefix("info Working dir=/"), 1u);
  EXPECT_EQ(logs_.CountPrefix("info Config dir=/"), 1u);

  // The broker saw one subscription to the topic given twice, and the
  // discovery topic given by none.
  EXPECT_EQ(BrokerSubscriptions(kAdCmd), 1u) << broker_.Log();
  EXPECT_EQ(BrokerSubscriptions(kDiscoveryTopic), 1u) << broker_.Log();
}

TEST_F(RootAppTest, RunWithoutBrokerReturnsTheTransportsError) {
  // Two retries with a 1 ms wait unit make the start fail quickly against the closed port.
  kovobus::MqttTransportOptions fast{.startFailRetryCount = 2, .startRetryWaitUnit = 1ms};
  transport_ = kovobus::NewMqttTransport("tcp://127.0.0.1:1", "root-app-test", "", "", true, 1, 1,
                                         nullptr, fast);
  auto app = Build(Edge().WithServices({std::make_shared<FakeService>("a", journal_)}));
  ASSERT_TRUE(app);
  // Set to RUNNING before Run, so the later STARTING shows that Run set the health itself before
  // it tried the transport.
  lifecycle_->SetAppHealth("RUNNING");

  Result<> result = app->Run();
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().Cause(), nullptr);
  EXPECT_FALSE(result.error().Cause()->Text().empty());
  // Run wraps the transport's error under a "start MQTT err: " prefix and keeps it as the cause.
  EXPECT_EQ(result.error().Text(), "start MQTT err: " + result.error().Cause()->Text());
  // The same error a transport of its own gives.
  auto other =
      kovobus::NewMqttTransport("tcp://127.0.0.1:1", "other", "", "", true, 1, 1, nullptr, fast);
  // A second transport with its own client id but the same address and options fails with the same
  // text, so the cause is the transport's own error, unchanged.
  auto direct = other->Start(kWait);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(result.error().Cause()->Text(), direct.error().Text());

  EXPECT_EQ(lifecycle_->AppHealth(), "STARTING");
  // No service was started, because the transport start comes first.
  EXPECT_TRUE(journal_.Entries().empty());  // nothing after the transport started
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
  // Wait returns at once with success, because the app never counted as running.
  EXPECT_OK(app->Wait());  // not running
}

TEST_F(RootAppTest, StartAndStopAreIdempotent) {
  auto app = Build(Edge().WithServices({std::make_shared<FakeService>("a", journal_)}));
  ASSERT_TRUE(app);
  // Stopping an app that was never started succeeds and does nothing.
  EXPECT_OK(app->Stop());  // never started
  ASSERT_OK(app->Start());
  // A second Start succeeds without starting again, so "Start app" is logged only once.
  EXPECT_OK(app->Start());
  EXPECT_EQ(logs_.Count("info [plinth] Start app"), 1u);
  EXPECT_TRUE(transport_->IsConnected());
  ASSERT_OK(app->Stop());
  // The second Stop is a no-op, and Wait returns at once because the app no longer runs.
  EXPECT_OK(app->Stop());
  EXPECT_OK(app->Wait());
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"start a", "stop a"}));
  EXPECT_FALSE(transport_->IsConnected());
}

TEST_F(RootAppTest, FailedStepsNameTheStep) {
  auto a = std::make_shared<FakeService>("a", journal_);
  auto b = std::make_shared<FakeService>("b", journal_);
  auto app = Build(Edge().WithServices({a, b}));
  ASSERT_TRUE(app);

  // Service a has already started when b fails, and the failed start does not stop a again.
  b->failStart = true;
  auto started = app->Start();
  ASSERT_FALSE(started.has_value());
  // Each failing step prefixes the service's own error with the step's name.
  EXPECT_EQ(started.error().Text(), "start service err: b cannot start");
  EXPECT_EQ(logs_.Count("info [plinth] App started"), 0u);
  // A failed start leaves the app not counted as running, so this Stop succeeds without stopping
  // a.
  EXPECT_OK(app->Stop());  // not counted as running: nothing to stop

  // A stop failing in the middle leaves the services before it running and
  // the app counted as running, so a Wait goes on waiting.
  transport_->Stop();  // the caller cleans up after the failed start
  // The transport was left connected by the failed start and is stopped here by hand before the
  // second Start.
  b->failStart = false;
  ASSERT_OK(app->Start());
  b->failStop = true;
  // Services stop in reverse order, so b fails first and a is never stopped.
  auto stopped = app->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "stop service err: b cannot stop");
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"start a", "start b", "start a", "start b", "stop b"}));
  // Wait blocks while the app still counts as running; 100 ms without a result shows it is
  // waiting.
  auto waiting = std::async(std::launch::async, [&] { return app->Wait(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // The next stop fails earlier: the task manager is already stopped.
  stopped = app->Stop();
  // This stop fails at the task manager, which the first stop already stopped, and yet it ends the
  // running state.
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(),
            "stop task manager err: task manager: cannot be stopped as it is already not running");
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  // Wait returns the very error of the Stop that ended the running state.
  EXPECT_EQ(waiting.get(), stopped);
}

TEST_F(RootAppTest, StopByACallerEndsRunAndItsSignalWatcher) {
  auto app = Build(Edge());
  ASSERT_TRUE(app);
  auto run = RunInBackground(app);
  // While Run waits, the app's signal watcher owns SIGTERM.
  EXPECT_FALSE(DefaultDisposition(SIGTERM));
  ASSERT_OK(app->Stop());
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  EXPECT_OK(run.get());
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
  EXPECT_TRUE(DefaultDisposition(SIGINT));
  // A stop requested by a caller also leaves the health at TERMINATING.
  EXPECT_EQ(lifecycle_->AppHealth(), "TERMINATING");
}

// The same fixture, run once for each restart count given below.
class RestartMilestoneTest : public RootAppTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestartMilestoneTest, EmittedOnceAtRunOnMultiplesOf500) {
  const int count = GetParam();
  // Seeded one lower because the lifecycle counts this start: 999 seeded gives 1000, a multiple of
  // 500 with an event; 998 seeded gives 999, with none.
  MemoryStore counted(count - 1);  // the lifecycle counts this start on top
  // The new lifecycle replaces the fixture's one before Edge() hands it to the builder.
  lifecycle_ = lifecycle::New(counted.Store().get());
  ASSERT_EQ(lifecycle_->RestartsCount(), count);
  // Telemetry keeps the fixture's store; only the lifecycle reads the counted record.
  auto app = Build(Edge().WithTelemetry(Telemetry()));
  ASSERT_TRUE(app);
  auto run = RunInBackground(app);
  if (count % 500 == 0) {
    // The milestone event carries the restart count itself as data.
    EXPECT_EQ(NextTelemetryEvent(),
              (nlohmann::json{
                  {"event", "milestone"}, {"domain", "reboot"}, {"data", {{"count", count}}}}));
  }
  ASSERT_OK(app->Stop());
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  EXPECT_OK(run.get());
  // Run has passed the point of emitting: the count of publications is final.
  EXPECT_EQ(Published(kTelemetryTopic), count % 500 == 0 ? 1u : 0u);
}

// Two counts on either side of a multiple of 500, one emitting and one not.
INSTANTIATE_TEST_SUITE_P(Counts, RestartMilestoneTest, ::testing::Values(999, 1000));

TEST_F(RootAppTest, AuthLossTransitionPublishesTheStateReportAndEmits) {
  auto app = Build(Edge().WithTelemetry(Telemetry()));
  ASSERT_TRUE(app);
  ASSERT_OK(app->Start());
  // Waits until the watcher is running, so the transitions set next cannot be missed.
  ASSERT_TRUE(logs_.WaitForPrefix("debug [plinth] Auth loss watcher started", 1, kWait));

  // AUTHENTICATED followed by LOST is a transition, reported with the cause "transition".
  lifecycle_->SetAuthState("AUTHENTICATED");
  lifecycle_->SetAuthState("LOST");
  const std::string payload = NextPayload(kAppEvt);
  ASSERT_FALSE(payload.empty());
  auto report = nlohmann::json::parse(payload);
  EXPECT_EQ(report["type"], "evt.app.state_report");
  EXPECT_EQ(report["serv"], "enmira");
  EXPECT_EQ(report["val_t"], "object");
  // The payload is searched as text rather than parsed, so the check also fixes the order of the
  // state's keys.
  EXPECT_NE(
      payload.find(
          R"("val":{"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"LOST"})"),
      std::string::npos)
      << payload;
  EXPECT_EQ(NextTelemetryEvent(),
            nlohmann::json::parse(
                R"({"event":"logged_out","domain":"auth","data":{"cause":"transition"}})"));

  // A repeated LOST is no change: only the next loss is reported.
  lifecycle_->SetAuthState("LOST");
  // The repeated LOST above changes nothing; this AUTHENTICATED makes the next LOST a second loss,
  // so two state reports are counted in all.
  lifecycle_->SetAuthState("AUTHENTICATED");
  lifecycle_->SetAuthState("LOST");
  EXPECT_FALSE(Next(kAppEvt).is_null());
  EXPECT_EQ(Published(kAppEvt), 2u);
  ASSERT_OK(app->Stop());
}

TEST_F(RootAppTest, AuthAlreadyLostAtStartIsReportedWithCauseStartup) {
  // The auth state is already LOST before the app starts, so the app reports it at start with the
  // cause "startup".
  lifecycle_->SetAuthState("LOST");
  auto app = Build(Edge().WithTelemetry(Telemetry()));
  ASSERT_TRUE(app);
  ASSERT_OK(app->Start());
  auto report = Next(kAppEvt);
  EXPECT_EQ(report["val"]["auth"], "LOST");
  EXPECT_EQ(NextTelemetryEvent()["data"], nlohmann::json::parse(R"({"cause":"startup"})"));
  ASSERT_OK(app->Stop());
}

TEST_F(RootAppTest, StateReportPublishErrorIsWrapped) {
  // The transport is not connected: the client refuses the publication.
  auto sent = sendAppStateReport(*transport_, "enmira", "enmira", *lifecycle_);
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(sent.error().Cause(), nullptr);
  // The publish error is kept as the cause, behind a fixed prefix.
  EXPECT_EQ(sent.error().Text(),
            "failed to publish app state report: " + sent.error().Cause()->Text());
}

TEST_F(RootAppTest, ResetWithoutResettersStopsTheApp) {
  auto app = Build(Edge().WithServices({std::make_shared<FakeService>("a", journal_)}));
  ASSERT_TRUE(app);
  ASSERT_OK(app->Start());
  // With no resetters, Reset only stops the app and logs both the start and the completion of the
  // reset.
  ASSERT_OK(app->Reset());
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"start a", "stop a"}));
  EXPECT_EQ(logs_.Count("info [plinth] Factory reset of the app data"), 1u);
  EXPECT_EQ(logs_.Count("info [plinth] Factory reset of the app data completed"), 1u);
  EXPECT_FALSE(transport_->IsConnected());
}

TEST_F(RootAppTest, ResetStopsOnTheFirstFailingResetterAndHandsItsResultToRun) {
  auto service = std::make_shared<FakeService>("a", journal_);
  auto app = Build(Edge().WithServices({service}).WithResetters(
      {std::make_shared<FakeResetter>("things", journal_, true),
       std::make_shared<FakeResetter>("config", journal_)}));
  ASSERT_TRUE(app);
  auto run = RunInBackground(app);
  // Set after the app started, so the start succeeded and only the stop inside the reset fails.
  service->failStop = true;  // the reset goes on after a failed stop

  auto reset = app->Reset();
  ASSERT_FALSE(reset.has_value());
  // The first resetter fails, so the "config" resetter never runs and the completion line is never
  // logged.
  EXPECT_EQ(reset.error().Text(), "factory reset app data err: things data is read-only");
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  // Run ends with the same error that Reset returned.
  EXPECT_EQ(run.get(), reset);
  // The failed stop is only logged; the reset goes on to the resetters after it.
  EXPECT_EQ(logs_.Count("error Reset app err: stop service err: a cannot stop"), 1u);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"start a", "stop a", "reset things"}));
  EXPECT_EQ(logs_.Count("info [plinth] Factory reset of the app data completed"), 0u);
}

TEST_F(RootAppTest, GatewayFactoryResetEventResetsTheAppWithResetters) {
  auto app = Build(Edge()
                       .WithServices({std::make_shared<FakeService>("a", journal_)})
                       .WithResetters({std::make_shared<FakeResetter>("things", journal_),
                                       std::make_shared<FakeResetter>("config", journal_)}));
  ASSERT_TRUE(app);
  auto run = RunInBackground(app);

  // A factory reset event from the gateway makes the app reset itself; Run then returns success.
  peer_.Publish(kGatewayEvtTopic, Request(kFactoryResetType, "gateway"));
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  EXPECT_OK(run.get());
  // The resetters ran in the order given, after the service was stopped.
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"start a", "stop a", "reset things", "reset config"}));
  EXPECT_EQ(logs_.Count("info [plinth] Factory reset of the app data completed"), 1u);
  EXPECT_FALSE(transport_->IsConnected());
}

// The address space the process has mapped, in bytes.
// The thread stacks mapped now. The C library maps each stack of `size`
// bytes with a guard page below it. Counted this way, the sanitizers' own
// growing mappings do not count.
std::size_t MappedThreadStacks(std::size_t size) {
  // The size of one page, which is the size of the guard mapping expected below each stack.
  const auto page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  std::ifstream maps("/proc/self/maps");
  std::size_t stacks = 0;
  // The end of the latest one-page mapping with no access; a stack is a read-write private mapping
  // of exactly size bytes that starts there.
  unsigned long guard_end = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0;
    unsigned long to = 0;
    // Four permission characters and the terminator; %4s cannot write more.
    char perms[5] = {};
    // Lines that do not start with a range and permissions are skipped.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    const std::string_view p(perms);
    // With 4096-byte pages, a "---p" mapping from X to X+4096 followed by a "rw-p" mapping from
    // X+4096 that is size bytes long counts as one stack.
    if (p == "---p" && to - from == page) {
      guard_end = to;
    } else if (p == "rw-p" && from == guard_end && to - from == size) {
      ++stacks;
    }
  }
  return stacks;
}

// Every factory reset runs on a thread of its own. A thread that has ended
// keeps its stack mapped until it is joined, so resets whose threads were
// never joined would grow the process by a stack each.
TEST_F(RootAppTest, EndedResetThreadsAreJoined) {
  auto app = Build(Edge().WithResetters({std::make_shared<FakeResetter>("things", journal_)}));
  ASSERT_TRUE(app);
  const std::string completed = "info [plinth] Factory reset of the app data completed";
  std::size_t resets = 0;
  // Start is needed every round because each reset stops the app; resets is cumulative, so each
  // wait is for one more completion line than the last.
  auto reset = [&] {
    ASSERT_OK(app->Start());
    peer_.Publish(kGatewayEvtTopic, Request(kFactoryResetType, "gateway"));
    ASSERT_TRUE(logs_.WaitForPrefix(completed, ++resets, kWait));
  };
  pthread_attr_t attr;
  std::size_t stack = 0;
  // The default stack size of new threads, which is the mapping size to look for.
  ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
  ASSERT_EQ(::pthread_attr_getstacksize(&attr, &stack), 0);
  ::pthread_attr_destroy(&attr);

  // The first round fills the C library's cache of thread stacks. Every
  // round restarts the app, which takes the client about a second.
  ASSERT_NO_FATAL_FAILURE(reset());
  // Counted after the first round, so stacks the C library caches from that round are already in
  // before.
  const std::size_t before = MappedThreadStacks(stack);
  ASSERT_GT(before, 0u) << "thread stacks are not recognised";
  // kRounds / 2 is 2, so at most one extra stack is tolerated; four unjoined reset threads would
  // leave before + 4.
  constexpr std::size_t kRounds = 4;
  for (std::size_t i = 0; i < kRounds; ++i) ASSERT_NO_FATAL_FAILURE(reset());

  const std::size_t after = MappedThreadStacks(stack);
  EXPECT_LT(after, before + kRounds / 2) << before << " stacks before, " << after << " after";
}

}  // namespace
}  // namespace plinth::root
