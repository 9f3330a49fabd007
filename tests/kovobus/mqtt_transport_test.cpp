#include "kovobus/mqtt_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "kovobus/compressor.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace kovobus {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::Mosquitto;
using testing_support::MqttTestClient;

constexpr auto kWait = 10s;
const std::string kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";

std::string EnvelopeJson(const std::string& type, const std::string& service,
                         const std::string& value = "v") {
  return NewStringMessage(type, service, value, {}, {}, nullptr)->SerializeToJson().value();
}

Address AddressOf(std::string_view topic) { return NewAddressFromString(topic).value(); }

// Each test gets its own broker and its own log capture.
class MqttTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<MqttTransport> NewTransport(MqttTransportOptions options = {},
                                              TransportErrorHandler handler = nullptr) {
    static std::atomic<int> next{0};
    return NewMqttTransport(broker_.Uri(), "transport-test-" + std::to_string(next++), "", "", true,
                            1, 1, std::move(handler), options);
  }

  // A started transport subscribed to `topic`.
  std::shared_ptr<MqttTransport> StartedTransport(const std::string& topic,
                                                  MqttTransportOptions options = {},
                                                  TransportErrorHandler handler = nullptr) {
    auto t = NewTransport(options, std::move(handler));
    EXPECT_TRUE(t->Start(kWait).has_value());
    EXPECT_TRUE(t->Subscribe(topic).has_value());
    return t;
  }

  static std::vector<Message> Drain(MessageCh& ch) {
    std::vector<Message> out;
    while (auto m = ch.TryTake()) out.push_back(std::move(*m));
    return out;
  }

  LogCapture logs_;
  Mosquitto broker_;
};

TEST_F(MqttTransportTest, PublishedEnvelopeComesBackWhole) {
  auto t = StartedTransport("pt:j1/#");
  t->SetDefaultSource("enmira");
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  MqttTestClient peer(broker_);
  peer.Subscribe("pt:j1/#");

  Address addr = AddressOf("mt:evt/rt:app/rn:enmira/ad:1");  // no payload type
  auto sent = NewStringMessage("evt.app.hello", "enmira", "hi", {{"k", "v"}}, {"t1"}, nullptr);
  ASSERT_TRUE(t->Publish(addr, *sent).has_value());
  EXPECT_EQ(addr.PayloadType, "j1");  // filled in the caller's address
  EXPECT_EQ(sent->Source, "enmira");

  auto got = ch->TakeFor(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Topic, "pt:j1/mt:evt/rt:app/rn:enmira/ad:1");
  EXPECT_EQ(got->Addr->ResourceName, "enmira");
  EXPECT_EQ(got->Addr->PayloadType, "j1");
  EXPECT_EQ(got->Payload->SerializeToJson().value(), sent->SerializeToJson().value());
  EXPECT_EQ(got->Payload->Source, "enmira");
  EXPECT_EQ(got->Payload->GetStringValue().value(), "hi");

  auto raw = peer.Receive(kWait);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->topic, "pt:j1/mt:evt/rt:app/rn:enmira/ad:1");
  EXPECT_EQ(raw->payload, sent->SerializeToJson().value());

  // A source the sender set is kept.
  auto own = NewNullMessage("evt.app.hello", "enmira", {}, {}, nullptr);
  own->Source = "other";
  ASSERT_TRUE(t->PublishToTopic(kAdapterCmd, *own).has_value());
  got = ch->TakeFor(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Topic, kAdapterCmd);
  EXPECT_EQ(got->Payload->Source, "other");
}

TEST_F(MqttTransportTest, CompressedPayloadBothWays) {
  auto t = StartedTransport("pt:j1c1/#");
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  MqttTestClient peer(broker_);
  peer.Subscribe("pt:j1c1/#");
  auto compressor = NewMsgCompressor();

  // Publish and PublishToTopic both compress for "j1c1".
  Address addr = AddressOf("pt:j1c1/mt:evt/rt:app/rn:enmira/ad:1");
  auto sent = NewStringMessage("evt.app.hello", "enmira", "packed", {}, {}, nullptr);
  ASSERT_TRUE(t->Publish(addr, *sent).has_value());
  ASSERT_TRUE(t->PublishToTopic("pt:j1c1/mt:evt/rt:app/rn:enmira/ad:2", *sent).has_value());
  for (const char* topic :
       {"pt:j1c1/mt:evt/rt:app/rn:enmira/ad:1", "pt:j1c1/mt:evt/rt:app/rn:enmira/ad:2"}) {
    SCOPED_TRACE(topic);
    auto raw = peer.Receive(kWait);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->topic, topic);
    EXPECT_EQ(compressor->DecompressBinMsg(raw->payload).value(), sent->SerializeToJson().value());
    auto got = ch->TakeFor(kWait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Payload->GetStringValue().value(), "packed");
  }

  // A compressed payload from another sender is decompressed before parsing.
  auto packed = compressor->CompressBinMsg(EnvelopeJson("cmd.x.y", "peer", "from peer")).value();
  peer.Publish("pt:j1c1/mt:cmd/rt:ad/rn:enmira/ad:1", packed);
  auto got = ch->TakeFor(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Payload->Interface, "cmd.x.y");
  EXPECT_EQ(got->Payload->GetStringValue().value(), "from peer");
}

