// From the supplier's `next` frames to meter reports on the bus: the supplier
// peer, the real stream client and manager, an adapter with the meter thing
// factory, and a real broker, all on one manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/adapter/adapter.h"
#include "framework/adapter/publisher.h"
#include "framework/adapter/state.h"
#include "framework/event/event.h"
#include "internal/enmira/meter_fixture.h"
#include "internal/enmira/thing.h"
#include "internal/stream/client.h"
#include "internal/stream/manager.h"
#include "internal/stream/stream_fixture.h"
#include "kovobus/mqtt_transport.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace enmira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using stream::streamtest::kWait;

using metertest::kHome;
constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-1";

struct Published {
  std::string topic;
  json envelope;
  std::string type() const { return envelope.value("type", ""); }
};

class MeterEndToEndTest : public stream::streamtest::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    if (HasFatalFailure()) return;
    transport_ =
        kovobus::NewMqttTransport(broker_.Uri(), "meter-e2e-test", "", "", true, 1, 1, nullptr);
    auto started = transport_->Start(kWait);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    bus_.Subscribe("pt:j1/mt:evt/#");
    auto publisher =
        plinth::adapter::NewPublisher(transport_, plinth::event::NewManager(), "enmira", "1");

    // The client stamps readings with the clock the meter things judge them by.
    stream::ClientOptions client_options = Options();
    client_options.clock = &clock_;
    client_ = NewStream(client_options);
    stream::ManagerOptions manager_options;
    manager_options.clock = &clock_;
    manager_options.random = stream::streamtest::ZeroRandom;
    manager_ = stream::NewManager(client_, config_, nullptr, manager_options);
    ASSERT_OK(manager_->Start());

    ASSERT_OK_AND_ASSIGN(auto state, plinth::adapter::NewState(state_dir_.Path().string()));
    adapter_ = plinth::adapter::NewAdapter(
        publisher, state, NewThingFactory(config_, manager_, clock_), "enmira", "1");
  }

  void TearDown() override {
    if (manager_) (void)manager_->Stop();
    if (client_) client_->Stop();
    if (transport_) transport_->Stop();
  }

  void AddHome() { ASSERT_OK(adapter_->EnsureThings({{metertest::HomeSeed(kHome, "Flat")}})); }

  // Waits until the manager subscribed the home for the `times`th time.
  void WaitSubscribed(std::size_t times) {
    ASSERT_TRUE(logs_.WaitFor(
        times,
        [](const auto& l) {
          return l.Text() == std::string("debug Subscribed home '") + kHome + "'";
        },
        kWait));
    ASSERT_OK(peer_->WaitForSubscriptions(1));
  }

  std::optional<Published> Next() {
    auto raw = bus_.Receive(kWait);
    if (!raw) return std::nullopt;
    return Published{raw->topic, json::parse(raw->payload)};
  }

  // Everything published so far: a marker published after it through the
  // same transport arrives after all of it.
  std::vector<Published> Drain() {
    auto marker = kovobus::NewNullMessage("evt.test.marker", "test", {}, {}, nullptr);
    EXPECT_TRUE(transport_->PublishToTopic("pt:j1/mt:evt/rt:app/rn:test/ad:1", *marker));
    std::vector<Published> out;
    for (;;) {
      auto p = Next();
      if (!p) {
        ADD_FAILURE() << "the marker did not arrive";
        return out;
      }
      if (p->type() == "evt.test.marker") return out;
      out.push_back(std::move(*p));
    }
  }

  // Pushes the reading and after it a probe, a reading of L3 alone that
  // always makes an extended report of its own; gives what came before the
  // probe's report. A home's readings are handled in order, so that is all
  // the reading made the thing publish.
  std::vector<Published> Push(const json& reading) {
    const double probe = 200.0 + 10 * ++probes_;
    auto reached = peer_->PushReadings(kHome, {reading, json{{"voltagePhase3", probe}}});
    EXPECT_TRUE(reached.has_value() && *reached == 1);
    std::vector<Published> out;
    for (;;) {
      auto p = Next();
      if (!p) {
        ADD_FAILURE() << "the probe's report did not arrive";
        return out;
      }
      if (p->type() == "evt.meter_ext.report" && p->envelope["val"] == json{{"u3", probe}}) {
        return out;
      }
      out.push_back(std::move(*p));
    }
  }

  // The power values of the meter reports among `published`, which must be
  // meter reports only.
  static std::vector<double> Watts(const std::vector<Published>& published) {
    std::vector<double> out;
    for (const auto& p : published) {
      EXPECT_EQ(p.type(), "evt.meter.report");
      EXPECT_EQ(p.topic, kMeterTopic);
      out.push_back(p.envelope["val"].get<double>());
    }
    return out;
  }

  kovobus::ManualClock clock_{metertest::kStart};
  testing_support::Mosquitto broker_;
  testing_support::MqttTestClient bus_{broker_};
  testing_support::TempDir state_dir_;
  std::shared_ptr<kovobus::MqttTransport> transport_;
  std::shared_ptr<stream::Client> client_;
  std::shared_ptr<stream::Manager> manager_;
  plinth::adapter::AdapterPtr adapter_;
  int probes_ = 0;
};

