/*
 * Checks the message router against a real broker. The fixture starts an MQTT transport subscribed
 * to an adapter command topic and a device command wildcard, a peer that publishes commands and
 * sees every event and response, and a router over the routes each test gives. Each route pairs a
 * handler with voters, and tests check which routes run and in what order, where replies go and
 * which correlation they carry. Other tests check how processor errors, exceptions and lock
 * conflicts become error reports or log lines, that logged envelopes hide credentials, and that
 * Stop drops queued messages. A death test, start and stop refusals, and the topic pattern and
 * reply address helpers complete it.
 */
#include "framework/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kovobus/mqtt_transport.h"
#include "kovobus/util/log_format.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"

namespace plinth {
namespace {

using namespace std::chrono_literals;
using kovobus::KovoMessagePtr;
using kovobus::Result;
using testing_support::LogCapture;
using testing_support::Mosquitto;
using testing_support::MqttTestClient;

constexpr auto kWait = 10s;
const std::string kAdCmd = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";
const std::string kAdEvt = "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1";
// A device command topic matched by the fixture's "/+/+" wildcard subscription; replies to it come
// on kDevEvt.
const std::string kDevCmd = "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7";
const std::string kDevEvt = "pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7";

std::string Command(const std::string& type, const std::string& service = "enmira",
                    const std::string& respTo = "") {
  // A string message with value "v"; the UID is fixed as "req-" plus the type, so tests can check
  // corid without capturing it.
  auto m = kovobus::NewStringMessage(type, service, "v", {}, {}, nullptr);
  m->UID = "req-" + type;
  // An empty respTo leaves the message with no response topic.
  m->ResponseToTopic = respTo;
  return m->SerializeToJson().value();
}

MessageProcessorFn Answer(const std::string& type) {
  return [type](const Message& m) -> Result<KovoMessagePtr> {
    // Built with the request as its origin, so the reply carries the request's UID as corid.
    return kovobus::NewStringMessage(type, m.Payload->Service, "ok", {}, {}, m.Payload.get());
  };
}

MessageProcessorFn Failing(const std::string& text) {
  return [text](const Message&) -> Result<KovoMessagePtr> {
    // Every call fails with the given text, which error reports then show as their "msg" property.
    return kovobus::Fail(kovobus::Error(text));
  };
}

// A broker, a started transport subscribed to the service's command topics, a
// peer that sees every reply, and a router over routes given by the test.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ =
        kovobus::NewMqttTransport(broker_.Uri(), "router-test", "", "", true, 1, 1, nullptr);
    // The transport is started and subscribed here, before any router exists, so that routers only
    // need to register with it.
    ASSERT_TRUE(transport_->Start(kWait).has_value());
    // These are the same topics that TopicPatternAdapter and TopicPatternDevice give for "enmira".
    for (const char* topic :
         {"pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1", "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/+/+"}) {
      ASSERT_TRUE(transport_->Subscribe(topic).has_value());
    }
    peer_.Subscribe("pt:j1/mt:evt/#");
    peer_.Subscribe("pt:j1/mt:rsp/#");
  }

  void TearDown() override {
    // The result is ignored because a test may already have stopped the router.
    if (router_) (void)router_->Stop();
    transport_->Stop();
  }

  void StartRouter(Routes routes, std::vector<Option> options = {}) {
    // Replaces any earlier router; ProcessorErrorsBecomeErrorReports stops and resets the previous
    // one before each new case.
    router_ = NewRouter(*transport_, "main_router", std::move(routes));
    // Options are applied before Start, so they take effect for the whole run.
    router_->WithOptions(options);
    ASSERT_TRUE(router_->Start().has_value());
  }

  // The next reply the peer sees, parsed.
  std::pair<std::string, nlohmann::json> NextReply(std::chrono::milliseconds wait = kWait) {
    auto m = peer_.Receive(wait);
    // On a timeout both parts are empty: an empty topic and a null document.
    if (!m) return {};
    return {m->topic, nlohmann::json::parse(m->payload)};
  }