TEST_F(MqttTransportTest, FiltersSelectTopicServiceAndType) {
  auto t = StartedTransport("pt:j1/#");
  MqttTestClient peer(broker_);

  struct Sent {
    std::string topic, service, type;
  };
  const std::vector<Sent> sent = {
      {"pt:j1/mt:evt/rt:cloud/rn:telemetry/ad:config", "telemetry", "evt.telemetry.config_report"},
      {"pt:j1/mt:evt/rt:cloud/rn:telemetry/ad:config", "telemetry", "evt.telemetry.other"},
      {"pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7", "meter_elec",
       "cmd.meter.get_report"},
      {kAdapterCmd, "enmira", "cmd.app.get_manifest"},
  };
  struct Case {
    std::string id;
    std::optional<KovoFilter> filter;
    std::set<std::size_t> want;  // indexes into `sent`
  };
  const std::vector<Case> cases = {
      {"telemetry-config",
       KovoFilter{"pt:j1/mt:evt/rt:cloud/rn:telemetry/ad:config", "*",
                  "evt.telemetry.config_report"},
       {0}},
      {"device-commands", KovoFilter{"pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/+/+", "*", "*"}, {2}},
      {"by-service", KovoFilter{"pt:j1/#", "enmira", "*"}, {3}},
      {"by-type", KovoFilter{"#", "*", "cmd.meter.get_report"}, {2}},
      {"no-filter", std::nullopt, {0, 1, 2, 3}},
  };
  std::vector<std::shared_ptr<MessageCh>> chs;
  for (const Case& c : cases) {
    chs.push_back(NewMessageCh(10));
    if (c.filter) {
      t->RegisterChannelWithFilter(c.id, chs.back(), *c.filter);
    } else {
      t->RegisterChannel(c.id, chs.back());
    }
  }
  // Replacing the channel keeps the filter; unregistering removes both.
  auto replaced = NewMessageCh(10);
  t->RegisterChannelWithFilter("replaced", NewMessageCh(10), KovoFilter{"#", "enmira", "*"});
  t->RegisterChannel("replaced", replaced);
  auto gone = NewMessageCh(10);
  t->RegisterChannel("gone", gone);
  t->UnregisterChannel("gone");
  // Messages are fanned out one after the other: once the last one has
  // reached this channel, every earlier one has been offered to all.
  auto last = NewMessageCh(10);
  t->RegisterChannelWithFilter("last", last, KovoFilter{"#", "*", "evt.test.last"});

  for (const Sent& s : sent) peer.Publish(s.topic, EnvelopeJson(s.type, s.service));
  peer.Publish("pt:j1/mt:evt/rt:app/rn:test/ad:1", EnvelopeJson("evt.test.last", "test"));
  ASSERT_TRUE(last->TakeFor(kWait).has_value());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    std::set<std::size_t> got;
    for (const Message& m : Drain(*chs[i])) {
      for (std::size_t j = 0; j < sent.size(); ++j) {
        if (m.Topic == sent[j].topic && m.Payload->Interface == sent[j].type) got.insert(j);
      }
    }
    EXPECT_EQ(got, cases[i].want);
  }
  EXPECT_EQ(Drain(*replaced).size(), 1u);  // only the "enmira" command
  EXPECT_TRUE(Drain(*gone).empty());
}

