// The live measurement stream client against the supplier test peer over WSS.
#include "internal/stream/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "framework/telemetry/telemetry.h"
#include "internal/stream/client_message.h"
#include "kovobus/mqtt_transport.h"
#include "stream_fixture.h"
#include "support/mosquitto.h"

namespace enmira::stream {
namespace {

using namespace ::testing;  // NOLINT
using namespace std::chrono_literals;
using nlohmann::json;
using streamtest::kWait;
using streamtest::ZeroRandom;
using ::testing::HasSubstr;
using testing_support::AfterClose;
using testing_support::SupplierPeer;

// Runs a streaming Client against a test peer that records connections, handshake headers and
// client frames, and that can push readings, pings, closes and faults. Each test drives the peer
// and then watches the client through its measurement and unsubscription channels, the lifecycle's
// connection and auth states, NextState and the captured log lines. As every test reads it,
// NextState is true for a connect and false for a disconnect. The fixture holds a single client_
// and stops it in TearDown. StreamStaleTest adds an MQTT broker and telemetry so that silence can
// be checked as a reconnect plus at most one data_stale event.
class StreamClientTest : public streamtest::StreamTest {
 protected:
  void TearDown() override {
    // Stops a client that is still running so its connection loop does not outlive the test; Stop
    // on a client already stopped only warns.
    if (client_) client_->Stop();
  }

  // Starts the client and waits until it reports connected.
  void StartConnected(ClientOptions options) {
    client_ = NewStream(std::move(options));
    client_->Start();
    // The first state change must be a connect, so the test body starts on a live connection.
    ASSERT_TRUE(NextState(*client_));
  }
  void StartConnected() { StartConnected(Options()); }

  // Waits up to kWait until at least count lines read exactly as line, written as the level and
  // then the message, such as "info Reconnection delay 20ms"; returns false on timeout.
  bool LogHas(const std::string& line, std::size_t count = 1) {
    return logs_.WaitFor(
        count, [&](const auto& l) { return l.Text() == line; }, kWait);
  }

  std::shared_ptr<Client> client_;
};

TEST_F(StreamClientTest, ConnectsAndDeliversEachHomesReadingsInOrder) {
  StartConnected();
  EXPECT_TRUE(client_->Connected());
  EXPECT_EQ(lifecycle_->AuthState(), "AUTHENTICATED");

  // The peer must have seen exactly one connection, made with the graphql-transport-ws
  // subprotocol, and one init frame carrying the configured token.
  ASSERT_OK_AND_ASSIGN(auto conns, peer_->Connections());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].protocol, "graphql-transport-ws");
  EXPECT_EQ(conns[0].headers["user-agent"], "kestrelova-edge-enmira-app");
  EXPECT_EQ(conns[0].headers["sec-websocket-protocol"], "graphql-transport-ws");
  ASSERT_OK_AND_ASSIGN(auto inits, peer_->ClientMessages("connection_init"));
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].raw, R"({"type":"connection_init","payload":{"token":"test-access-token"}})");

  ASSERT_OK(client_->Subscribe("home-1"));
  ASSERT_OK(client_->Subscribe("home-2"));
  ASSERT_OK_AND_ASSIGN(auto subs, peer_->WaitForSubscriptions(2));
  const std::string query =
      "subscription {\n    liveMeasurement(homeId:\"home-1\") {\n        power\n"
      "        lastMeterConsumption\n        lastMeterProduction\n        powerProduction\n"
      "        voltagePhase1\n        voltagePhase2\n        voltagePhase3\n        currentL1\n"
      "        currentL2\n        currentL3\n        signalStrength\n    }\n}";
  EXPECT_EQ(subs[0].home_id, "home-1");
  EXPECT_EQ(subs[0].query, query);
  // 36 characters is the length of the hyphenated UUID text form.
  EXPECT_EQ(subs[0].id.size(), 36u);

  // Readings for the two homes may interleave, so the loop groups them by HomeID and checks order
  // only within each home.
  ASSERT_OK(peer_->PushReadings("home-1", {{{"power", 1.0}}, {{"power", 2.0}}, {{"power", 3.0}}}));
  ASSERT_OK(peer_->PushReadings("home-2", {{{"powerProduction", 10.0}, {"signalStrength", -70}},
                                           {{"powerProduction", 20.0}}}));
  std::map<std::string, std::vector<double>> got;
  for (int i = 0; i < 5; ++i) {
    auto m = client_->MeasurementC().TakeFor(kWait);
    ASSERT_TRUE(m) << "reading " << i << " missing";
    // home-1 was sent power and home-2 powerProduction, so each home adds the field it was sent.
    got[(*m)->HomeID].push_back((*m)->HomeID == "home-1" ? (*m)->PowerConsumption.Val
                                                         : (*m)->PowerProduction.Val);
    // Only the first home-2 reading carried signalStrength, and no home-2 reading carried power,
    // so PowerConsumption is unset, not zero.
    if ((*m)->HomeID == "home-2" && got["home-2"].size() == 1) {
      EXPECT_EQ((*m)->SignalStrength.Val, -70);
      EXPECT_FALSE((*m)->PowerConsumption.HasValue());
    }
  }
  EXPECT_THAT(got["home-1"], ElementsAre(1, 2, 3));
  EXPECT_THAT(got["home-2"], ElementsAre(10, 20));

  // The token never reaches a log line; the init frame is shown with a placeholder.
  for (const auto& line : logs_.Entries()) {
    EXPECT_THAT(line.message, Not(HasSubstr("test-access-token")));
    for (const auto& [key, value] : line.fields)
      EXPECT_THAT(value, Not(HasSubstr("test-access-token")));
  }
  // The init frame is logged once, with the placeholder standing in for its payload.
  EXPECT_EQ(logs_.Count("trace Sent message: [id: '', type: 'connection_init', payload: '" +
                        std::string(kInitPayloadPlaceholder) + "']"),
            1u);
}