  LogCapture logs_;
  Mosquitto broker_;
  MqttTestClient peer_{broker_};
  std::shared_ptr<kovobus::MqttTransport> transport_;
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, EveryAgreeingRouteRunsInOrderAndRepliesOnTheEventTopic) {
  // The first and third routes agree on cmd.x.get, and the second does not, so exactly two replies
  // come, in route order.
  StartRouter({
      NewRouting(NewMessageHandler(Answer("evt.first.report")),
                 {ForService("enmira"), ForType("cmd.x.get")}),
      NewRouting(NewMessageHandler(Answer("evt.other.report")), {ForType("cmd.y.get")}),
      NewRouting(NewMessageHandler(Answer("evt.second.report")), {ForServicePrefix("enm")}),
  });
  peer_.Publish(kAdCmd, Command("cmd.x.get"));
  auto [topic1, first] = NextReply();
  auto [topic2, second] = NextReply();
  EXPECT_EQ(topic1, kAdEvt);
  EXPECT_EQ(first["type"], "evt.first.report");
  EXPECT_EQ(first["corid"], "req-cmd.x.get");
  EXPECT_EQ(topic2, kAdEvt);
  EXPECT_EQ(second["type"], "evt.second.report");
  // No third reply arrives within 200 ms.
  EXPECT_FALSE(peer_.Receive(200ms).has_value());
}

TEST_F(RouterTest, FirstDisagreeingVoterEndsTheOffer) {
  std::atomic<int> asked{0};
  // The comma expression counts the call and then agrees.
  auto counting = NewVoter([&](const Message&) { return ++asked, true; });
  // ForType("cmd.other") disagrees first, so the counting voter is never asked and asked stays 0.
  StartRouter(
      {NewRouting(NewMessageHandler(Answer("evt.a.report")), {ForType("cmd.other"), counting}),
       NewRouting(NewMessageHandler(Answer("evt.b.report")), {ForType("cmd.x.get")})});
  peer_.Publish(kAdCmd, Command("cmd.x.get"));
  EXPECT_EQ(NextReply().second["type"], "evt.b.report");
  EXPECT_EQ(asked, 0);
}

