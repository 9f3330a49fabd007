/*
 * Tests the route factories for config get and set commands. Each route carries voters that decide
 * whether a message is meant for it, and a handler that turns the message into a reply. Offer
 * mimics a router by asking every voter in turn, calling the handler only if all of them accept,
 * and giving back the reply as parsed JSON. Received builds a message as it arrives parsed from
 * the wire; Built builds one in this process, whose value may be something JSON cannot carry. The
 * tests cover the reply shape, decoding and range checks, which service and command a route
 * accepts, change events, and the change log line with its redaction.
 */
#include "framework/config/setting_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/received_command.h"

namespace plinth::config {
namespace {

using namespace std::chrono_literals;
using kovobus::KovoMessagePtr;
using kovobus::Nanos;
using kovobus::Result;
using testing_support::LogCapture;

// A received command as the transport hands it over: parsed from its JSON.
Message Received(const std::string& type, const std::string& valueType, const std::string& value,
                 const std::string& service = "enmira") {
  // Replies to these messages are expected to carry corid "req-1", the same uid that Built sets.
  return testing_support::ReceivedCommand(type, valueType, value, service,
                                          "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1");
}

// A command built in this process, with a value the wire could not carry.
Message Built(const std::string& type, const std::string& valueType, kovobus::Value value) {
  // The value goes in as a kovobus::Value and not as JSON text, so a NaN or a number under val_t
  // "string" can reach the handler.
  auto payload = kovobus::NewMessage(type, "enmira", valueType, std::move(value), {}, {}, nullptr);
  payload->UID = "req-1";
  // Built messages carry no topic; the voters and handlers in these tests accept them on the
  // payload alone.
  return Message{"", nullptr, payload};
}

// What a route makes of a message: not handled (a voter refused), or the
// reply with its JSON form.
struct Outcome {
  // Stays false, with an empty reply, when any voter refuses the message.
  bool handled = false;
  nlohmann::json reply;