TEST_F(MqttTransportTest, UnreadChannelDelaysButDoesNotStarveOthers) {
  MqttTransportOptions options;
  options.receiveChTimeout = 200ms;
  auto t = StartedTransport(kAdapterCmd, options);
  auto never_read = NewMessageCh(1);
  auto reader = NewMessageCh(10);
  t->RegisterChannel("a-never-read", never_read);
  t->RegisterChannel("b-reader", reader);
  MqttTestClient peer(broker_);

  for (int i = 0; i < 3; ++i) {
    peer.Publish(kAdapterCmd, EnvelopeJson("cmd.test.n", "enmira", std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {
    auto m = reader->TakeFor(kWait);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Payload->GetStringValue().value(), std::to_string(i));
  }
  // The first message filled the unread channel; the other two timed out on it.
  EXPECT_EQ(logs_.Count("warning [kovobus] Channel a-never-read not read for 0 sec"), 2u);
  EXPECT_EQ(never_read->Size(), 1u);
}

TEST_F(MqttTransportTest, ReconnectRenewsSubscriptionsBeforeConnected) {
  auto t = StartedTransport(kAdapterCmd);
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  const std::string lost =
      "warning [kovobus] Client=" + t->ClientID() + " lost connection with the broker err: ";
  const std::string connected = "info [kovobus] '" + t->ClientID() + "' connected to the broker";

  broker_.Stop();
  ASSERT_TRUE(logs_.WaitForPrefix(lost, 1, kWait));
  EXPECT_FALSE(t->IsConnected());
  broker_.Start();  // a fresh broker: it knows no subscriptions
  ASSERT_TRUE(t->WaitConnected(kWait).has_value());

  // Connected means subscribed again: a message published right now arrives.
  MqttTestClient peer(broker_);
  peer.Publish(kAdapterCmd, EnvelopeJson("cmd.test.again", "enmira"));
  auto m = ch->TakeFor(kWait);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Payload->Interface, "cmd.test.again");
  EXPECT_EQ(logs_.Count(connected), 2u);
  EXPECT_EQ(logs_.CountPrefix("error [kovobus] Subscribe error:"), 0u);
}

TEST_F(MqttTransportTest, UnsubscribedTopicIsNeitherDeliveredNorRenewed) {
  const std::string kept = "pt:j1/mt:cmd/rt:app/rn:enmira/ad:1";
  auto t = StartedTransport(kAdapterCmd);
  ASSERT_TRUE(t->Subscribe(kept).has_value());
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  ASSERT_TRUE(t->Unsubscribe(kAdapterCmd).has_value());

  // Messages of one publisher arrive in order: once the one on the kept
  // topic is here, the one before it on the dropped topic is not coming.
  auto first_received = [&] {
    MqttTestClient peer(broker_);
    peer.Publish(kAdapterCmd, EnvelopeJson("cmd.test.dropped", "enmira"));
    peer.Publish(kept, EnvelopeJson("cmd.test.kept", "enmira"));
    auto m = ch->TakeFor(kWait);
    return m ? m->Payload->Interface : std::string("nothing");
  };
  EXPECT_EQ(first_received(), "cmd.test.kept");

  // A fresh broker after a lost connection gets only the kept subscription.
  broker_.Stop();
  ASSERT_TRUE(logs_.WaitForPrefix("warning [kovobus] Client=" + t->ClientID() + " lost connection",
                                  1, kWait));
  broker_.Start();
  ASSERT_TRUE(t->WaitConnected(kWait).has_value());
  EXPECT_EQ(first_received(), "cmd.test.kept");

  // Without a connection the topic is forgotten at once (the broker keeps
  // no subscriptions of a clean session), and a new connection leaves it out.
  ASSERT_TRUE(t->Subscribe(kAdapterCmd).has_value());
  broker_.Stop();
  ASSERT_TRUE(logs_.WaitForPrefix("warning [kovobus] Client=" + t->ClientID() + " lost connection",
                                  2, kWait));
  ASSERT_TRUE(t->Unsubscribe(kAdapterCmd).has_value());
  broker_.Start();
  ASSERT_TRUE(t->WaitConnected(kWait).has_value());
  EXPECT_EQ(first_received(), "cmd.test.kept");
}

TEST_F(MqttTransportTest, StartAgainAfterStopKeepsSubscriptions) {
  auto t = StartedTransport(kAdapterCmd);
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  // Started again without a Stop: the client is connected already.
  ASSERT_TRUE(t->Start(kWait).has_value());
  EXPECT_TRUE(t->IsConnected());
  t->Stop();
  t->Stop();  // a second Stop is harmless
  EXPECT_FALSE(t->IsConnected());
  EXPECT_EQ(logs_.Count("debug [kovobus] Connection stopped"), 2u);

  ASSERT_TRUE(t->Start(kWait).has_value());
  MqttTestClient peer(broker_);
  peer.Publish(kAdapterCmd, EnvelopeJson("cmd.test.restart", "enmira"));
  auto m = ch->TakeFor(kWait);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Payload->Interface, "cmd.test.restart");
}

// The incoming loop is held on a full channel that nobody reads; a probe
// channel served before it shows which message the loop holds.
TEST_F(MqttTransportTest, StuckMainQueueCallsErrorHandlerAndStops) {
  const std::string overflow = "error [kovobus] Main msg queue overflow";
  MqttTransportOptions options;
  options.receiveChTimeout = 10min;  // only Stop ends the wait
  Channel<Error> reported(10);
  std::atomic<MqttTransport*> self{nullptr};
  auto handler = [&](const Error& e) {
    reported.TryPut(e);
    self.load()->Stop();  // a handler may stop too; the transport stops anyway
  };
  auto t = StartedTransport(kAdapterCmd, options, handler);
  self = t.get();
  auto probe = NewMessageCh(1000);
  auto stuck = NewMessageCh(1);
  t->RegisterChannel("a-probe", probe);
  t->RegisterChannel("b-stuck", stuck);
  MqttTestClient peer(broker_);
  int sent = 0;
  auto publish = [&](int n) {
    for (int i = 0; i < n; ++i) {
      peer.Publish(kAdapterCmd, EnvelopeJson("cmd.test.n", "enmira", std::to_string(sent++)));
    }
  };
  auto probe_gets = [&](int n) {
    auto m = probe->TakeFor(kWait);
    return m && m->Payload->GetStringValue().value() == std::to_string(n);
  };

  publish(2);  // 0 fills the stuck channel, 1 holds the loop
  ASSERT_TRUE(probe_gets(0));
  ASSERT_TRUE(probe_gets(1));
  publish(100 + 15);  // a full main queue, then 15 drops
  ASSERT_TRUE(logs_.WaitForPrefix(overflow, 15, kWait));
  ASSERT_TRUE(stuck->TakeFor(kWait).has_value());  // frees the loop for one message
  ASSERT_TRUE(probe_gets(2));
  publish(1);   // fits: the count starts again
  publish(21);  // 20 logged drops, then the stuck report
  auto err = reported.TakeFor(kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "main msg queue stuck");
  ASSERT_TRUE(logs_.WaitForPrefix("debug [kovobus] Connection stopped", 2, kWait));
  EXPECT_FALSE(t->IsConnected());
  EXPECT_EQ(logs_.Count(overflow), 35u);
  t.reset();
  EXPECT_EQ(reported.Size(), 0u);  // reported once
}