TEST_F(RouterTest, ProcessorErrorsBecomeErrorReports) {
  struct Case {
    const char* name;
    std::string topic;
    std::vector<MessageHandlerOption> options;
    std::string replyTopic;  // empty: nothing published
    bool skipStorage;
  };
  // An adapter command, a device command whose report also tells storage to skip it, and a handler
  // with silent errors, which publishes nothing.
  const std::vector<Case> cases = {
      {"adapter", kAdCmd, {}, kAdEvt, false},
      {"device", kDevCmd, {}, kDevEvt, true},
      {"silent", kAdCmd, {WithSilentErrors()}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router per case, each over one failing route with the case's handler options.
    StartRouter(
        {NewRouting(NewMessageHandler(Failing("boom"), c.options), {ForType("cmd.x.set")})});
    // Cleared so that waiting for one error line refers to this case only.
    logs_.Clear();
    // The command's service is "meter_elec", which the error report repeats as its own serv.
    peer_.Publish(c.topic, Command("cmd.x.set", "meter_elec"));
    ASSERT_TRUE(logs_.WaitForPrefix("error Process incoming msg", 1, kWait));
    if (c.replyTopic.empty()) {
      EXPECT_FALSE(peer_.Receive(300ms).has_value());
    } else {
      auto [topic, report] = NextReply();
      EXPECT_EQ(topic, c.replyTopic);
      EXPECT_EQ(report["type"], "evt.error.report");
      EXPECT_EQ(report["serv"], "meter_elec");
      EXPECT_EQ(report["val_t"], "string");
      EXPECT_EQ(report["val"], "failed to process incoming message");
      EXPECT_EQ(report["corid"], "req-cmd.x.set");
      // The properties give the processor's message and the command's topic, service and type.
      EXPECT_EQ(report["props"], (nlohmann::json{{"msg", "boom"},
                                                 {"cmd_topic", c.topic},
                                                 {"cmd_service", "meter_elec"},
                                                 {"cmd_type", "cmd.x.set"}}));
      if (c.skipStorage) {
        EXPECT_EQ(report["storage"], (nlohmann::json{{"strategy", "skip"}}));
      } else {
        EXPECT_FALSE(report.contains("storage"));
      }
    }
    // Stopped and released before the next case starts its own router.
    ASSERT_TRUE(router_->Stop().has_value());
    router_.reset();
  }
}

TEST_F(RouterTest, ReplyGoesToResponseTopicAndKeepsItsOwnCorrelation) {
  StartRouter({NewRouting(NewMessageHandler([](const Message&) -> Result<KovoMessagePtr> {
                            auto m =
                                kovobus::NewNullMessage("evt.t.report", "enmira", {}, {}, nullptr);
                            // A correlation set by the handler is kept; the router fills one in
                            // only when it is empty.
                            m->CorrelationID = "mine";
                            return m;
                          }),
                          {ForType("cmd.t.get")}),
               NewRouting(NewMessageHandler(Answer("evt.u.report")), {ForType("cmd.u.get")})});
  // The reply goes to resp_to, here the telemetry response topic, rather than to the event topic.
  const std::string respTo = "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:telemetry";
  peer_.Publish(kAdCmd, Command("cmd.t.get", "enmira", respTo));
  auto [topic, reply] = NextReply();
  EXPECT_EQ(topic, respTo);
  EXPECT_EQ(reply["corid"], "mine");

  // An unparsable resp_to suppresses the reply.
  logs_.Clear();
  // A resp_to that does not parse is logged as an error and no reply is published at all.
  peer_.Publish(kAdCmd, Command("cmd.u.get", "enmira", "pt:j1//bad"));
  ASSERT_TRUE(logs_.WaitForPrefix("error failed to parse respond to topic address", 1, kWait));
  EXPECT_FALSE(peer_.Receive(300ms).has_value());
}

TEST_F(RouterTest, ReplyWithoutCorrelationGetsTheRequestUid) {
  // Built without the request, so only the router can fill the correlation in.
  StartRouter({NewRouting(NewMessageHandler([](const Message&) -> Result<KovoMessagePtr> {
                            // Built with no request as origin, so the corid below can only come
                            // from the router.
                            return kovobus::NewNullMessage("evt.t.report", "enmira", {}, {},
                                                           nullptr);
                          }),
                          {ForType("cmd.t.get")})});
  peer_.Publish(kAdCmd, Command("cmd.t.get"));
  auto [topic, reply] = NextReply();
  EXPECT_EQ(topic, kAdEvt);
  EXPECT_EQ(reply["type"], "evt.t.report");
  EXPECT_EQ(reply["corid"], "req-cmd.t.get");
}

// The two lines that show a whole envelope: a request with a resp_to that does
// not parse, and a reply the bus refuses (an unknown payload type in resp_to).
TEST_F(RouterTest, EnvelopesInLogLinesHideCredentials) {
  // Values that must never appear in any logged message or field.
  const std::string kAccess = "eyJhbGciOiJIUzI1NiJ9.YWNjZXNz";
  const std::string kRefresh = "r-9f8e7d6c5b4a";
  const std::string kPassword = "hunter2-mqtt";
  const std::string kBadRespTo = "pt:j1//bad";
  // An unknown payload type in resp_to, so the bus refuses to publish the reply.
  const std::string kRefusedRespTo = "pt:x9/mt:rsp/rt:cloud/rn:backend-service/ad:telemetry";
  auto request = [](kovobus::KovoMessagePtr m, const std::string& respTo) {
    // The UID is "req-" plus the message type, as Command does.
    m->UID = "req-" + m->Interface;
    m->ResponseToTopic = respTo;
    return m->SerializeToJson().value();
  };
  // Adapts a builder that cannot fail into a processor that returns a result.
  auto replyWith = [](std::function<KovoMessagePtr(const Message&)> build) {
    return NewMessageHandler(
        [build](const Message& m) -> Result<KovoMessagePtr> { return build(m); });
  };
  // Two routes answer the set commands with an ordinary reply; the other two reply with a
  // credential as the value or under credential keys.
  StartRouter({
      NewRouting(NewMessageHandler(Answer("evt.auth.status_report")),
                 {ForType("cmd.auth.set_tokens")}),
      NewRouting(NewMessageHandler(Answer("evt.config.access_token_report")),
                 {ForType("cmd.config.set_access_token")}),
      NewRouting(replyWith([&](const Message& m) {
                   return kovobus::NewStringMessage("evt.config.access_token_report", "enmira",
                                                    kAccess, {}, {}, m.Payload.get());
                 }),
                 {ForType("cmd.config.get_access_token")}),
      NewRouting(replyWith([&](const Message& m) {
                   return kovobus::NewObjectMessage(
                       "evt.config.report", "enmira",
                       {{"refresh_token", kRefresh}, {"mqtt_server_password", kPassword}}, {}, {},
                       m.Payload.get());
                 }),
                 {ForType("cmd.config.get_report")}),
  });

  struct Case {
    const char* name;
    std::string payload;
    std::string line;
    std::string shown;  // a part of the logged envelope
  };
  // Each case sets off one of the two lines that log a whole envelope; shown is the redacted part
  // expected in it.
  const Case cases[] = {
      {"set_tokens with a bad resp_to",
       request(kovobus::NewObjectMessage("cmd.auth.set_tokens", "enmira",
                                         {{"access_token", kAccess},
                                          {"token_type", "Bearer"},
                                          {"expires_in", 3600},
                                          {"refresh_token", kRefresh}},
                                         {}, {}, nullptr),
               kBadRespTo),
       "failed to parse respond to topic address", R"("val":"<redacted>")"},
      {"set_access_token with a bad resp_to",
       request(kovobus::NewStringMessage("cmd.config.set_access_token", "enmira", kAccess, {}, {},
                                         nullptr),
               kBadRespTo),
       "failed to parse respond to topic address", R"("val":"<redacted>")"},
      {"refused access token report",
       request(kovobus::NewNullMessage("cmd.config.get_access_token", "enmira", {}, {}, nullptr),
               kRefusedRespTo),
       "failed to publish response", R"("val":"<redacted>")"},
      {"refused report with credential keys",
       request(kovobus::NewNullMessage("cmd.config.get_report", "enmira", {}, {}, nullptr),
               kRefusedRespTo),
       "failed to publish response",
       R"("val":{"refresh_token":"<redacted>","mqtt_server_password":"<redacted>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    peer_.Publish(kAdCmd, c.payload);
    ASSERT_TRUE(logs_.WaitForPrefix("error " + c.line, 1, kWait));
    // The logged envelope is held in the entry's "message" field.
    auto lines = logs_.WithMessage(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].fields["message"].find(c.shown), std::string::npos)
        << lines[0].fields["message"];
    // Every entry, its message and each of its fields, is checked for every secret, not only the
    // error line.
    for (const auto& line : logs_.Entries()) {
      for (const std::string& secret : {kAccess, kRefresh, kPassword}) {
        EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        for (const auto& [key, value] : line.fields) {
          EXPECT_EQ(value.find(secret), std::string::npos) << key << "=" << value;
        }
      }
    }
  }
}

TEST_F(RouterTest, SharedLockerRefusesOverlappingHandlersAtOnce) {
  // One locker shared by both handlers, so either one refuses to run while the other holds it.
  auto locker = NewMessageHandlerLocker();
  std::promise<void> entered;
  std::promise<void> release;
  // Shared so the handler can wait on it by reference while the test later sets the promise.
  auto released = release.get_future().share();
  StartRouter({NewRouting(NewMessageHandler(
                              [&](const Message& m) -> Result<KovoMessagePtr> {
                                entered.set_value();
                                released.wait();
                                return Answer("evt.slow.report")(m);
                              },
                              {WithExternalLock(locker)}),
                          {ForType("cmd.slow")}),
               NewRouting(NewMessageHandler(Answer("evt.fast.report"), {WithExternalLock(locker)}),
                          {ForType("cmd.fast")})});
  peer_.Publish(kAdCmd, Command("cmd.slow"));
  // Waits until the slow handler holds the lock before sending the fast command.
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  peer_.Publish(kAdCmd, Command("cmd.fast"));
  // The refusal is published at once, before the slow handler's reply.
  auto [topic, refused] = NextReply();
  EXPECT_EQ(refused["type"], "evt.error.report");
  EXPECT_EQ(refused["props"]["msg"], "another operation is already running, skipping message");
  // Releasing the slow handler lets its reply follow; the lock is then free again.
  release.set_value();
  EXPECT_EQ(NextReply().second["type"], "evt.slow.report");
  // The lock is free again.
  peer_.Publish(kAdCmd, Command("cmd.fast"));
  EXPECT_EQ(NextReply().second["type"], "evt.fast.report");
}

TEST_F(RouterTest, AbruptFailureIsLoggedReportedAndTheWorkerGoesOn) {
  std::promise<std::string> panicked;
  std::promise<std::string> statsSeen;
  // The exception escapes the processor; the router catches it, logs it and hands its text to the
  // panic callback.
  StartRouter({NewRouting(NewMessageHandler([](const Message&) -> Result<KovoMessagePtr> {
                            throw std::runtime_error("kaboom");
                          }),
                          {ForType("cmd.bad")}),
               NewRouting(NewMessageHandler(Answer("evt.good.report")), {})},
              {WithPanicCallback(
                   [&](const Message&, const std::string& what) { panicked.set_value(what); }),
               WithStatsCallback([&](const Stats& s) {
                 // Only stats with an output message count; set_value may run only once.
                 if (s.OutputMessage) statsSeen.set_value(s.OutputMessage->Payload->Interface);
               })});
  peer_.Publish(kAdCmd, Command("cmd.bad"));
  auto what = panicked.get_future();
  ASSERT_EQ(what.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(what.get(), "kaboom");
  EXPECT_EQ(
      logs_.CountPrefix("error message router: panic occurred while processing message: kaboom"),
      1u);
  // The second route still ran for the same message.
  EXPECT_EQ(NextReply().second["type"], "evt.good.report");
  auto stats = statsSeen.get_future();
  ASSERT_EQ(stats.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(stats.get(), "evt.good.report");
}

// Forwards to the real transport and keeps the channel the router registers,
// so that a test can watch it.
class ChannelKeepingBus final : public kovobus::MessageBus {
 public:
  // Only the reference is held, so the wrapped bus must outlive this object.
  explicit ChannelKeepingBus(kovobus::MessageBus& bus) : bus_(bus) {}

  // The last channel registered through RegisterChannel; null before the router registers one.
  std::shared_ptr<kovobus::MessageCh> Channel() {
    std::lock_guard lock(mu_);
    return channel_;
  }

  Result<void> Publish(kovobus::Address& addr, kovobus::KovoMessage& msg) override {
    return bus_.Publish(addr, msg);
  }
  Result<void> PublishToTopic(std::string_view topic, kovobus::KovoMessage& msg) override {
    return bus_.PublishToTopic(topic, msg);
  }
  Result<void> Flush(std::chrono::nanoseconds timeout) override { return bus_.Flush(timeout); }
  Result<void> Subscribe(std::string_view topic) override { return bus_.Subscribe(topic); }
  Result<void> Unsubscribe(std::string_view topic) override { return bus_.Unsubscribe(topic); }
  // Kept before forwarding, so the channel is visible as soon as the transport has it.
  void RegisterChannel(const std::string& id, std::shared_ptr<kovobus::MessageCh> ch) override {
    {
      std::lock_guard lock(mu_);
      channel_ = ch;
    }
    bus_.RegisterChannel(id, std::move(ch));
  }
  // Filtered registrations are forwarded but not kept.
  void RegisterChannelWithFilter(const std::string& id, std::shared_ptr<kovobus::MessageCh> ch,
                                 kovobus::KovoFilter filter) override {
    bus_.RegisterChannelWithFilter(id, std::move(ch), std::move(filter));
  }
  void UnregisterChannel(const std::string& id) override { bus_.UnregisterChannel(id); }

 private:
  kovobus::MessageBus& bus_;
  // Guards channel_ between the registering router and the test reading it.
  std::mutex mu_;
  std::shared_ptr<kovobus::MessageCh> channel_;
};

TEST_F(RouterTest, StopDropsQueuedMessages) {
  ChannelKeepingBus bus(*transport_);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> queuedRan{0};
  auto router =
      NewRouter(bus, "main_router",
                {NewRouting(NewMessageHandler([&](const Message& m) -> Result<KovoMessagePtr> {
                              entered.set_value();
                              released.wait();
                              return Answer("evt.slow.report")(m);
                            }),
                            {ForType("cmd.slow")}),
                 NewRouting(NewMessageHandler([&](const Message& m) -> Result<KovoMessagePtr> {
                              ++queuedRan;
                              return Answer("evt.queued.report")(m);
                            }),
                            {ForType("cmd.queued")})});
  // One worker, so queued commands wait in the channel behind the slow handler.
  router->WithOptions({[](RouterConfig& c) { c.concurrency = 1; }});
  ASSERT_TRUE(router->Start().has_value());
  // The transport fans out to its channels in the order of their ids, so a
  // message this probe has seen is already in the router's channel.
  auto probe = kovobus::NewMessageCh(10);
  // Registered after the router, so by the ordering noted above the probe receives each message
  // after the router's channel.
  transport_->RegisterChannel("probe", probe);

  peer_.Publish(kAdCmd, Command("cmd.slow"));
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  for (int i = 0; i < 3; ++i) peer_.Publish(kAdCmd, Command("cmd.queued"));
  // Four messages, one slow and three queued, have all reached the router's channel.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(probe->TakeFor(kWait).has_value());

  // Stop waits for the running handler; the queued commands must not follow it.
  auto ch = bus.Channel();
  ASSERT_NE(ch, nullptr);
  kovobus::Waker waker;
  // The waker is notified when the channel changes, so the loop below can see it close.
  ch->Watch(&waker);
  auto stopping = std::async(std::launch::async, [&] { return router->Stop(); });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Waits notification by notification until the channel is closed, or until a wait ends for
  // another reason, such as the deadline.
  while (!ch->IsClosed() &&
         waker.WaitUntil(std::stop_token{}, deadline) == kovobus::Waker::Wake::kNotified) {
  }
  EXPECT_TRUE(ch->IsClosed()) << "stopping closes the channel once the workers are told to stop";
  // Released only once the channel is closed, so the worker cannot take a queued command after the
  // slow one.
  release.set_value();
  ASSERT_TRUE(stopping.get().has_value());
  ch->Unwatch(&waker);
  transport_->UnregisterChannel("probe");

  // None of the three queued commands ran, and only the slow reply was published.
  EXPECT_EQ(queuedRan, 0);
  EXPECT_EQ(NextReply().second["type"], "evt.slow.report");
  EXPECT_FALSE(peer_.Receive(300ms).has_value());
}

// A voter runs outside the guarded route processing: its failure is logged,
// stack first, and then ends the process.
TEST(RouterDeathTest, FailureOutsideRouteProcessingIsLoggedAndEndsTheProcess) {
  // The child is forked without exec: the broker started here serves it, and
  // this process stops the broker afterwards (a child that dies cannot).
  GTEST_FLAG_SET(death_test_style, "fast");
  // Started in the parent, so the forked child can use it and the parent stops it afterwards.
  Mosquitto broker;
  auto run = [&broker] {
    // The child's formatter writes the lines the death regex matches.
    kovobus::log::SetFormatter(kovobus::log::NewOstrevFormatter());
    auto transport =
        kovobus::NewMqttTransport(broker.Uri(), "router-death", "", "", true, 1, 1, nullptr);
    // Any failure returns early, so the child ends without dying and EXPECT_DEATH fails.
    if (!transport->Start(kWait) || !transport->Subscribe(kAdCmd)) return;
    auto router = NewRouter(*transport, "main_router",
                            {NewRouting(NewMessageHandler(Answer("evt.x.report")),
                                        {NewVoter([](const Message&) -> bool {
                                          // A voter that throws; voters run outside the guarded
                                          // processing, so the process ends.
                                          throw std::runtime_error("voter exploded");
                                        })})});
    if (!router->Start()) return;
    auto msg = kovobus::NewStringMessage("cmd.x.get", "enmira", "v", {}, {}, nullptr);
    if (!transport->PublishToTopic(kAdCmd, *msg)) return;
    // Waits at most kWait; the process is expected to end before that.
    std::promise<void>().get_future().wait_for(kWait);  // the process ends before
  };
  // The log line names the router's work function, then the error level and the exception's text.
  EXPECT_DEATH(run(), "MessageRouter::Work.* E voter exploded");
}

TEST_F(RouterTest, StartAndStopTwiceAreRefused) {
  // No routes are needed to check the running-state checks.
  StartRouter({});
  // Start on a running router is refused with this text and leaves it running.
  EXPECT_EQ(router_->Start().error().Text(),
            "message router: cannot be started as it is already running");
  ASSERT_TRUE(router_->Stop().has_value());
  // Stop on a stopped router is refused likewise.
  EXPECT_EQ(router_->Stop().error().Text(),
            "message router: cannot be stopped as it is already not running");
  // It can be started again.
  ASSERT_TRUE(router_->Start().has_value());
}

TEST(TopicPatternTest, Strings) {
  EXPECT_EQ(TopicPatternAdapter("enmira").String(), "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1");
  EXPECT_EQ(TopicPatternDevice("enmira").String(), "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/+/+");
  // For the discovery resource type only the first three parts are used; the remaining four fields
  // are ignored.
  EXPECT_EQ((TopicPattern{"j1", "evt", "discovery", "x", "y", "z", "w"}).String(),
            "pt:j1/mt:evt/rt:discovery");
  // Empty parts become "+" wildcards, while given parts keep their prefix.
  EXPECT_EQ((TopicPattern{"j1", "", "app", "", "1", "", ""}).String(), "pt:j1/+/rt:app/+/ad:1");
  // A pattern with every field empty is seven wildcards.
  EXPECT_EQ(TopicPattern{}.String(), "+/+/+/+/+/+/+");
}

TEST(ReplyAddressTest, EventTypeWithoutPrefix) {
  // An address whose topic carries a leading "pfx/" before the protocol part.
  auto addr = kovobus::NewAddressFromString("pfx/pt:j1/mt:cmd/rt:discovery").value();
  // The reply turns the command message type into an event type, and the serialized reply leaves
  // out the prefix.
  kovobus::Address reply = ReplyAddress(addr);
  EXPECT_EQ(reply.Serialize(), "pt:j1/mt:evt/rt:discovery");
}

}  // namespace
}  // namespace plinth