TEST_F(StreamClientTest, PingIsAnsweredWithABarePong) {
  StartConnected();
  // The ping carries a payload; the raw pong is compared byte for byte to show it carries neither
  // payload nor id.
  ASSERT_OK(peer_->SendPing(json{{"n", 1}}));
  ASSERT_OK_AND_ASSIGN(auto pongs, peer_->WaitForClientMessages("pong", 1));
  EXPECT_EQ(pongs[0].raw, R"({"type":"pong"})");
}

TEST_F(StreamClientTest, ServerEndedSubscriptionsAreReportedAndForgotten) {
  struct Case {
    std::string name;
    std::function<kovobus::Result<int>(SupplierPeer&, const std::string&)> end;
    std::string log;
  };
  // The two ways a server ends one subscription: a complete frame, or an error frame whose payload
  // is an array of error objects.
  const Case cases[] = {
      {"complete", [](SupplierPeer& p, const std::string& h) { return p.Complete(h); },
       "info Receive from Home 'home-1' completed"},
      {"error",
       [](SupplierPeer& p, const std::string& h) {
         // Two messages, logged later as "a | b" in the error field checked after the loop.
         return p.ErrorSubscription(h, json::array({{{"message", "a"}}, {{"message", "b"}}}));
       },
       "error Error on Home 'home-1'"},
  };
  StartConnected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case subscribes again on the same connection, so the previous case's lines are cleared
    // first.
    logs_.Clear();
    ASSERT_OK(client_->Subscribe("home-1"));
    ASSERT_OK(client_->Subscribe("home-2"));
    ASSERT_OK(peer_->WaitForSubscriptions(2));
    ASSERT_OK(c.end(*peer_, "home-1"));
    // The home the server ended is handed out on UnsubscriptionC.
    auto ended = client_->UnsubscriptionC().TakeFor(kWait);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "home-1");
    EXPECT_TRUE(LogHas(c.log));
    // The other home is untouched: its readings still come, and only it is
    // left to unsubscribe.
    ASSERT_OK(peer_->PushReading("home-2", {{"power", 5.0}}));
    auto m = client_->MeasurementC().TakeFor(kWait);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->HomeID, "home-2");
    // The ended subscription was removed from the client's list, so unsubscribing it again fails.
    auto missing = client_->Unsubscribe("home-1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "no subscription found for Home 'home-1'");
    ASSERT_OK(client_->Unsubscribe("home-2"));
    ASSERT_OK(peer_->WaitForSubscriptions(0));
    // With home-2 gone too the list is empty, which gives a different error from an unknown home.
    auto empty = client_->Unsubscribe("home-2");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), "empty sub list");
  }
  // Logs are cleared at the start of each case and the error case runs last, so only its line is
  // left.
  auto errors = logs_.WithMessage("Error on Home 'home-1'");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].fields["error"], "a | b");
}

