/*
 * Checks the default routes a service gets from DefaultRoute: which command each route accepts,
 * and that replies come back over a real MQTT broker. The fixture keeps the framework record in
 * memory with a no-op save, initialises the logger, and builds telemetry over the broker
 * transport. The first test matches routes to commands through their voters alone. The second
 * starts the transport and a router and exchanges messages with a test client.
 */
#include "framework/bootstrap/default_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/config/default_store.h"
#include "framework/debug/log_manager.h"
#include "framework/router/router.h"
#include "kovobus/address.h"
#include "kovobus/message.h"
#include "kovobus/mqtt_transport.h"
#include "support/assert_result.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"

namespace plinth::bootstrap {
namespace {

using namespace std::chrono_literals;
using kovobus::Result;

constexpr auto kWait = 10s;
const std::string kAdCmd = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";
const std::string kAdEvt = "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1";

// The commands of the default routes, one per route, in list order.
const std::vector<std::string> kCommands = {
    "cmd.config.get_report",
    "cmd.log.get_level",
    "cmd.log.set_level",
    "cmd.log.get_format",
    "cmd.log.set_format",
    "cmd.log.get_file",
    "cmd.log.set_file",
    "cmd.log.get_revert_timeout",
    "cmd.log.set_revert_timeout",
    "cmd.config.set_telemetry_enabled",
    "cmd.config.get_telemetry_enabled",
    "cmd.config.set_telemetry_validity",
    "cmd.config.get_telemetry_validity",
    "cmd.config.set_telemetry_suppressed",
    "cmd.config.get_telemetry_suppressed",
};
// Without telemetry only the first nine routes exist, the report route and the eight log routes.
// The six telemetry routes come last.
constexpr std::size_t kWithoutTelemetry = 9;

Message Command(const std::string& type, const std::string& service) {
  // Builds a command with a null value on the adapter's command topic; value() expects kAdCmd to
  // parse.
  return Message{
      kAdCmd,
      std::make_shared<const kovobus::Address>(kovobus::NewAddressFromString(kAdCmd).value()),
      kovobus::NewNullMessage(type, service, {}, {}, nullptr)};
}

// Every voter must accept; one refusal rejects the message.
bool Accepts(const RoutingPtr& route, const Message& msg) {
  for (const auto& voter : route->voters) {
    if (!voter->Vote(msg)) return false;
  }
  return true;
}

// The log manager over a framework record in memory (no log file: the
// process logger keeps the capture's output), and telemetry over a transport.
class DefaultRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_.LogFormat = "text";
    record_.LogLevel = "info";
    (void)debug::InitializeLogger(store_);  // fails only for the missing log file
    telemetry::Options options;
    // The first poll is set so far out that telemetry never polls during a test.
    options.poll.firstPoll = 100000h;
    auto t = telemetry::New(transport_, "enmira", store_, options);
    ASSERT_OK(t);
    telemetry_ = *t;
  }

  static storage::RecordJson Reporter() {
    return storage::RecordJson{{"zone", "north"}, {"interval", "1m0s"}, {"homes", {"h1", "h2"}}};
  }

  testing_support::LogCapture logs_;  // also restores the logger afterwards
  testing_support::Mosquitto broker_;
  std::shared_ptr<kovobus::MqttTransport> transport_ =
      kovobus::NewMqttTransport(broker_.Uri(), "bootstrap-test", "", "", true, 1, 1, nullptr);
  config::Default record_ = config::NewDefault("/w", "/w");
  std::shared_ptr<config::DefaultStore> store_ = config::NewDefaultStore(
      [this]() -> config::Default& { return record_; }, []() -> Result<> { return {}; });
  telemetry::TelemetryPtr telemetry_;
};

TEST_F(DefaultRouteTest, ReportThenLogThenTelemetryRoutes) {
  for (bool withTelemetry : {true, false}) {
    SCOPED_TRACE(withTelemetry ? "with telemetry" : "without telemetry");
    Routes routes = DefaultRoute("enmira", Reporter, withTelemetry ? telemetry_ : nullptr);
    ASSERT_EQ(routes.size(), withTelemetry ? kCommands.size() : kWithoutTelemetry);
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
      SCOPED_TRACE(kCommands[i]);
      const Message msg = Command(kCommands[i], "enmira");
      for (std::size_t r = 0; r < routes.size(); ++r) {
        // Route r takes command i only when r == i. With telemetry off, the telemetry commands
        // match no route at all.
        EXPECT_EQ(Accepts(routes[r], msg), r == i) << "route " << r;
      }
      // The same command addressed to another service is refused by every route.
      for (const auto& route : routes) EXPECT_FALSE(Accepts(route, Command(kCommands[i], "other")));
    }
  }
}

TEST_F(DefaultRouteTest, AnswersOnTheBus) {
  testing_support::MqttTestClient peer(broker_);
  // The peer subscribes to the event topic where replies are published before anything is sent.
  peer.Subscribe(kAdEvt);
  ASSERT_OK(transport_->Start(kWait));
  ASSERT_OK(transport_->Subscribe(kAdCmd));
  auto router = NewRouter(*transport_, "main_router", DefaultRoute("enmira", Reporter, telemetry_));
  ASSERT_OK(router->Start());

  struct Case {
    std::string command;
    std::string replyType;
    std::string replyValue;  // JSON
  };
  const std::vector<Case> cases = {
      {"cmd.config.get_report", "evt.config.report",
       R"({"zone":"north","interval":"1m0s","homes":["h1","h2"]})"},
      {"cmd.log.get_format", "evt.log.format_report", R"("text")"},
      {"cmd.config.get_telemetry_enabled", "evt.config.telemetry_enabled_report", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto request = kovobus::NewNullMessage(c.command, "enmira", {}, {}, nullptr);
    peer.Publish(kAdCmd, request->SerializeToJson().value());
    auto m = peer.Receive(kWait);
    ASSERT_TRUE(m.has_value());
    auto reply = nlohmann::json::parse(m->payload);
    EXPECT_EQ(reply["type"], c.replyType);
    // The reply's corid echoes the request's UID, which is how a caller pairs the two.
    EXPECT_EQ(reply["corid"], request->UID);
    // Object values keep the reporter's key order.
    EXPECT_EQ(reply["val"].dump(), nlohmann::json::parse(c.replyValue).dump());
    if (c.command == "cmd.config.get_report") {
      // Parsing into nlohmann::json sorts object keys, so the comparison above ignores order. Only
      // this search on the raw payload sees that zone precedes interval.
      EXPECT_NE(m->payload.find(R"("val":{"zone":"north","interval")"), std::string::npos);
    }
  }
  // The router stops before the transport it reads from.
  ASSERT_OK(router->Stop());
  transport_->Stop();
}

}  // namespace
}  // namespace plinth::bootstrap