  std::string Error() const {
    // Reads props.msg only from error reports and returns "" for any other reply, so comparing
    // with "" asserts a success.
    return reply["type"] == "evt.error.report" ? reply["props"]["msg"].get<std::string>() : "";
  }
};

Outcome Offer(const RoutingPtr& route, const Message& msg) {
  // The first refusing voter ends the offer, and the handler never runs.
  for (const auto& voter : route->voters) {
    if (!voter->Vote(msg)) return {};
  }
  auto reply = route->handler->Handle(msg);
  // A handled message without a reply is a failure, but it still counts as handled, so the
  // caller's checks on reply fields fail as well.
  if (!reply) {
    ADD_FAILURE() << "no reply";
    return {true, {}};
  }
  // The reply is serialized and parsed again, so the assertions check what would be sent on the
  // wire.
  return {true, nlohmann::json::parse(reply->Payload->SerializeToJson().value())};
}

// A string setting's own type.
struct Url {
  // Conversion both ways is explicit, so the templated string routes have to construct and convert
  // it on purpose; this shows they accept types other than std::string.
  explicit Url(std::string s) : text(std::move(s)) {}
  explicit operator std::string() const { return text; }
  std::string text;
};

TEST(SettingRoutes, GetRoutesReplyTheCurrentValue) {
  struct Case {
    std::string name;
    RoutingPtr route;
    std::string command;
    std::string replyType;
    std::string valueType;
    nlohmann::json value;
  };
  // A getter replies "evt.config.<name>_report", except the report route, which replies
  // "evt.config.report". A duration is reported as text ("1m0s"), and the uint32 case keeps the
  // top of the unsigned range intact.
  const std::vector<Case> cases = {
      {"duration",
       RouteCmdConfigGetDuration("enmira", "polling_interval", [] { return Nanos(1min); }),
       "cmd.config.get_polling_interval", "evt.config.polling_interval_report", "string", "1m0s"},
      {"string", RouteCmdConfigGetString("enmira", "client_id", [] { return std::string("abc"); }),
       "cmd.config.get_client_id", "evt.config.client_id_report", "string", "abc"},
      {"string-like",
       RouteCmdConfigGetString<Url>("enmira", "gql_url", [] { return Url("https://x"); }),
       "cmd.config.get_gql_url", "evt.config.gql_url_report", "string", "https://x"},
      {"uint32",
       RouteCmdConfigGetInt<std::uint32_t>("enmira", "count",
                                           [] { return std::uint32_t{4294967295u}; }),
       "cmd.config.get_count", "evt.config.count_report", "int", 4294967295u},
      {"int16",
       RouteCmdConfigGetInt<std::int16_t>("enmira", "offset", [] { return std::int16_t{-7}; }),
       "cmd.config.get_offset", "evt.config.offset_report", "int", -7},
      {"report",
       RouteCmdConfigGetReport("enmira",
                               [] {
                                 // The keys are inserted b before a. The expected JSON compares
                                 // objects regardless of key order, so this case checks content
                                 // only; the next test checks order.
                                 return storage::RecordJson{{"b", 1}, {"a", "x"}};
                               }),
       "cmd.config.get_report",
       "evt.config.report",
       "object",
       {{"a", "x"}, {"b", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request's value is not looked at.
    Outcome out = Offer(c.route, Received(c.command, "int", "12"));
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(out.reply["type"], c.replyType);
    EXPECT_EQ(out.reply["serv"], "enmira");
    EXPECT_EQ(out.reply["corid"], "req-1");
    EXPECT_EQ(out.reply["val_t"], c.valueType);
    EXPECT_EQ(out.reply["val"], c.value);
  }
}

TEST(SettingRoutes, ReportKeepsTheRecordsKeyOrder) {
  auto route = RouteCmdConfigGetReport("enmira", [] {
    return storage::RecordJson{{"polling_interval", "1m0s"}, {"client_id", "c"}};
  });
  auto reply = route->handler->Handle(Received("cmd.config.get_report", "null", "null"));
  ASSERT_TRUE(reply.has_value());
  // The raw serialized text is searched because parsing it back into nlohmann::json would sort the
  // keys and hide the insertion order kept by RecordJson.
  EXPECT_NE(reply->Payload->SerializeToJson().value().find(
                R"("val":{"polling_interval":"1m0s","client_id":"c"})"),
            std::string::npos);
}

TEST(SettingRoutes, SetRoutesDecodeCheckAndReply) {
  // Each optional records what one setter received. They are reset before every case, so whether
  // any of them is set tells whether a setter ran.
  std::optional<Nanos> interval;
  std::optional<std::uint32_t> count;
  std::optional<std::int8_t> small;
  std::optional<std::string> client;
  std::optional<std::string> url;
  auto setDuration =
      RouteCmdConfigSetDuration("enmira", "polling_interval", [&](Nanos d) -> Result<> {
        interval = d;
        return {};
      });
  auto setCount =
      RouteCmdConfigSetInt<std::uint32_t>("enmira", "count", [&](std::uint32_t n) -> Result<> {
        count = n;
        return {};
      });
  auto setSmall =
      RouteCmdConfigSetInt<std::int8_t>("enmira", "small", [&](std::int8_t n) -> Result<> {
        small = n;
        return {};
      });
  auto setClient = RouteCmdConfigSetString("enmira", "client_id", [&](std::string s) -> Result<> {
    // A setter's own error becomes the reply text as it is, without the "config:" prefix.
    if (s == "refused") return kovobus::Failf("disk full");
    client = s;
    return {};
  });
  auto setUrl = RouteCmdConfigSetString<Url>("enmira", "gql_url", [&](Url u) -> Result<> {
    url = u.text;
    return {};
  });

  // The placeholders are filled with the received type first and the expected type second;
  // fmt::runtime is needed because the format is not a compile-time string.
  const std::string mismatch = "config: message value type {} does not match the expected type {}";
  const std::string unmarshal = "config: failed to unmarshal message value: ";
  struct Case {
    std::string name;
    RoutingPtr route;
    Message msg;
    std::string error;               // empty: success
    nlohmann::json reply = nullptr;  // the reply's value on success
    std::string valueType = "string";
  };
  // A duration reply echoes the text as sent ("90s", not "1m30s"). Range checks happen while
  // decoding: uint32 refuses -1 and 4294967296, and int8 takes -128 but refuses -129. Built
  // messages pass the val_t check but fail decoding (int64 5 for a string) or encoding (NaN), and
  // the two failures are reported with different prefixes.
  const std::vector<Case> cases = {
      {"duration kept as sent", setDuration,
       Received("cmd.config.set_polling_interval", "string", R"("90s")"), "", "90s"},
      {"duration unparsable", setDuration,
       Received("cmd.config.set_polling_interval", "string", R"("abc")"),
       "config: failed to parse duration: " + kovobus::ParseDuration("abc").error().Text()},
      {"duration as int", setDuration, Received("cmd.config.set_polling_interval", "int", "5"),
       fmt::format(fmt::runtime(mismatch), "int", "string")},
      {"uint32", setCount, Received("cmd.config.set_count", "int", "3"), "", 3, "int"},
      {"uint32 max", setCount, Received("cmd.config.set_count", "int", "4294967295"), "",
       4294967295u, "int"},
      {"uint32 negative", setCount, Received("cmd.config.set_count", "int", "-1"),
       unmarshal + "cannot unmarshal number -1 into a value of type uint32"},
      {"uint32 too large", setCount, Received("cmd.config.set_count", "int", "4294967296"),
       unmarshal + "cannot unmarshal number 4294967296 into a value of type uint32"},
      {"uint32 as string", setCount, Received("cmd.config.set_count", "string", R"("3")"),
       fmt::format(fmt::runtime(mismatch), "string", "int")},
      {"int8 min", setSmall, Received("cmd.config.set_small", "int", "-128"), "", -128, "int"},
      {"int8 below min", setSmall, Received("cmd.config.set_small", "int", "-129"),
       unmarshal + "cannot unmarshal number -129 into a value of type int8"},
      {"string", setClient, Received("cmd.config.set_client_id", "string", R"("c-1")"), "", "c-1"},
      {"string-like", setUrl, Received("cmd.config.set_gql_url", "string", R"("https://y")"), "",
       "https://y"},
      {"number into string", setClient,
       Built("cmd.config.set_client_id", "string", std::int64_t{5}),
       unmarshal + "cannot unmarshal number 5 into a value of type string"},
      {"unencodable", setClient,
       Built("cmd.config.set_client_id", "string", std::numeric_limits<double>::quiet_NaN()),
       "config: failed to marshal message value: unsupported value: NaN"},
      {"setter error", setClient, Received("cmd.config.set_client_id", "string", R"("refused")"),
       "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interval.reset();
    count.reset();
    small.reset();
    client.reset();
    url.reset();
    Outcome out = Offer(c.route, c.msg);
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(out.reply["corid"], "req-1");
    EXPECT_EQ(out.Error(), c.error);
    // A setter ran exactly when no error came back. So decode failures never reach a setter, and
    // in "setter error" the setter returns before assigning.
    const bool set = interval || count || small || client || url;
    EXPECT_EQ(set, c.error.empty());
    if (!c.error.empty()) continue;
    EXPECT_EQ(out.reply["type"].get<std::string>(),
              "evt.config." + c.msg.Payload->Interface.substr(15) + "_report");
    EXPECT_EQ(out.reply["serv"], "enmira");
    EXPECT_EQ(out.reply["val_t"], c.valueType);
    EXPECT_EQ(out.reply["val"], c.reply);
  }
  // Without a decoded value the raw JSON is read, and there is none.
  EXPECT_TRUE(Offer(setClient, Built("cmd.config.set_client_id", "string", kovobus::Value()))
                  .Error()
                  .starts_with(unmarshal));
  EXPECT_FALSE(client.has_value());

  // What the setters received.
  Offer(setDuration, Received("cmd.config.set_polling_interval", "string", R"("90s")"));
  // The setters receive decoded values: the duration as Nanos, the full uint32 and the Url's text.
  EXPECT_EQ(interval, Nanos(90s));
  Offer(setCount, Received("cmd.config.set_count", "int", "4294967295"));
  EXPECT_EQ(count, 4294967295u);
  Offer(setUrl, Received("cmd.config.set_gql_url", "string", R"("https://y")"));
  EXPECT_EQ(url, "https://y");
}

TEST(SettingRoutes, RoutesTakeOnlyTheirServiceAndCommand) {
  // A get route and a set route for the same setting, so each command must be taken by exactly one
  // of them.
  const Routes routes = {
      RouteCmdConfigGetString("enmira", "client_id", [] { return std::string("c"); }),
      RouteCmdConfigSetString("enmira", "client_id", [](std::string) -> Result<> { return {}; }),
  };
  struct Case {
    Message msg;
    std::vector<bool> handled;  // per route
  };
  const std::vector<Case> cases = {
      {Received("cmd.config.get_client_id", "null", "null"), {true, false}},
      {Received("cmd.config.set_client_id", "string", R"("x")"), {false, true}},
      {Received("cmd.config.set_client_id", "string", R"("x")", "other"), {false, false}},
      {Received("cmd.config.set_client_id", "string", R"("x")", "enmira_2"), {false, false}},
      {Received("cmd.config.set_client_id_2", "string", R"("x")"), {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.Payload->Service + " " + c.msg.Payload->Interface);
    for (std::size_t i = 0; i < routes.size(); ++i) {
      ASSERT_EQ(routes[i]->voters.size(), 2u);
      EXPECT_EQ(Offer(routes[i], c.msg).handled, c.handled[i]) << "route " << i;
    }
  }
}

TEST(SettingRoutes, ChangeEventsOnlyWithAManagerAndOnlyForSuccess) {
  auto manager = event::NewManager();
  auto events = manager->Subscribe("test", 10);
  // Refuses anything over 1h, so a failing set can be checked to emit no event.
  auto setter = [](Nanos d) -> Result<> {
    if (d > 1h) return kovobus::Failf("too long");
    return {};
  };
  // Without WithEventManager a route emits nothing, even on a successful set.
  auto plain = RouteCmdConfigSetDuration("enmira", "polling_interval", setter);
  auto announcing =
      RouteCmdConfigSetDuration("enmira", "polling_interval", setter, {WithEventManager(manager)});
  const auto set = [](const std::string& text) {
    return Received("cmd.config.set_polling_interval", "string", "\"" + text + "\"");
  };

  EXPECT_EQ(Offer(plain, set("1m")).Error(), "");
  EXPECT_FALSE(events->TryTake().has_value());

  // Neither a setter refusal nor a parse failure publishes an event.
  EXPECT_EQ(Offer(announcing, set("2h")).Error(), "too long");
  EXPECT_TRUE(
      Offer(announcing, set("x")).Error().starts_with("config: failed to parse duration: "));
  EXPECT_FALSE(events->TryTake().has_value());

  EXPECT_EQ(Offer(announcing, set("1m")).Error(), "");
  // One success yields exactly one event, whose payload names the service and the setting; the
  // last TryTake shows there is no second event.
  auto e = events->TryTake();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Domain(), "config");
  EXPECT_EQ((*e)->Class(), "configuration_change");
  auto* withPayload = dynamic_cast<const event::EventWithPayload*>(e->get());
  ASSERT_NE(withPayload, nullptr);
  EXPECT_EQ(std::any_cast<configurationChange>(withPayload->Payload()),
            (configurationChange{"enmira", "polling_interval"}));
  EXPECT_FALSE(events->TryTake().has_value());
}

TEST(SettingRoutes, ChangeIsLoggedWithTheSecretRedacted) {
  LogCapture logs;
  auto plain =
      RouteCmdConfigSetString("enmira", "client_id", [](std::string) -> Result<> { return {}; });
  auto secret = RouteCmdConfigSetString(
      "enmira", "access_token", [](std::string) -> Result<> { return {}; }, {WithRedactedValue()});
  auto count = RouteCmdConfigSetInt<std::uint32_t>("enmira", "count",
                                                   [](std::uint32_t) -> Result<> { return {}; });

  EXPECT_EQ(Offer(plain, Received("cmd.config.set_client_id", "string", R"("c-1")")).reply["val"],
            "c-1");
  EXPECT_EQ(
      Offer(secret, Received("cmd.config.set_access_token", "string", R"("tok")")).reply["val"],
      "tok");
  EXPECT_EQ(Offer(count, Received("cmd.config.set_count", "int", "3")).reply["val"], 3);

  auto lines = logs.WithMessage("Cfg changed");
  ASSERT_EQ(lines.size(), 3u);
  using Fields = std::map<std::string, std::string>;
  // Each change line carries srv, param and val; the integer is logged as the text "3".
  EXPECT_EQ(lines[0].fields, (Fields{{"srv", "enmira"}, {"param", "client_id"}, {"val", "c-1"}}));
  EXPECT_EQ(lines[1].fields,
            (Fields{{"srv", "enmira"}, {"param", "access_token"}, {"val", "<redacted>"}}));
  EXPECT_EQ(lines[2].fields, (Fields{{"srv", "enmira"}, {"param", "count"}, {"val", "3"}}));
  for (const auto& line : lines) EXPECT_EQ(line.level, kovobus::log::Level::kInfo);
  // No field of any captured entry holds the token, whatever its key.
  for (const auto& entry : logs.Entries()) {
    for (const auto& [key, value] : entry.fields) EXPECT_NE(value, "tok") << key;
  }
}

}  // namespace
}  // namespace plinth::config