TEST_F(MqttTransportTest, StartRetriesAndReturnsLastError) {
  broker_.Stop();
  MqttTransportOptions options;
  options.startFailRetryCount = 3;
  options.startRetryWaitUnit = 10ms;
  auto t = NewTransport(options);
  auto r = t->Start(kWait);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Text().empty());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(logs_.Count(fmt::format("warning [kovobus] MQTT connect failed {}/3 err: {}", attempt,
                                      r.error().Text())),
              1u);
  }
}

TEST_F(MqttTransportTest, StopDuringRetryWaitEndsStartAtOnce) {
  broker_.Stop();
  MqttTransportOptions options;
  options.startRetryWaitUnit = 10s;  // 40 s before the second attempt
  auto t = NewTransport(options);
  Result<void> result;
  std::jthread starter([&] { result = t->Start(kWait); });
  ASSERT_TRUE(logs_.WaitForPrefix("warning [kovobus] MQTT connect failed 1/10 err: ", 1, kWait));
  auto stopped_at = std::chrono::steady_clock::now();
  t->Stop();
  starter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "connection_lost");
}

// The client retries a failed first connect by itself (every
// connectRetryInterval). When one of those retries gets through while Start
// waits between its own attempts, Start is done.
TEST_F(MqttTransportTest, BrokerComingUpDuringStartsRetriesEndsStartPromptly) {
  broker_.Stop();
  MqttTransportOptions options;
  options.startRetryWaitUnit = 10s;  // 40 s before Start's own second attempt
  options.connectRetryInterval = 200ms;
  auto t = NewTransport(options);
  auto start = std::async(std::launch::async, [&] { return t->Start(kWait); });
  ASSERT_TRUE(logs_.WaitForPrefix("warning [kovobus] MQTT connect failed 1/10 err: ", 1, kWait));
  broker_.Start();

  auto ready = start.wait_for(kWait);
  if (ready != std::future_status::ready) t->Stop();  // ends Start at once
  ASSERT_EQ(ready, std::future_status::ready);
  auto result = start.get();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(logs_.CountPrefix("warning [kovobus] MQTT connect failed 2/"), 0u);

  // Connected for real: a subscription made now works.
  ASSERT_TRUE(t->Subscribe(kAdapterCmd).has_value());
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  MqttTestClient peer(broker_);
  peer.Publish(kAdapterCmd, EnvelopeJson("cmd.test.late", "enmira"));
  auto m = ch->TakeFor(kWait);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Payload->Interface, "cmd.test.late");
}

// After its last attempt a failed Start ends the client's own retrying: a
// broker that comes up afterwards never sees the client.
TEST_F(MqttTransportTest, FailedStartLeavesNoRetryingConnectionBehind) {
  broker_.Stop();
  MqttTransportOptions options;
  options.startFailRetryCount = 2;
  options.startRetryWaitUnit = 50ms;      // 200 ms before the second attempt
  options.connectRetryInterval = 20ms;  // the client's own tries meanwhile
  auto t = NewTransport(options);
  ASSERT_FALSE(t->Start(kWait).has_value());
  broker_.Start();
  // A client that connects now shows the broker taking connections; many of
  // the retry intervals pass meanwhile.
  MqttTestClient peer(broker_);
  std::this_thread::sleep_for(testing_support::Scaled(25 * options.connectRetryInterval));
  EXPECT_FALSE(t->IsConnected());
  EXPECT_EQ(broker_.Log().find(t->ClientID()), std::string::npos) << broker_.Log();
}