TEST_F(StreamClientTest, UnusableFramesAreDroppedAndTheConnectionGoesOn) {
  StartConnected();
  ASSERT_OK(client_->Subscribe("home-1"));
  ASSERT_OK_AND_ASSIGN(auto subs, peer_->WaitForSubscriptions(1));
  const std::string id = subs[0].id;
  struct Case {
    std::string name;
    std::function<kovobus::Result<int>()> send;
    std::string log;
  };
  // Each case sends one frame the client cannot use and expects one log line. After the loop, a
  // reading still arriving on the first connection shows none of them broke the connection.
  const Case cases[] = {
      {"all null",
       [&] {
         // The only field is null, so there is no measurement to parse.
         return peer_->PushReading("home-1", {{"power", nullptr}});
       },
       "error Parse measurements on Home 'home-1'"},
      {"errors, key in another case",
       [&] {
         // Errors is written with a capital letter and still matched, with data null beside it.
         return peer_->PushNext(
             "home-1", {{"Errors", {{{"message", "x"}}, {{"message", "y"}}}}, {"data", nullptr}});
       },
       "error Measurement error on Home 'home-1'"},
      {"data not an object",
       [&] {
         // data must be an object; a number is refused, and the error names its JSON type.
         return peer_->PushNext("home-1", {{"data", 5}});
       },
       "error Msg type=next unmarshal err data: want an object, got number for Home 'home-1'"},
      {"unknown subscription",
       [&] { return peer_->SendText(R"({"id":"nope","type":"next","payload":{}})"); },
       "error Unable to find homeID for next 'nope'"},
      {"token as a subscription identifier",
       [&] { return peer_->SendText(R"({"id":"test-access-token","type":"complete"})"); },
       "error Unable to find homeID for complete '<redacted>'"},
      {"unknown type", [&] { return peer_->SendText(R"({"type":"hello"})"); },
       "warning Unexpected message: [id: '', type: 'hello', payload: '']"},
      // The payload is shown as it came, not as the parser would write it again.
      {"payload as received",
       [&] {
         return peer_->SendText(R"({"payload" : {"z": 1.50, "a":[true, "\u00e9"]},"type":"hi"})");
       },
       R"(warning Unexpected message: [id: '', type: 'hi', payload: '{"z": 1.50, "a":[true, "\u00e9"]}'])"},
      {"token echoed by the server",
       [&] {
         // The token inside a logged payload is replaced by <redacted>, as it is when the token is
         // used as a subscription id.
         return peer_->SendText(R"({"type":"echo","payload":{"token":"test-access-token"}})");
       },
       R"(warning Unexpected message: [id: '', type: 'echo', payload: '{"token":"<redacted>"}'])"},
      {"token echoed with escapes",
       [&] {
         // The raw bytes here do not contain the token as written, yet it is redacted, so the
         // match is made on the escaped string's value.
         return peer_->SendText(R"({"type":"echo","payload":{"m":"\u0074est-access-token"}})");
       },
       R"(warning Unexpected message: [id: '', type: 'echo', payload: '{"m":"<redacted>"}'])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(c.send());
    EXPECT_TRUE(LogHas(c.log));
  }
  // The Errors array is logged as its messages joined with " | ".
  EXPECT_EQ(logs_.WithMessage("Measurement error on Home 'home-1'")[0].fields["error"], "x | y");
  // Case does not matter for `data` either, and the connection is still the first.
  ASSERT_OK(peer_->PushNext("home-1", {{"DATA", {{"liveMeasurement", {{"power", 7}}}}}}));
  // Exactly this frame's reading arrives; none of the refused frames left a measurement behind.
  auto m = client_->MeasurementC().TakeFor(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->PowerConsumption.Val, 7);
  EXPECT_EQ(client_->MeasurementC().Size(), 0u);
  // Still one connection: no refused frame forced a reconnect.
  ASSERT_OK_AND_ASSIGN(auto conns, peer_->Connections());
  EXPECT_EQ(conns.size(), 1u);
}

TEST_F(StreamClientTest, RejectedTokenMarksAuthenticationLostAndRetries) {
  // The peer now accepts only another token, so each init with the configured token is closed with
  // 4403.
  ASSERT_OK(peer_->SetToken("another-token"));
  client_ = NewStream();
  client_->Start();
  // Three connections show the client kept retrying after each rejection.
  ASSERT_OK(peer_->WaitForConnections(3));
  EXPECT_TRUE(LogHas("warning Server rejected token code=4403"));
  // A rejection sets auth to LOST, which a plain disconnect does not.
  EXPECT_EQ(lifecycle_->ConnectionState(), "DISCONNECTED");
  EXPECT_EQ(lifecycle_->AuthState(), "LOST");

  // A new token is picked up at the next attempt.
  ASSERT_OK(peer_->SetToken("test-access-token"));
  ASSERT_TRUE(NextState(*client_));
  EXPECT_EQ(lifecycle_->AuthState(), "AUTHENTICATED");
}

TEST_F(StreamClientTest, FailedDialsCarryTheReasonAndAreRetried) {
  struct Case {
    std::string name;
    std::function<void(ClientOptions&)> setup;
    std::string error_part;
  };
  // Each case makes the dial fail in a different way, and the warning's error field must name that
  // cause.
  const Case cases[] = {
      {"refused with a body",
       [&](ClientOptions&) {
         ASSERT_OK(peer_->RefuseHandshake(401, "token expired for this meter"));
       },
       "HTTP 401: The WebSocket handshake was declined by the remote peer, "
       "msg='token expired for this meter'"},
      {"refused without a body",
       [&](ClientOptions&) { ASSERT_OK(peer_->RefuseHandshake(503, "")); }, "msg='<empty>'"},
      {"refused, the body cut short",
       [&](ClientOptions&) { ASSERT_OK(peer_->RefuseHandshakeCutShort(401, "token exp")); },
       "msg='error: "},
      // The system's trust store does not know the test CA: no way round the check.
      {"untrusted certificate", [](ClientOptions& o) { o.ca_file.clear(); },
       "tls handshake: certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    ClientOptions options = Options();
    // setup either puts a fault on the peer or edits the options before the client is built.
    c.setup(options);
    client_ = NewStream(options);
    client_->Start();
    ASSERT_TRUE(logs_.WaitFor(
        1, [](const auto& l) { return l.message == "Unable to prepare connection"; }, kWait));
    auto warned = logs_.WithMessage("Unable to prepare connection");
    EXPECT_THAT(warned[0].fields["error"], HasSubstr(c.error_part));
    // 20ms is the first reconnection delay in these options; the line shows a failed dial is
    // retried.
    EXPECT_TRUE(LogHas("info Reconnection delay 20ms"));
    client_->Stop();
    // Faults stay on the peer, so they are cleared before the next case dials.
    ASSERT_OK(peer_->ClearHandshakeFaults());
  }
}

TEST_F(StreamClientTest, EmptyTokenNeverDialsAndCountsEachAttempt) {
  // An empty token fails before any network contact, as the empty connection and request lists at
  // the end confirm.
  ASSERT_OK(config_->SetAccessToken(""));
  client_ = NewStream();
  client_->Start();
  // Initial 20ms once, repeated 40ms once, then the final 60ms.
  ASSERT_TRUE(LogHas("info Reconnection delay 60ms", 2));
  EXPECT_EQ(logs_.Count("info Reconnection delay 20ms"), 1u);
  EXPECT_EQ(logs_.Count("info Reconnection delay 40ms"), 1u);
  auto warned = logs_.WithMessage("Unable to prepare connection");
  // At least one warning for each delay so far; more may come while the loop runs on.
  ASSERT_GE(warned.size(), 3u);
  EXPECT_EQ(warned[0].fields["error"], "empty access token");
  client_->Stop();
  ASSERT_OK_AND_ASSIGN(auto conns, peer_->Connections());
  EXPECT_TRUE(conns.empty());
  ASSERT_OK_AND_ASSIGN(auto requests, peer_->Requests());
  EXPECT_TRUE(requests.empty());
}

TEST_F(StreamClientTest, OnlyFramesUpTo32768BytesAreRead) {
  StartConnected();
  // The pong shows a frame of exactly 32768 bytes was read and answered.
  ASSERT_OK(peer_->SendOversizedFrame(32768));
  ASSERT_OK(peer_->WaitForClientMessages("pong", 1));
  // One byte over the limit fails the read, which ends the connection (false) and is followed by a
  // new one (true).
  ASSERT_OK(peer_->SendOversizedFrame(32769));
  EXPECT_FALSE(NextState(*client_));
  EXPECT_TRUE(NextState(*client_));
  ASSERT_OK_AND_ASSIGN(auto conns, peer_->Connections());
  EXPECT_EQ(conns.size(), 2u);
  // Exactly one read error; the reconnect itself logs none.
  EXPECT_EQ(logs_.CountPrefix("error Message read code=-1 err: failed to read message, "), 1u);
}

TEST_F(StreamClientTest, TriggerReconnectClosesAtOnceOrEndsTheWait) {
  // With hour-long delays, any progress below comes from TriggerReconnect, not from a delay
  // running out.
  SetBackoff(1h, 1h, 1h, 1, 1);
  client_ = NewStream();
  // Raised before any delay: the first delay then ends at once; a second
  // call finds the signal still raised.
  client_->TriggerReconnect();
  client_->TriggerReconnect();
  EXPECT_EQ(logs_.Count("info TriggerReconnect interrupting backoff"), 1u);
  EXPECT_EQ(logs_.Count("debug TriggerReconnect: reconnect already pending, signal coalesced"), 1u);
  // The first dial is refused, so the client enters its first delay, which the signal already
  // raised ends at once.
  ASSERT_OK(peer_->RefuseHandshake(503, "busy"));
  client_->Start();
  ASSERT_TRUE(NextState(*client_));
  EXPECT_EQ(logs_.Count("info Backoff interrupted by TriggerReconnect"), 1u);

  // Connected: the socket is closed without a close frame, then the 1 h delay.
  client_->TriggerReconnect();
  EXPECT_FALSE(NextState(*client_));
  EXPECT_TRUE(LogHas("info TriggerReconnect closing current websocket"));
  ASSERT_TRUE(LogHas("info Reconnection delay 1h0m0s", 2));
  // Waiting: the wait ends at once.
  client_->TriggerReconnect();
  EXPECT_TRUE(NextState(*client_));
  EXPECT_EQ(logs_.Count("info Backoff interrupted by TriggerReconnect"), 2u);
  // Three connections: the refused handshake, the one TriggerReconnect closed and the one made
  // after the wait was cut short.
  ASSERT_OK_AND_ASSIGN(auto conns, peer_->WaitForConnections(3));
  EXPECT_EQ(conns[1].close_code, 1006) << "closed without a close handshake";
}

// A frame far larger than TCP's buffers take while the peer reads nothing.
// Encoding it takes seconds in the sanitizer builds, so its sender waits up
// to kEncodeAndWrite; the read deadline is set beyond that, and only the
// write deadline makes the write fail with "write timed out".
std::string HugeHome() { return std::string(16 << 20, 'h'); }
// Bound for encoding and writing the 16 MiB HugeHome, and for how long the tests wait for
// Subscribe's result.
constexpr auto kEncodeAndWrite = 60s;
// A read deadline well past kEncodeAndWrite, so no read timeout ends the connection before the
// write fails.
constexpr auto kBeyondTheWrite = 120s;

// A write the peer never takes (it stopped reading and TCP's buffers are
// full) must not hold up what ends the connection.
TEST_F(StreamClientTest, AWriteThePeerNeverTakesEndsOnTriggerReconnectAndOnStop) {
  struct Case {
    std::string name;
    std::function<void()> end;
    bool running_after;
  };
  // TriggerReconnect leaves the client running, so a new connection follows; Stop leaves it
  // stopped.
  const Case cases[] = {
      {"TriggerReconnect", [&] { client_->TriggerReconnect(); }, true},
      {"Stop", [&] { client_->Stop(); }, false},
  };
  ClientOptions options = Options();
  // A stuck write would otherwise last until this read deadline ends the connection.
  options.read_timeout = kBeyondTheWrite;
  StartConnected(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    // With the peer reading nothing, the 16 MiB subscribe frame fills TCP's buffers and the write
    // blocks.
    ASSERT_OK(peer_->StopReading());
    std::promise<kovobus::Result<>> subscribed;
    auto result = subscribed.get_future();
    // Subscribe blocks in the write, so it runs on its own thread; the jthread joins at scope end,
    // after the result has been taken.
    std::jthread writer([&] { subscribed.set_value(client_->Subscribe(HugeHome())); });
    ASSERT_TRUE(LogHas("trace Send subscribe message"));
    // The end also runs asynchronously, so if it blocked on the write, the wait below would time
    // out instead of hanging the test.
    auto ended = std::async(std::launch::async, c.end);
    ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready) << "held up by the write";
    // The blocked write must then fail instead of going on to the end of the frame.
    ASSERT_EQ(result.wait_for(kEncodeAndWrite), std::future_status::ready)
        << "the write goes on";
    auto sent = result.get();
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().Text(), StartsWith("unable to write client message subscribe: "));
    // Both ways of ending report a disconnect; only TriggerReconnect is followed by a connect.
    EXPECT_FALSE(NextState(*client_));
    if (c.running_after) {
      EXPECT_TRUE(NextState(*client_));
    }
  }
}

