// The adapter's route list over the real application, configuration and
// adapter: which route takes which command, in which order, what the
// setting routes answer, and what the statistics callback logs.
#include "internal/routing/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/app/fake_app.h"
#include "framework/config/default.h"
#include "framework/config/default_store.h"
#include "framework/debug/log_manager.h"
#include "internal/app/app_fixture.h"

namespace enmira::routing {
namespace {

using plinth::app::testing::Offer;
using plinth::app::testing::Outcome;
using plinth::app::testing::Received;
using ::testing::HasSubstr;

// The token set through the configuration; the last check of its test requires that it appear in
// no captured log line.
constexpr const char* kToken = "access-secret-0123456789";

// Whether every voter of `route` agrees to `msg`; the handler is not run.
bool Takes(const plinth::RoutingPtr& route, const kovobus::Message& msg) {
  // A route with no voters takes every message, since nothing in the loop refuses it.
  for (const auto& voter : route->voters) {
    if (!voter->Vote(msg)) return false;
  }
  return true;
}

// Each test builds a route list over the world made by the base fixture; logs_ and
// ExpectNoSecretLogged come from that base, not from this class.
class RoutingTest : public app::apptest::ApplicationTest {
 protected:
  // The log routes need the process's log manager. Made before any test's
  // log capture, which must install its own line format after the manager's;
  // without a log file the manager keeps the capture's output.
  static void SetUpTestSuite() {
    // Static, so the store's getter, which hands out a reference, stays valid for the whole
    // process; the second callback always reports success.
    static plinth::config::Default record = [] {
      auto r = plinth::config::NewDefault("/w", "/w");
      r.LogFormat = "text";
      r.LogLevel = "info";
      return r;
    }();
    (void)plinth::debug::InitializeLogger(
        plinth::config::NewDefaultStore([]() -> plinth::config::Default& { return record; },
                                        []() -> kovobus::Result<> { return {}; }));
  }

  void SetUp() override {
    ApplicationTest::SetUp();
    // A fatal failure in the base set-up leaves no world to build routes over, so route
    // construction is skipped.
    if (HasFatalFailure()) return;
    world_ = &MakeWorld();
    routes_ = New(world_->config, world_->lifecycle, plinth::NewMessageHandlerLocker(), world_->app,
                  world_->adapter, nullptr);
  }

  // The indices of the routes that take `msg`.
  std::vector<std::size_t> Takers(const kovobus::Message& msg) const {
    std::vector<std::size_t> out;
    // Every route is checked rather than stopping at the first match, so a message that two routes
    // accept yields two indices and the overlap shows up in the tests.
    for (std::size_t i = 0; i < routes_.size(); ++i) {
      if (Takes(routes_[i], msg)) out.push_back(i);
    }
    return out;
  }

  // Runs `msg` through the one route that takes it, and logs it as the
  // router's statistics callback would.
  Outcome Send(const kovobus::Message& msg) {
    auto takers = Takers(msg);
    // The message's interface is printed to name the command that had no taker or several.
    EXPECT_EQ(takers.size(), 1u) << msg.Payload->Interface;
    // Without exactly one taker nothing runs and a default Outcome comes back, so a caller's check
    // on handled fails.
    if (takers.size() != 1) return {};
    auto reply = routes_[takers[0]]->handler->Handle(msg);
    // The reply is passed by pointer, null when the handler gave none, so one statistics call logs
    // both the command and its reply.
    LogStats(plinth::Stats{msg, reply ? &*reply : nullptr, {}});
    // A handled command with no reply gives handled with a null reply document.
    if (!reply) return {true, nullptr};
    // The reply is re-parsed as ordered JSON so the tests can read "type", "serv" and the value;
    // value() takes serialization to have succeeded.
    return {true, nlohmann::ordered_json::parse(reply->Payload->SerializeToJson().value())};
  }