TEST_F(MqttTransportTest, UndecodableMessagesAreDroppedAndLogged) {
  auto t = StartedTransport("#");
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  MqttTestClient peer(broker_);
  const std::string long_junk(150, 'x');
  const std::string kSecret = "eyJhbGciOiJIUzI1NiJ9.YWNjZXNz";

  struct Case {
    std::string topic, payload;
    std::vector<std::string> want;  // log entries, each matched as a prefix
  };
  const std::vector<Case> cases = {
      {"pt:x9/mt:evt/rt:app/rn:a/ad:1",
       EnvelopeJson("evt.a.b", "a"),
       {"warning [kovobus] Unknown payload type=x9 topic=pt:x9/mt:evt/rt:app/rn:a/ad:1"}},
      {"pt:j1/mt:evt/rt:app/rn:a:b/ad:1",
       EnvelopeJson("evt.a.b", "a"),
       {"error [kovobus] Processing topic=pt:j1/mt:evt/rt:app/rn:a:b/ad:1 "
        "err:invalid address format key=[rn a b]"}},
      {"pt:j1/mt:evt/rt:app/rn:bad/ad:1",
       "not json",
       {"error [kovobus] Processing payload from topic=pt:j1/mt:evt/rt:app/rn:bad/ad:1 err: ",
        "trace [kovobus] Payload preview len=8: not json"}},
      {"pt:j1/mt:evt/rt:app/rn:long/ad:1",
       long_junk,
       {"error [kovobus] Processing payload from topic=pt:j1/mt:evt/rt:app/rn:long/ad:1 err: ",
        "trace [kovobus] Payload preview len=150: " + long_junk.substr(0, 100)}},
      {"pt:j1c1/mt:evt/rt:app/rn:unpacked/ad:1",
       EnvelopeJson("evt.a.b", "a"),
       {"error [kovobus] Processing payload from topic=pt:j1c1/mt:evt/rt:app/rn:unpacked/ad:1 "
        "err: "}},
      // The preview of a payload that fails never shows a credential.
      {"pt:j1/mt:cmd/rt:ad/rn:token/ad:1",
       R"({"type":"cmd.config.set_access_token","serv":"enmira","val_t":"text","val":")" + kSecret +
           R"("})",
       {"error [kovobus] Processing payload from topic=pt:j1/mt:cmd/rt:ad/rn:token/ad:1 err: "
        "Unknown value type",
        R"(trace [kovobus] Payload preview len=107: {"type":"cmd.config.set_access_token",)"
        R"("serv":"enmira","val_t":"text","val":"<redacted>"})"}},
      {"pt:j1/mt:cmd/rt:ad/rn:truncated/ad:1",
       R"({"type":"cmd.x.set","val_t":"object","val":{"refresh_token":")" + kSecret,
       {"error [kovobus] Processing payload from topic=pt:j1/mt:cmd/rt:ad/rn:truncated/ad:1 "
        "err: ",
        R"(trace [kovobus] Payload preview len=90: {"type":"cmd.x.set","val_t":"object",)"
        R"("val":{"refresh_token":"<redacted>")"}},
  };
  for (const Case& c : cases) peer.Publish(c.topic, c.payload);
  peer.Publish(kAdapterCmd, EnvelopeJson("evt.test.last", "test"));
  auto m = ch->TakeFor(kWait);  // all earlier ones were handled before
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Payload->Interface, "evt.test.last");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    for (const std::string& want : c.want) EXPECT_EQ(logs_.CountPrefix(want), 1u) << want;
  }
  // The preview shows at most 100 bytes.
  EXPECT_EQ(logs_.Count("trace [kovobus] Payload preview len=150: " + long_junk.substr(0, 100)),
            1u);
  for (const std::string& line : logs_.Lines()) {
    EXPECT_EQ(line.find(kSecret.substr(0, 8)), std::string::npos) << line;
  }
}

TEST_F(MqttTransportTest, PublishAndSubscribeErrors) {
  auto t = NewTransport();  // never started
  auto msg = NewNullMessage("evt.a.b", "a", {}, {}, nullptr);

  // Blank topics are accepted without asking the client; others need it.
  EXPECT_TRUE(t->Subscribe("").has_value());
  EXPECT_TRUE(t->Subscribe(" \t ").has_value());
  EXPECT_TRUE(t->Subscribe("\u00a0\u2003 \u3000").has_value());  // Unicode white space
  EXPECT_FALSE(t->Subscribe(kAdapterCmd).has_value());
  EXPECT_TRUE(t->Unsubscribe(kAdapterCmd).has_value());  // nothing to end without a connection

  Address unknown = AddressOf("pt:x9/mt:evt/rt:app/rn:a/ad:1");
  auto r = t->Publish(unknown, *msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unknown payload type=x9");

  // The client's immediate refusal is reported by both publish forms.
  Address plain = AddressOf("mt:evt/rt:app/rn:a/ad:1");
  r = t->Publish(plain, *msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "MQTT error [-3]: Disconnected");
  EXPECT_EQ(plain.PayloadType, "j1");
  r = t->PublishToTopic(kAdapterCmd, *msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "MQTT error [-3]: Disconnected");
}

TEST_F(MqttTransportTest, MalformedBrokerUriFailsEveryOperation) {
  auto t = NewMqttTransport("nosuch://127.0.0.1:1", "bad-uri", "", "", true, 1, 1, nullptr);
  auto r = t->Start(kWait);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(t->Subscribe(kAdapterCmd).has_value());
  auto msg = NewNullMessage("evt.a.b", "a", {}, {}, nullptr);
  auto p = t->PublishToTopic(kAdapterCmd, *msg);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), r.error().Text());

  // What is wrong is named; credentials written into the URI are not shown.
  struct Case {
    const char* uri;
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.1:1883", "no scheme"},
      {"ws://127.0.0.1:1883", "the scheme is not tcp, mqtt, ssl or mqtts"},
      {"tcp://", "no valid host"},
      {"tcp://[::1", "unclosed bracket"},
      {"tcp://127.0.0.1:0", "the port is not a number from 1 to 65535"},
      {"tcp://127.0.0.1:65536", "the port is not a number from 1 to 65535"},
      {"tcp://127.0.0.1:", "the port is not a number from 1 to 65535"},
      {"tcp://127.0.0.1:1883/x", "the port is not a number from 1 to 65535"},
      {"tcp://user:s3cret@127.0.0.1:1883", "no valid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto bad = NewMqttTransport(c.uri, "bad-uri", "", "", true, 1, 1, nullptr)->Start(kWait);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Text().ends_with(c.why)) << bad.error().Text();
    EXPECT_EQ(bad.error().Text().find("s3cret"), std::string::npos) << bad.error().Text();
  }
}