// Without anything ending it, a write the peer never takes ends at its own
// deadline, and the connection is renewed.
TEST_F(StreamClientTest, AWriteThePeerNeverTakesEndsAtItsDeadline) {
  ClientOptions options = Options();
  options.read_timeout = kBeyondTheWrite;
  // A 300ms write deadline, far below kBeyondTheWrite, so only the write deadline can end the
  // write.
  options.write_timeout = 300ms;
  StartConnected(options);
  ASSERT_OK(peer_->StopReading());
  std::promise<kovobus::Result<>> subscribed;
  auto result = subscribed.get_future();
  std::jthread writer([&] { subscribed.set_value(client_->Subscribe(HugeHome())); });
  ASSERT_EQ(result.wait_for(kEncodeAndWrite), std::future_status::ready) << "the write goes on";
  auto sent = result.get();
  ASSERT_FALSE(sent);
  // Unlike in the ending cases, the whole text is fixed here, because the cause is the deadline.
  EXPECT_EQ(sent.error().Text(), "unable to write client message subscribe: write timed out");
  // The timed-out write ends the connection, and a new one follows.
  EXPECT_FALSE(NextState(*client_));
  EXPECT_TRUE(NextState(*client_));
}

TEST_F(StreamClientTest, ConnectionIsRenewedAtTheEndOfItsLifetime) {
  ClientOptions options = Options();
  // A 300ms lifetime ends the first connection soon after it starts, without any fault from the
  // peer.
  options.connection_lifetime = 300ms;
  StartConnected(options);
  EXPECT_FALSE(NextState(*client_));
  EXPECT_TRUE(LogHas("info Cycling subscription before deadline"));
  EXPECT_TRUE(LogHas("info Reconnection delay 20ms"));
  EXPECT_TRUE(NextState(*client_));
  client_->Stop();
  ASSERT_OK_AND_ASSIGN(auto conns, peer_->Connections());
  ASSERT_GE(conns.size(), 2u);
  // The cycled connection was closed without a close handshake, so its code is 1006.
  EXPECT_EQ(conns[0].close_code, 1006);
}