TEST_F(MeterEndToEndTest, ReadingsBecomeMeterReportsOnTheBus) {
  ASSERT_NO_FATAL_FAILURE(AddHome());
  ASSERT_NO_FATAL_FAILURE(WaitSubscribed(1));
  Drain();

  auto first = Push({{"power", 500}, {"voltagePhase1", 230.1}, {"voltagePhase2", 231.2}});
  ASSERT_EQ(first.size(), 2u);
  for (auto& p : first) {
    EXPECT_EQ(p.topic, kMeterTopic);
    p.envelope.erase("ctime");
    p.envelope.erase("uid");
  }
  EXPECT_EQ(first[0].envelope, json::parse(R"({
    "type": "evt.meter.report", "serv": "meter_elec", "val_t": "float", "val": 500.0,
    "tags": null, "props": {"unit": "W", "is_virtual": "false"},
    "storage": {"strategy": "aggregate", "sub_value": "W"}, "ver": "1", "corid": ""})"));
  EXPECT_EQ(first[1].envelope, json::parse(R"({
    "type": "evt.meter_ext.report", "serv": "meter_elec", "val_t": "float_map",
    "val": {"u1": 230.1, "u2": 231.2}, "tags": null, "props": null,
    "storage": {"strategy": "split"}, "ver": "1", "corid": ""})"));

  // Unchanged power: the thing's handler asks for a report once more than
  // 15 s passed since it last asked, the meter service lets an unchanged
  // value out once more than 28 s passed since it last published.
  struct Step {
    std::chrono::nanoseconds after;  // since the first reading
    std::vector<double> published;
  };
  const Step steps[] = {
      {16s, {}},     // asked, held back by the service
      {29s, {}},     // not asked: 13 s since the handler asked
      {32s, {500}},  // asked, and 32 s since the service published
      {61s, {500}},  // 29 s since both
  };
  auto last = 0ns;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.after.count()) + "ns");
    clock_.Advance(step.after - last);
    last = step.after;
    EXPECT_EQ(Watts(Push({{"power", 500}})), step.published);
  }

  // The stream goes down and comes back; the reports go on.
  struct Cut {
    std::string name;
    std::function<kovobus::Result<int>()> cut;
  };
  const Cut cuts[] = {
      {"dropped socket", [&] { return peer_->DropSocket(); }},
      {"closed by the supplier", [&] { return peer_->CloseConnections(1001, "going away"); }},
  };
  std::size_t connection = 1;
  double watts = 500;
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    ++connection;
    ASSERT_OK(c.cut());
    ASSERT_TRUE(logs_.WaitFor(
        connection - 1, [](const auto& l) { return l.Text() == "debug Manager disconnected"; },
        kWait));
    ASSERT_NO_FATAL_FAILURE(WaitSubscribed(connection));
    watts += 100;
    EXPECT_EQ(Watts(Push({{"power", watts}})), std::vector<double>{watts});
  }
  EXPECT_EQ(Drain().size(), 0u);
}

TEST_F(MeterEndToEndTest, ARemovedHomeStopsReporting) {
  ASSERT_NO_FATAL_FAILURE(AddHome());
  ASSERT_NO_FATAL_FAILURE(WaitSubscribed(1));
  Drain();
  EXPECT_EQ(Watts(Push({{"power", 500}})), std::vector<double>{500});

  // The last home goes: it is unregistered and the stream stops.
  ASSERT_OK(adapter_->EnsureThings({}));
  EXPECT_EQ(logs_.Count(std::string("debug Unregister home '") + kHome + "'"), 1u);
  EXPECT_EQ(logs_.Count("debug Empty homes list, stopping client"), 1u);
  EXPECT_FALSE(manager_->Connected(kHome));
  ASSERT_OK(peer_->WaitForOpenConnections(0));
  ASSERT_OK_AND_ASSIGN(int reached, peer_->PushReading(kHome, {{"power", 900}}));
  EXPECT_EQ(reached, 0);
  std::vector<std::string> types;
  for (const auto& p : Drain()) types.push_back(p.type());
  EXPECT_EQ(types, std::vector<std::string>{"evt.thing.exclusion_report"});

  // Back again, it is a new thing: the same power is reported at once.
  ASSERT_NO_FATAL_FAILURE(AddHome());
  ASSERT_NO_FATAL_FAILURE(WaitSubscribed(2));
  Drain();
  EXPECT_EQ(Watts(Push({{"power", 500}})), std::vector<double>{500});
}

}  // namespace
}  // namespace enmira