// Reports kept while the broker is away: the transport `t` (started,
// connected) sees its broker stop; what the test then publishes is kept, and
// a new peer subscribed to the reports once the broker is back receives what
// went out. The broker comes back right after one of the transport's
// reconnect attempts failed: the next is at least two seconds later (the
// waits double from one second), time enough for the peer.
const std::string kReports = "pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:h1";

class KeptPublicationsTest : public MqttTransportTest {
 protected:
  void BreakBroker(MqttTransport& t) {
    broker_.Stop();
    ASSERT_TRUE(logs_.WaitForPrefix(
        "warning [kovobus] Client=" + t.ClientID() + " lost connection", 1, kWait));
  }

  // Brings the broker back; the returned peer receives the reports.
  std::unique_ptr<MqttTestClient> RestoreBroker(MqttTransport& t) {
    const std::string failed =
        "debug [kovobus] Client=" + t.ClientID() + " notification connection_failed";
    EXPECT_TRUE(logs_.WaitForPrefix(failed, logs_.CountPrefix(failed) + 1,
                                    testing_support::Scaled(20s)));
    broker_.Start();
    auto peer = std::make_unique<MqttTestClient>(broker_);
    peer->Subscribe(kReports);
    EXPECT_TRUE(t.WaitConnected(kWait).has_value());
    return peer;
  }

  // A report numbered `n`, its value `padding` bytes long.
  static KovoMessagePtr Report(int n, std::size_t padding = 0) {
    return NewStringMessage("evt.meter.report", "meter_elec",
                            fmt::format("{:06}", n) + std::string(padding, 'x'), {}, {}, nullptr);
  }

  // The numbers of the next `count` reports the peer receives.
  static std::vector<int> Numbers(MqttTestClient& peer, std::size_t count) {
    std::vector<int> out;
    while (out.size() < count) {
      auto raw = peer.Receive(kWait);
      if (!raw) break;
      auto m = NewMessageFromBytes(raw->payload).value();
      out.push_back(std::stoi(m->GetStringValue().value().substr(0, 6)));
    }
    return out;
  }
};

TEST_F(KeptPublicationsTest, ReportsMadeWhileTheBrokerIsAwayGoOutInOrderOnceItIsBack) {
  auto t = StartedTransport(kAdapterCmd);
  auto qos0 = NewMqttTransport(broker_.Uri(), "kept-qos0", "", "", true, 1, 0, nullptr);
  ASSERT_TRUE(qos0->Start(kWait).has_value());
  BreakBroker(*qos0);
  BreakBroker(*t);
  std::vector<std::string> made;  // the envelopes as published, with their times
  for (int n = 0; n < 35; ++n) {
    auto report = Report(n);
    ASSERT_TRUE(t->PublishToTopic(kReports, *report).has_value()) << n;
    made.push_back(report->SerializeToJson().value());
  }
  // A reply is not kept: its requester will have gone.
  auto reply = NewNullMessage("evt.meter.report", "meter_elec", {}, {}, nullptr);
  reply->CorrelationID = "request-1";
  auto refused = t->PublishToTopic(kReports, *reply);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "MQTT error [-3]: Disconnected");
  // Nor is a QoS 0 publication.
  refused = qos0->PublishToTopic(kReports, *Report(0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "MQTT error [-3]: Disconnected");
  // Last words cannot be delivered meanwhile.
  auto flushed = t->Flush(100ms);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().Text(), "35 publications wait for the broker");

  auto peer = RestoreBroker(*t);
  for (const std::string& want : made) {
    auto raw = peer->Receive(kWait);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->payload, want);  // in order, and made when it was made
  }
  EXPECT_FALSE(peer->Receive(std::chrono::milliseconds(200)).has_value());  // nothing twice
  EXPECT_EQ(logs_.CountPrefix("warning [kovobus] Dropped"), 0u);

  // Nor is anything on a stopped transport.
  t->Stop();
  ASSERT_FALSE(t->PublishToTopic(kReports, *Report(99)).has_value());
}