TEST_F(StreamClientTest, StartAndStopOnlyLogWhenNothingIsToDo) {
  client_ = NewStream();
  // Stop before any Start only warns.
  client_->Stop();
  EXPECT_EQ(logs_.Count("warning Client not running"), 1u);
  client_->Start();
  // A second Start while running only warns and starts no second loop.
  client_->Start();
  EXPECT_EQ(logs_.Count("warning Client is already running"), 1u);
  ASSERT_TRUE(NextState(*client_));
  client_->Stop();
  EXPECT_FALSE(NextState(*client_));
  EXPECT_FALSE(client_->Connected());
  // Only the Stop that ended a running loop logs this; the first Stop did not.
  EXPECT_EQ(logs_.Count("info Stop client connection loop"), 1u);
  auto sent = client_->Subscribe("home-1");
  ASSERT_FALSE(sent);
  // Sending after Stop fails, and the error says the connection is closed.
  EXPECT_EQ(sent.error().Text(), "unable to send client message subscribe, connection closed");
  // Starts again after a stop.
  client_->Start();
  EXPECT_TRUE(NextState(*client_));
}

// Silence on a live connection: a reconnect, and one "data_stale" telemetry
// event however often it happens within the event interval.
class StreamStaleTest : public StreamClientTest {
 protected:
  void SetUp() override {
    StreamClientTest::SetUp();
    // Returns early if the base setup failed fatally, so nothing below runs on a half-built
    // fixture.
    if (HasFatalFailure()) return;
    // Telemetry goes through a transport to this fixture's own broker, where events_ listens.
    transport_ =
        kovobus::NewMqttTransport(broker_.Uri(), "stream-test", "", "", true, 1, 1, nullptr);
    ASSERT_TRUE(transport_->Start(kWait).has_value());
    auto tel = plinth::telemetry::New(transport_, "enmira", config_->NewDefaultStore());
    ASSERT_TRUE(tel) << tel.error().Text();
    telemetry_ = *tel;
    // events_ listens on the topic that telemetry reports are published to.
    events_.Subscribe("pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:telemetry");
  }
  void TearDown() override {
    // The client stops before the telemetry and its transport, the order in which they depend on
    // one another.
    StreamClientTest::TearDown();
    if (telemetry_) telemetry_->Stop();
    if (transport_) transport_->Stop();
  }