  app::apptest::World* world_ = nullptr;
  plinth::Routes routes_;
};

TEST_F(RoutingTest, EveryCommandHasOneRouteInTheOrderOfTheGroups) {
  struct Command {
    std::string type;
    std::string service = "enmira";
  };
  // In list order: bootstrap, settings, app and authentication, adapter, meter.
  const std::vector<Command> commands = {
      {"cmd.config.get_report"},
      {"cmd.log.set_level"},
      {"cmd.config.get_polling_interval"},
      {"cmd.config.set_polling_interval"},
      {"cmd.config.get_enmira_gql_url"},
      {"cmd.config.set_enmira_gql_url"},
      {"cmd.config.get_client_id"},
      {"cmd.config.set_client_id"},
      {"cmd.config.get_access_token"},
      {"cmd.config.set_access_token"},
      {"cmd.config.get_ws_subscription_url"},
      {"cmd.config.set_ws_subscription_url"},
      {"cmd.config.get_stream_initial_backoff"},
      {"cmd.config.set_stream_initial_backoff"},
      {"cmd.config.get_stream_repeated_backoff"},
      {"cmd.config.set_stream_repeated_backoff"},
      {"cmd.config.get_stream_final_backoff"},
      {"cmd.config.set_stream_final_backoff"},
      {"cmd.config.get_stream_initial_failure_count"},
      {"cmd.config.set_stream_initial_failure_count"},
      {"cmd.config.get_stream_repeated_failure_count"},
      {"cmd.config.set_stream_repeated_failure_count"},
      {"cmd.app.get_state"},
      {"cmd.config.get_extended_report"},
      {"cmd.app.get_manifest"},
      {"cmd.config.extended_set"},
      {"cmd.app.uninstall"},
      {"cmd.app.reset"},
      {"cmd.auth.set_tokens"},
      {"cmd.auth.logout"},
      {"cmd.thing.get_inclusion_report"},
      {"cmd.thing.delete"},
      {"cmd.network.reset"},
      {"cmd.network.get_node"},
      {"cmd.network.get_all_nodes"},
      {"cmd.ping.send"},
      {"cmd.meter.get_report", "meter_elec"},
  };
  // Holds the route index of the command before; each index must be strictly greater, so the list
  // both proves one route per command and fixes the group order.
  std::optional<std::size_t> previous;
  for (const auto& c : commands) {
    // Each command carries a null value; only the meter command uses its own service, every other
    // one "enmira".
    auto takers = Takers(Received(c.type, "null", "null", c.service));
    ASSERT_EQ(takers.size(), 1u) << c.type;
    if (previous) {
      EXPECT_GT(takers[0], *previous) << c.type;
    }
    previous = takers[0];
  }
  // The twenty setting routes lie together.
  const auto first = Takers(Received("cmd.config.get_polling_interval", "null", "null"))[0];
  const auto last =
      Takers(Received("cmd.config.set_stream_repeated_failure_count", "null", "null"))[0];
  EXPECT_EQ(last - first, 19u);

  // These setting names have no route, so none of the routes takes a command for them.
  for (const char* type : {"cmd.config.set_manifest_timeout", "cmd.config.get_manifest_timeout",
                           "cmd.config.get_refresh_token", "cmd.config.set_refresh_token",
                           "cmd.config.get_token_expires_at", "cmd.config.set_selected_homes"}) {
    EXPECT_TRUE(Takers(Received(type, "null", "null")).empty()) << type;
  }
  // Another service's settings are not ours.
  EXPECT_TRUE(Takers(Received("cmd.config.get_client_id", "null", "null", "other")).empty());
}

TEST_F(RoutingTest, SettingsAreReadAndWrittenThroughTheConfiguration) {
  struct Case {
    std::string command, valueType, value;
    std::string replyType, replyValue;  // replyValue as JSON; empty: an error is expected
    std::string error = "";
  };
  // Cases share state and run in order: the string "4" is rejected, so the next get still reports
  // 3. "90s" is echoed as sent but read back as "1m30s", and "3m" comes back as "3m0s".
  const std::vector<Case> cases = {
      {"cmd.config.set_stream_initial_failure_count", "int", "3",
       "evt.config.stream_initial_failure_count_report", "3"},
      {"cmd.config.get_stream_initial_failure_count", "null", "null",
       "evt.config.stream_initial_failure_count_report", "3"},
      {"cmd.config.set_stream_initial_failure_count", "string", R"("4")", "", "",
       "message value type string does not match the expected type int"},
      {"cmd.config.get_stream_initial_failure_count", "null", "null",
       "evt.config.stream_initial_failure_count_report", "3"},
      {"cmd.config.set_polling_interval", "string", R"("90s")",
       "evt.config.polling_interval_report", R"("90s")"},
      {"cmd.config.get_polling_interval", "null", "null", "evt.config.polling_interval_report",
       R"("1m30s")"},
      {"cmd.config.set_stream_final_backoff", "string", R"("3m")",
       "evt.config.stream_final_backoff_report", R"("3m")"},
      {"cmd.config.get_stream_final_backoff", "null", "null",
       "evt.config.stream_final_backoff_report", R"("3m0s")"},
      {"cmd.config.set_ws_subscription_url", "string", R"("wss://example.test/ws")",
       "evt.config.ws_subscription_url_report", R"("wss://example.test/ws")"},
      {"cmd.config.get_ws_subscription_url", "null", "null",
       "evt.config.ws_subscription_url_report", R"("wss://example.test/ws")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.value);
    Outcome out = Send(Received(c.command, c.valueType, c.value));
    // A rejected set still counts as handled; its error travels in the reply.
    ASSERT_TRUE(out.handled);
    if (!c.error.empty()) {
      EXPECT_THAT(out.Error(), HasSubstr(c.error));
      continue;
    }
    EXPECT_EQ(out.reply["type"], c.replyType);
    EXPECT_EQ(out.reply["serv"], "enmira");
    // The value is dumped as JSON, so strings keep their quotes and compare with the quoted
    // replyValue.
    EXPECT_EQ(out.Value().dump(), c.replyValue);
  }
  // The configuration holds the last accepted writes: 3 failures and 90 seconds.
  EXPECT_EQ(world_->config->StreamInitialFailureCount(), 3u);
  EXPECT_EQ(world_->config->PollingInterval(), std::chrono::seconds(90));
}

TEST_F(RoutingTest, TheAccessTokenIsNeverShownNorOverwrittenByItsPlaceholder) {
  // Each call sends a fresh get, adding one request line and one reply line to the log.
  const auto get = [&] { return Send(Received("cmd.config.get_access_token", "null", "null")); };

  Outcome none = get();
  EXPECT_EQ(none.reply["type"], "evt.config.access_token_report");
  EXPECT_EQ(none.reply["val_t"], "string");
  // Before any token is set, the report carries an empty string value.
  EXPECT_EQ(none.Value(), "");

  Outcome set =
      Send(Received("cmd.config.set_access_token", "string", std::string("\"") + kToken + "\""));
  EXPECT_EQ(set.Error(), "");
  EXPECT_EQ(world_->config->AccessToken(), kToken);

  Outcome stored = get();
  EXPECT_EQ(stored.reply["val_t"], "string");
  // Once a token is stored, the report shows the placeholder in its place.
  EXPECT_EQ(stored.Value(), "<redacted>");

  // Sending the report back must not replace the token with the placeholder.
  Outcome back = Send(Received("cmd.config.set_access_token", "string", R"("<redacted>")"));
  // The placeholder is refused with an error that names it, and the stored token stays as it was.
  EXPECT_THAT(back.Error(), HasSubstr("placeholder"));
  EXPECT_EQ(world_->config->AccessToken(), kToken);

  // Both set commands log their value hidden; the empty source leaves two spaces between KVB and
  // the arrow.
  EXPECT_EQ(logs_.Count("info KVB  -> enmira cmd.config.set_access_token <redacted>"), 2u);
  // Three of the four replies are access-token reports, each logged hidden; the rejected set's
  // reply is not one of them.
  EXPECT_EQ(logs_.Count("debug KVB <- enmira evt.config.access_token_report <redacted>"), 3u);
  // Only the accepted set changes the configuration, and its change record hides the value too.
  const auto changed = logs_.WithMessage("Cfg changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].fields.at("val"), "<redacted>");
  // A final sweep over every captured line for the raw token.
  ExpectNoSecretLogged({kToken});
}

// The statistics line quotes fields off the bus: a control character in one
// is escaped, so that a command cannot write a log line of its own making.
TEST_F(RoutingTest, StatisticsEscapeControlCharactersFromTheBus) {
  // The JSON escape in the value decodes to a real newline before it reaches the log.
  kovobus::Message msg = Received("cmd.config.set_polling_interval", "string", R"("1s\nE forged")");
  // The payload is copied so that its source can be changed without touching the payload Received
  // built.
  auto payload = std::make_shared<kovobus::KovoMessage>(*msg.Payload);
  payload->Source = "hub\r\n12-18 00:00:00 E forged\x1b";
  msg.Payload = payload;
  Send(msg);
  // The carriage return, newline and escape byte each appear as a printed escape sequence, and so
  // does the newline in the value.
  EXPECT_EQ(logs_.Count("info KVB hub\\r\\n12-18 00:00:00 E forged\\x1b -> enmira "
                        "cmd.config.set_polling_interval 1s\\nE forged"),
            1u);
  // No captured line may contain a raw newline, so one log record stays one line.
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(RoutingTest, StatisticsShowValuesButNeverCredentials) {
  ASSERT_OK(world_->config->SetClientID("client-7"));
  Send(Received("cmd.config.get_client_id", "string", R"("")"));
  // The empty string value prints as nothing after the command name.
  EXPECT_EQ(logs_.Count("info KVB  -> enmira cmd.config.get_client_id "), 1u);
  EXPECT_EQ(logs_.Count("debug KVB <- enmira evt.config.client_id_report client-7"), 1u);

  // The client id's setter is a credential command: its value is hidden,
  // though its reply is not.
  Send(Received("cmd.config.set_client_id", "string", R"("client-8")"));
  // Only the setter's value is hidden; the report that answers it shows the new id.
  EXPECT_EQ(logs_.Count("info KVB  -> enmira cmd.config.set_client_id <redacted>"), 1u);
  EXPECT_EQ(logs_.Count("debug KVB <- enmira evt.config.client_id_report client-8"), 1u);

  // A report built here holds a JSON record: it prints as none.
  Send(Received("cmd.config.get_report", "null", "null"));
  // The request's null value and the reply's JSON record both print as <nil>.
  EXPECT_EQ(logs_.Count("info KVB  -> enmira cmd.config.get_report <nil>"), 1u);
  EXPECT_EQ(logs_.Count("debug KVB <- enmira evt.config.report <nil>"), 1u);

  Send(Received("cmd.config.set_stream_repeated_failure_count", "int", "5"));
  // A plain int setting shows its value on both the request and the reply line.
  EXPECT_EQ(logs_.Count("info KVB  -> enmira cmd.config.set_stream_repeated_failure_count 5"), 1u);
  EXPECT_EQ(logs_.Count("debug KVB <- enmira evt.config.stream_repeated_failure_count_report 5"),
            1u);
}

// Examples: an array prints as "[a b]", and map keys come out sorted, so {"k":"v","a":"b"} prints
// "map[a:b k:v]". Objects print <nil>, while credential commands and reports print <redacted>
// whatever their value type.
TEST(LoggedValue, ShowsDecodedValuesAndHidesCredentialsAndObjects) {
  struct Case {
    std::string type, valueType, value, logged;
  };
  const std::vector<Case> cases = {
      {"cmd.x.set", "string", R"("text")", "text"},
      {"cmd.x.set", "int", "-12", "-12"},
      {"cmd.x.set", "float", "2.5", "2.5"},
      {"cmd.x.set", "bool", "true", "true"},
      {"cmd.x.set", "str_array", R"(["a","b"])", "[a b]"},
      {"cmd.x.set", "str_map", R"({"k":"v","a":"b"})", "map[a:b k:v]"},
      {"cmd.config.extended_set", "str_map", R"({"access_token":"t","client_secret":"s","k":"v"})",
       "map[access_token:<redacted> client_secret:<redacted> k:v]"},
      {"cmd.x.set", "object", R"({"access_token":"t"})", "<nil>"},
      {"cmd.x.set", "null", "null", "<nil>"},
      {"cmd.config.set_access_token", "string", R"("t")", "<redacted>"},
      {"cmd.config.set_refresh_token", "string", R"("t")", "<redacted>"},
      {"cmd.config.set_client_id", "string", R"("c")", "<redacted>"},
      {"evt.config.access_token_report", "string", R"("t")", "<redacted>"},
      {"cmd.auth.set_tokens", "object", R"({"access_token":"t"})", "<redacted>"},
      {"cmd.auth.login", "object", R"({"password":"p"})", "<redacted>"},
  };
  for (const auto& c : cases) {
    auto msg = Received(c.type, c.valueType, c.value);
    // LoggedValue reads only the payload, so no route or configuration is involved.
    EXPECT_EQ(LoggedValue(*msg.Payload), c.logged) << c.type << " " << c.value;
  }
}

}  // namespace
}  // namespace enmira::routing