// An outage longer than the bounds hold keeps the newest reports, and one
// warning says how many older ones were dropped. So does a stop during an
// outage.
TEST_F(KeptPublicationsTest, AnOutageBeyondTheBoundsKeepsTheNewestReports) {
  struct Case {
    const char* name;
    int count;
    std::size_t padding;
  };
  const Case cases[] = {
      {"more reports than are kept", static_cast<int>(kMaxKeptPublications) + 150, 0},
      {"more bytes than are kept", 700, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    auto t = StartedTransport(kAdapterCmd);
    BreakBroker(*t);
    // Their sizes (times written to the fraction of a second vary a little).
    std::size_t shortest = SIZE_MAX, longest = 0;
    for (int n = 0; n < c.count; ++n) {
      auto report = Report(n, c.padding);
      std::size_t bytes = report->SerializeToJson().value().size() + kReports.size();
      shortest = std::min(shortest, bytes);
      longest = std::max(longest, bytes);
      ASSERT_TRUE(t->PublishToTopic(kReports, *report).has_value());
    }
    auto peer = RestoreBroker(*t);
    std::size_t dropped = 0;
    for (const std::string& line : logs_.Lines()) {
      if (std::sscanf(line.c_str(), "warning [kovobus] Dropped the %zu oldest", &dropped) == 1) break;
    }
    ASSERT_GT(dropped, 0u);
    EXPECT_EQ(logs_.CountPrefix("warning [kovobus] Dropped the "), 1u);
    const std::size_t kept = static_cast<std::size_t>(c.count) - dropped;
    // As many as the bounds hold.
    EXPECT_LE(kept, std::min(kMaxKeptPublications, kMaxKeptBytes / shortest));
    EXPECT_GE(kept, std::min(kMaxKeptPublications, kMaxKeptBytes / longest));
    auto got = Numbers(*peer, kept);
    ASSERT_EQ(got.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(got[i], static_cast<int>(dropped + i)) << i;
  }

  // A stop during an outage drops what was kept, and says so.
  logs_.Clear();
  auto t = StartedTransport(kAdapterCmd);
  BreakBroker(*t);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(t->PublishToTopic(kReports, *Report(n)).has_value());
  t->Stop();
  EXPECT_EQ(logs_.Count("warning [kovobus] Stop drops 5 publications the broker never took"), 1u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator, which serves every allocation in their builds
// (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process has allocated and not freed.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// During a long outage the memory the kept reports take stops growing at the
// bounds, whatever else is published.
TEST(KeptPublicationsMemoryTest, TheHeapStopsGrowingAtTheBound) {
  LogCapture logs(log::Level::kWarn);  // the trace lines of every publication would grow it
  Mosquitto broker;
  auto t = NewMqttTransport(broker.Uri(), "kept-memory", "", "", true, 1, 1, nullptr);
  ASSERT_TRUE(t->Start(kWait).has_value());
  broker.Stop();
  ASSERT_TRUE(logs.WaitForPrefix("warning [kovobus] Client=kept-memory lost connection", 1, kWait));
  const std::string value(1000, 'x');
  auto publish = [&](std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
      auto report = NewStringMessage("evt.meter.report", "meter_elec", value, {}, {}, nullptr);
      ASSERT_TRUE(t->PublishToTopic(kReports, *report).has_value());
    }
    // The loop has taken them all when Flush answers (that they are kept).
    ASSERT_FALSE(t->Flush(kWait).has_value());
  };
  publish(kMaxKeptPublications);
  const std::size_t at_bound = HeapInUse();
  for (int round = 0; round < 3; ++round) {
    publish(kMaxKeptPublications);
    EXPECT_LT(HeapInUse(), at_bound + 64 * 1024) << "round " << round;
  }
}

// An "ssl://" broker is spoken to over TLS and its certificate verified
// against the trusted authorities: those of SSL_CERT_FILE when it is set.
TEST(MqttTransportTlsTest, SslBrokerIsVerifiedAgainstTheTrustedAuthorities) {
  LogCapture logs;
  testing_support::TempDir broker_dir, other_dir;
  auto certs = testing_support::MakeTestCertificates(broker_dir.Path()).value();
  auto other = testing_support::MakeTestCertificates(other_dir.Path()).value();
  Mosquitto broker(&certs);
  MqttTransportOptions options;
  options.startFailRetryCount = 1;
  struct TrustedCa {
    explicit TrustedCa(const std::filesystem::path& file) {
      setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustedCa() { unsetenv("SSL_CERT_FILE"); }
  };
  {
    TrustedCa trusted(other.ca_file);
    auto t = NewMqttTransport(broker.TlsUri(), "tls-untrusted", "", "", true, 1, 1, nullptr,
                              options);
    EXPECT_FALSE(t->Start(kWait).has_value());
  }
  TrustedCa trusted(certs.ca_file);
  auto t = NewMqttTransport(broker.TlsUri(), "tls-trusted", "", "", true, 1, 1, nullptr, options);
  ASSERT_TRUE(t->Start(kWait).has_value());
  ASSERT_TRUE(t->Subscribe(kAdapterCmd).has_value());
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  MqttTestClient peer(broker);
  peer.Subscribe("pt:j1/mt:evt/#");
  peer.Publish(kAdapterCmd, EnvelopeJson("cmd.test.tls", "enmira"));
  auto m = ch->TakeFor(kWait);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Payload->Interface, "cmd.test.tls");
  auto reply = NewNullMessage("evt.test.tls", "enmira", {}, {}, nullptr);
  ASSERT_TRUE(t->PublishToTopic("pt:j1/mt:evt/rt:ad/rn:enmira/ad:1", *reply).has_value());
  auto raw = peer.Receive(kWait);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->topic, "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1");
}

// A broker that stops answering (paused: its connections stay open) is
// noticed by the keep-alive: an unanswered PINGREQ ends the connection after
// the ping timeout, and the client reconnects once the broker answers again.
// A broker that stops reading is noticed by the write timeout, and a
// publication that can then be neither sent nor kept fails.
TEST_F(MqttTransportTest, ABrokerThatStopsAnsweringOrReadingIsLeft) {
  struct Case {
    const char* name;
    int pub_qos;
    std::chrono::nanoseconds keep_alive;
    std::size_t payload;  // published while paused, as long as the publications are taken
    const char* cause;
  };
  const Case cases[] = {
      {"silent broker", 1, 5s, 0, "ping timeout"},
      {"broker that reads nothing", 0, 30s, 64 * 1024, "write timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MqttTransportOptions options;
    options.keepAlive = c.keep_alive;
    options.pingTimeout = 500ms;
    options.writeTimeout = 500ms;
    static std::atomic<int> next{0};
    auto t = NewMqttTransport(broker_.Uri(), "left-" + std::to_string(next++), "", "", true, 1,
                              c.pub_qos, nullptr, options);
    ASSERT_TRUE(t->Start(kWait).has_value());
    ASSERT_TRUE(t->Subscribe(kAdapterCmd).has_value());
    const std::string lost = "warning [kovobus] Client=" + t->ClientID() +
                             " lost connection with the broker err: " + c.cause;
    broker_.Pause();
    if (c.payload > 0) {
      auto big = NewStringMessage("evt.test.big", "enmira", std::string(c.payload, 'x'), {}, {},
                                  nullptr);
      while (t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:enmira/ad:1", *big).has_value() &&
             logs_.Count(lost) == 0) {
      }
    }
    EXPECT_TRUE(logs_.WaitForPrefix(lost, 1, testing_support::Scaled(c.keep_alive + 10s)))
        << testing_support::Scaled(c.keep_alive + 10s).count();
    EXPECT_FALSE(t->IsConnected());
    broker_.Resume();
    ASSERT_TRUE(t->WaitConnected(testing_support::Scaled(40s)).has_value());
    logs_.Clear();
  }
}

// The library takes some failures of a TLS handshake for "try again": a
// server that closes the connection during it fails the attempt at once.
TEST(MqttTransportTlsTest, AConnectionClosedDuringTheHandshakeFailsTheAttemptAtOnce) {
  LogCapture logs;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::jthread server([listener](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char byte;
      (void)::recv(fd, &byte, 1, 0);  // the ClientHello has begun
      ::close(fd);
    }
  });
  MqttTransportOptions options;
  options.startFailRetryCount = 2;
  options.startRetryWaitUnit = 10ms;
  auto t = NewMqttTransport("ssl://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                            "tls-closed", "", "", true, 1, 1, nullptr, options);
  auto started = std::chrono::steady_clock::now();
  auto r = t->Start(kWait);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text(), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::Scaled(5s));
  t.reset();
  server.request_stop();
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
}

TEST_F(MqttTransportTest, GlobalPrefixIsAddedAndDetached) {
  auto t = NewTransport();
  t->SetGlobalTopicPrefix("site7");
  ASSERT_TRUE(t->Start(kWait).has_value());
  ASSERT_TRUE(t->Subscribe(kAdapterCmd).has_value());
  auto ch = NewMessageCh(10);
  t->RegisterChannel("main", ch);
  MqttTestClient peer(broker_);
  peer.Subscribe("site7/#");

  peer.Publish("site7/" + kAdapterCmd, EnvelopeJson("cmd.a.b", "enmira"));
  auto m = ch->TakeFor(kWait);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Topic, kAdapterCmd);

  auto msg = NewNullMessage("evt.a.b", "enmira", {}, {}, nullptr);
  ASSERT_TRUE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:enmira/ad:1", *msg).has_value());
  std::set<std::string> topics;
  for (int i = 0; i < 2; ++i) {
    auto raw = peer.Receive(kWait);
    ASSERT_TRUE(raw.has_value());
    topics.insert(raw->topic);
  }
  EXPECT_EQ(topics, (std::set<std::string>{"site7/" + kAdapterCmd,
                                           "site7/pt:j1/mt:evt/rt:app/rn:enmira/ad:1"}));
}

}  // namespace
}  // namespace kovobus