  // The next telemetry event; fails the test when none came within kWait.
  json NextEvent() {
    auto event = events_.Receive(kWait);
    EXPECT_TRUE(event) << "no telemetry event within the wait";
    // Only the report's val object is returned; a missing event gives null JSON.
    return event ? json::parse(event->payload)["val"] : json();
  }
  // Emits a marker event: once it arrives, every event emitted before it has.
  void EmitMarker() { plinth::telemetry::Emit(telemetry_, "test", "marker", json::object()); }

  // Stamps readings and tells the silence; the read deadlines run in real time.
  kovobus::ManualClock clock_{kovobus::TimePoint(std::chrono::seconds(1714559445))};
  testing_support::Mosquitto broker_;
  testing_support::MqttTestClient events_{broker_};
  std::shared_ptr<kovobus::MqttTransport> transport_;
  plinth::telemetry::TelemetryPtr telemetry_;
};

TEST_F(StreamStaleTest, SilenceReconnectsAndEmitsOneStaleEvent) {
  ClientOptions options = Options();
  // The 400ms read timeout runs in real time and ends a silent read quickly; stale_after is
  // measured on clock_.
  options.read_timeout = 400ms;
  options.stale_after = 5s;
  options.clock = &clock_;
  auto api =
      api::NewClient(config_, api::NewGqlClient(config_, lifecycle_, peer_->CaFile().string()));
  client_ = NewClient(api, config_, lifecycle_, telemetry_, options);
  client_->Start();
  ASSERT_TRUE(NextState(*client_));
  ASSERT_OK(client_->Subscribe("home-1"));
  ASSERT_OK(peer_->WaitForSubscriptions(1));

  // Each of the two rounds of silence reconnects, but only the first may emit a stale event.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_OK(peer_->PushReading("home-1", {{"power", 1.0}}));
    ASSERT_TRUE(client_->MeasurementC().TakeFor(kWait));
    // The reading is stamped; the feed is silent for 7.9 s from here on.
    clock_.Advance(7900ms);
    // In real time the read times out after 400ms; on clock_ the feed has been quiet for 7.9 s,
    // past the 5 s stale_after.
    ASSERT_OK(peer_->GoSilent());
    EXPECT_FALSE(NextState(*client_));
    EXPECT_TRUE(NextState(*client_));
    // One read error for each round so far.
    EXPECT_EQ(logs_.CountPrefix("error Message read code=-1 err: failed to read message, "),
              static_cast<std::size_t>(round));
    if (round == 1) {
      auto event = events_.Receive(kWait);
      ASSERT_TRUE(event);
      auto msg = json::parse(event->payload);
      EXPECT_EQ(msg["type"], "evt.telemetry.report");
      EXPECT_EQ(msg["val"]["domain"], "stream");
      EXPECT_EQ(msg["val"]["event"], "data_stale");
      EXPECT_EQ(msg["val"]["data"]["silent_for_seconds"], 7) << "whole seconds, fraction dropped";
      // Round two pushes a home-1 reading on the new connection, so home-1 is subscribed there
      // again.
      ASSERT_OK(client_->Subscribe("home-1"));
      ASSERT_OK(peer_->WaitForSubscriptions(1));
    }
  }
  // If the marker is the next event after the first stale one, round two emitted none.
  EmitMarker();
  EXPECT_EQ(NextEvent()["event"], "marker") << "a second stale event within the interval";
}

// A close frame ends the connection with its code however the server goes on:
// a rejected token is never taken for silence or for a broken network.
TEST_F(StreamStaleTest, TokenRejectedAfterTheAckIsToldByTheCloseCode) {
  struct Case {
    std::string name;
    AfterClose after;
  };
  // The three ways the server goes on after sending the close frame.
  const Case cases[] = {
      {"closing handshake", AfterClose::kHandshake},
      {"TCP cut after the close frame", AfterClose::kCut},
      {"silence after the close frame", AfterClose::kSilence},
  };
  // After the close the client only waits: nothing else can happen.
  SetBackoff(1h, 1h, 1h, 1, 1);
  ClientOptions options = Options();
  options.clock = &clock_;
  // A read still waiting for the server after the close frame ends here, as
  // a timeout that checks for stale data.
  options.read_timeout = 5s;
  // The 10 min advance below is well past this 1 min, so any stale check that was reached would
  // emit.
  options.stale_after = 1min;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    // A new lifecycle for each case, so its auth state starts afresh.
    auto lc = plinth::lifecycle::New(nullptr);
    client_ = NewClient(nullptr, config_, lc, telemetry_, options);
    client_->Start();
    ASSERT_TRUE(NextState(*client_));
    ASSERT_EQ(lc->AuthState(), "AUTHENTICATED");
    ASSERT_OK(client_->Subscribe("home-1"));
    ASSERT_OK(peer_->WaitForSubscriptions(1));
    ASSERT_OK(peer_->PushReading("home-1", {{"power", 1.0}}));
    ASSERT_TRUE(client_->MeasurementC().TakeFor(kWait));
    // Long silent by now: a stale-data check would emit.
    clock_.Advance(10min);

    // 4403 is the close code the client logs as a rejected token.
    ASSERT_OK(peer_->CloseConnections(4403, "Forbidden", c.after));
    EXPECT_FALSE(NextState(*client_));
    EXPECT_EQ(logs_.Count("warning Server rejected token code=4403"), 1u);
    // No read error in any case: the close frame, not the later cut or silence, decides how the
    // connection ended.
    EXPECT_EQ(logs_.CountPrefix("error Message read code="), 0u);
    EXPECT_EQ(lc->ConnectionState(), "DISCONNECTED");
    EXPECT_EQ(lc->AuthState(), "LOST");
    // Stops the client during its 1 h delay before the next case.
    client_->Stop();
  }
  EmitMarker();
  EXPECT_EQ(NextEvent()["event"], "marker") << "no stale-data event";
}

}  // namespace
}  // namespace enmira::stream
