// Meter things: the controller's answers from the cached measurement, the
// connector's view of the feed, and what the factory builds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/enmira/connector.h"
#include "internal/enmira/controller.h"
#include "internal/enmira/meter_fixture.h"
#include "internal/enmira/thing.h"
#include "internal/stream/cache.h"
#include "support/log_capture.h"

namespace enmira {
namespace {

using namespace std::chrono_literals;
using metertest::FakeManager;
using metertest::kStart;
using metertest::MeterThingTest;
using nlohmann::json;
using plinth::adapter::ConnectivityDetails;
namespace numericmeter = plinth::adapter::numericmeter;

using metertest::kHome;
// The error every controller call returns while the home's feed is not live, whatever the cache
// holds.
constexpr const char* kInactive = "websocket connection is inactive, cannot determine actual state";

// Runs in Central European time, so that the local times in error texts
// read the same everywhere and differ from UTC.
class ControllerTest : public ::testing::Test {
 protected:
  // Saves TZ, sets a POSIX rule for Central European time with summer time, and calls tzset so
  // local-time formatting picks it up. The home is registered with a null handler and set live, so
  // every test starts with the feed up.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    manager_->Register(kHome, nullptr);
    manager_->SetLive(kHome, true);
  }
  // Puts the old zone back, or unsets TZ if there was none, then calls tzset so later tests see
  // the original zone.
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Puts `val` into the cache as received `age` ago.
  void Store(Measurement HomeMeasurement::*quantity, double val, std::chrono::nanoseconds age) {
    HomeMeasurement m;
    m.*quantity = Measurement{clock_.Now() - age, kovobus::kZeroTime, val, std::nullopt};
    cache_->SetMeasurement(m);
  }

  std::optional<std::string> old_tz_;
  testing_support::LogCapture logs_;
  kovobus::ManualClock clock_{kStart};
  // Declared before controller_ and connector_ because members are built in declaration order and
  // both take these pointers.
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::shared_ptr<Cache> cache_ = NewCache();
  controller controller_{manager_, cache_, kHome, clock_};
  connector connector_{manager_, kHome, cache_, clock_};
};

// The report is consumption minus production, and only values at most 2 minutes old count. With
// consumption 3 minutes stale and production 700 fresh, the result is -700. The unit must be
// exactly "W". kStart is 10:30:45 UTC, which is 12:30:45 CEST, so a value 2 min + 1 ns old is
// shown as 12:28:44. An empty cache reports the zero time.
TEST_F(ControllerTest, MeterReportIsTheFreshNetPowerInWatts) {
  struct Case {
    std::string name;
    std::string unit;
    std::optional<std::chrono::nanoseconds> consumption_age;
    double consumption;
    std::optional<std::chrono::nanoseconds> production_age;
    double production;
    std::optional<double> want;  // empty: fails with `error`
    std::string error;
  };
  // The clock reads 2024-05-01 12:30:45 local time.
  const std::vector<Case> cases = {
      {"drawing", "W", 10s, 500, std::nullopt, 0, 500, ""},
      {"feeding in", "W", 10s, 0, 10s, 1200, -1200, ""},
      {"lower-case unit", "w", 10s, 500, std::nullopt, 0, std::nullopt, "unsupported unit: w"},
      {"another unit", "kWh", 10s, 500, std::nullopt, 0, std::nullopt, "unsupported unit: kWh"},
      {"exactly 2 minutes old", "W", 2min, 500, std::nullopt, 0, 500, ""},
      {"2 minutes and 1 ns old", "W", 2min + 1ns, 500, std::nullopt, 0, std::nullopt,
       "deprecated power meas from 2024-05-01 12:28:44"},
      {"3 minutes old, no production", "W", 3min, 500, std::nullopt, 0, std::nullopt,
       "deprecated power meas from 2024-05-01 12:27:45"},
      {"stale consumption, fresh production", "W", 3min, 800, 1min, 700, -700, ""},
      {"nothing received", "W", std::nullopt, 0, std::nullopt, 0, std::nullopt,
       "deprecated power meas from 0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache and a fresh controller for each case, because controller_ still holds the
    // cache it was built with and values must not carry over between cases.
    cache_ = NewCache();
    controller reporter(manager_, cache_, kHome, clock_);
    if (c.consumption_age)
      Store(&HomeMeasurement::PowerConsumption, c.consumption, *c.consumption_age);
    if (c.production_age) Store(&HomeMeasurement::PowerProduction, c.production, *c.production_age);
    auto got = reporter.MeterReport(c.unit);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Freshness limits per value: power and currents 2 minutes, energies 45 minutes, voltages 1 hour.
// A value exactly at its limit still counts.
TEST_F(ControllerTest, ExtendedReportHasTheValuesFreshEnough) {
  struct Entry {
    std::string name;
    Measurement HomeMeasurement::*quantity;
    std::chrono::nanoseconds limit;
    double val;
  };
  const Entry entries[] = {
      {"p_export", &HomeMeasurement::PowerProduction, 2min, 1200},
      {"e_import", &HomeMeasurement::EnergyConsumption, 45min, 12345.6},
      {"e_export", &HomeMeasurement::EnergyProduction, 45min, 42.1},
      {"u1", &HomeMeasurement::VoltageL1, 1h, 230.1},
      {"u2", &HomeMeasurement::VoltageL2, 1h, 231.2},
      {"u3", &HomeMeasurement::VoltageL3, 1h, 229.8},
      {"i1", &HomeMeasurement::CurrentL1, 2min, 1.2},
      {"i2", &HomeMeasurement::CurrentL2, 2min, 2.3},
      {"i3", &HomeMeasurement::CurrentL3, 2min, 0.4},
  };
  // Every value exactly as old as its limit still counts.
  numericmeter::ValuesReport all;
  for (const Entry& e : entries) {
    Store(e.quantity, e.val, e.limit);
    all[e.name] = e.val;
  }
  ASSERT_OK_AND_ASSIGN(auto report, controller_.MeterExtendedReport(ExtendedValues()));
  EXPECT_EQ(report, all);

  // One nanosecond later none does.
  clock_.Advance(1ns);
  auto none = controller_.MeterExtendedReport(ExtendedValues());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no measurement for meter extended report");

  // Each on its own: just fresh enough, then a nanosecond too old.
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    Store(e.quantity, e.val, e.limit);
    ASSERT_OK_AND_ASSIGN(auto one, controller_.MeterExtendedReport(ExtendedValues()));
    EXPECT_EQ(one, (numericmeter::ValuesReport{{e.name, e.val}}));
    // Re-storing the value 1 ns past its limit makes it stale, so the next entry's report holds
    // only that entry.
    Store(e.quantity, e.val, e.limit + 1ns);
  }

  // A voltage 30 minutes old counts, a current 5 minutes old does not.
  Store(&HomeMeasurement::VoltageL1, 230.1, 30min);
  Store(&HomeMeasurement::CurrentL1, 1.2, 5min);
  ASSERT_OK_AND_ASSIGN(auto u1, controller_.MeterExtendedReport({"u1", "i1"}));
  EXPECT_EQ(u1, (numericmeter::ValuesReport{{"u1", 230.1}}));
}

// Names are matched case-sensitively. Each unsupported name is logged once, in request order, and
// skipped. When no requested name is supported, the result is the same error as when nothing is
// fresh.
TEST_F(ControllerTest, UnknownExtendedValuesAreLoggedAndSkipped) {
  Store(&HomeMeasurement::VoltageL1, 230.1, 1s);
  ASSERT_OK_AND_ASSIGN(auto known, controller_.MeterExtendedReport({"p_import", "u1"}));
  EXPECT_EQ(known, (numericmeter::ValuesReport{{"u1", 230.1}}));
  EXPECT_EQ(logs_.Lines(), std::vector<std::string>{"error unsupported extended value: p_import"});

  logs_.Clear();
  auto unknown = controller_.MeterExtendedReport({"U1", "power"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "no measurement for meter extended report");
  EXPECT_EQ(logs_.Lines(), (std::vector<std::string>{"error unsupported extended value: U1",
                                                     "error unsupported extended value: power"}));
}

// While the feed is live, the status stays UP and only the quality varies with the dBm value. The
// cases pin these points: -49 is very_strong, -50 to -59 strong, -60 and -69 good, -70 ok, -80
// poor, -90 and -99 very_poor, -100 and NaN no_signal. Nothing received, or a value older than an
// hour, gives undefined.
TEST_F(ControllerTest, ConnectivityFollowsTheFeedAndTheSignalStrength) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::optional<double> dbm;  // empty: no signal strength received
    std::chrono::nanoseconds age;
    std::string quality;
  };
  const std::vector<Case> cases = {
      {"never received", std::nullopt, 0s, "undefined"},
      {"-49", -49, 0s, "very_strong"},
      {"-50", -50, 0s, "strong"},
      {"-59", -59, 0s, "strong"},
      {"-60", -60, 0s, "good"},
      {"-69", -69, 0s, "good"},
      {"-70", -70, 0s, "ok"},
      {"-80", -80, 0s, "poor"},
      {"-90", -90, 0s, "very_poor"},
      {"-99", -99, 0s, "very_poor"},
      {"-100", -100, 0s, "no_signal"},
      {"not a number", nan, 0s, "no_signal"},
      {"exactly an hour old", -50, 1h, "strong"},
      {"older than an hour", -50, 1h + 1ns, "undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own cache, and a connector built on it, so earlier signal values do not
    // leak in.
    cache_ = NewCache();
    connector link(manager_, kHome, cache_, clock_);
    if (c.dbm) Store(&HomeMeasurement::SignalStrength, *c.dbm, c.age);
    auto details = link.Connectivity();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(*details, (ConnectivityDetails{"UP", std::nullopt, c.quality, "indirect"}));
    auto ping = link.Ping();
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->Status, "SUCCESS");
    EXPECT_TRUE(ping->Nodes.empty());
  }
}

// Whatever is cached, nothing is answered while the home's feed is not live.
TEST_F(ControllerTest, NothingIsAnsweredWhileTheFeedIsDown) {
  Store(&HomeMeasurement::PowerConsumption, 500, 1s);
  Store(&HomeMeasurement::VoltageL1, 230.1, 1s);
  Store(&HomeMeasurement::SignalStrength, -40, 1s);
  struct Case {
    std::string name;
    std::function<void()> take_down;
  };
  const Case cases[] = {
      {"the feed is down", [&] { manager_->SetLive(kHome, false); }},
      {"the home is not registered",
       [&] {
         manager_->SetLive(kHome, true);
         manager_->Unregister(kHome);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.take_down();
    logs_.Clear();
    // "w" and "bogus" also get the inactive error with no log line, so liveness is checked before
    // the unit or the value names.
    for (const char* unit : {"W", "w"}) {
      auto report = controller_.MeterReport(unit);
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().Text(), kInactive);
    }
    for (const numericmeter::Values& values :
         {numericmeter::Values{"u1"}, numericmeter::Values{"bogus"}}) {
      auto report = controller_.MeterExtendedReport(values);
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().Text(), kInactive);
    }
    EXPECT_EQ(logs_.Lines(), std::vector<std::string>{});
    EXPECT_EQ(*connector_.Connectivity(),
              (ConnectivityDetails{"DOWN", std::nullopt, "no_signal", "indirect"}));
    EXPECT_EQ(connector_.Ping()->Status, "FAILED");
  }
}

using ThingFactoryTest = MeterThingTest;

// What a new meter thing tells the hub, with the device ID taken from the
// info and the address from the stored entry.
TEST_F(ThingFactoryTest, InclusionReportAndMeterSpecification) {
  // The thing ID, the info's device_id and the address differ here, so the test shows which one
  // each output uses.
  ASSERT_OK(adapter_->CreateThing(
      plinth::adapter::ThingSeed{"home-1", json(Info{"dev-1", "Flat"}), "addr-1"}));
  auto published = DrainOfType("evt.thing.inclusion_report");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, plinth::adapter::testing::kAdapterEventTopic);
  EXPECT_EQ(published[0].val(), json::parse(R"({
    "address": "addr-1",
    "services": [{
      "name": "meter_elec",
      "alias": "",
      "address": "/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:addr-1",
      "enabled": true,
      "groups": ["ch_0"],
      "props": {
        "sup_units": ["W"],
        "is_virtual": false,
        "sup_extended_vals": ["p_export", "e_import", "e_export", "u1", "u2", "u3",
                              "i1", "i2", "i3"]
      },
      "tags": null,
      "prop_set_ref": "",
      "interfaces": [
        {"intf_t": "in", "msg_t": "cmd.meter.get_report", "val_t": "string", "ver": "1"},
        {"intf_t": "out", "msg_t": "evt.meter.report", "val_t": "float", "ver": "1"},
        {"intf_t": "out", "msg_t": "evt.error.report", "val_t": "string", "ver": "1"},
        {"intf_t": "in", "msg_t": "cmd.meter_ext.get_report", "val_t": "str_array", "ver": "1"},
        {"intf_t": "out", "msg_t": "evt.meter_ext.report", "val_t": "float_map", "ver": "1"}
      ]
    }],
    "groups": ["ch_0"],
    "product_name": "Enmira Pulse",
    "product_hash": "Enmira - Enmira - Enmira Pulse",
    "product_id": "Enmira Pulse",
    "manufacturer_id": "Enmira",
    "device_id": "dev-1",
    "hw_ver": "",
    "sw_ver": "",
    "comm_tech": "cloud",
    "power_source": "ac",
    "wakeup_interval": "",
    "security": "",
    "tech_specific_props": null,
    "prop_set": null
  })"));

  // The thing follows the feed of its device ID.
  EXPECT_EQ(manager_->Registered(), std::vector<std::string>{"dev-1"});
  auto thing = adapter_->ThingByAddress("addr-1");
  ASSERT_NE(thing, nullptr);
  // Until the test sets "dev-1" live, the thing reports DOWN.
  auto down = thing->ConnectivityReport();
  EXPECT_EQ(down->Details.ConnStatus, "DOWN");
  manager_->SetLive("dev-1", true);
  auto up = thing->ConnectivityReport();
  // Round-trips through dump and parse so the comparison is JSON equality; conn_quality is
  // undefined because no signal strength was cached.
  EXPECT_EQ(json::parse(ToJson(*up).dump()), json::parse(R"({
    "address": "addr-1", "hash": "Enmira - Enmira - Enmira Pulse", "alias": "Enmira Pulse",
    "power_source": "ac", "wakeup_interval": "", "comm_tech": "cloud", "status": "UP",
    "operationability": [], "conn_quality": "undefined", "conn_type": "indirect"})"));

  // Destroyed by its thing ID, the thing unregisters its device ID.
  ASSERT_OK(adapter_->DestroyThingByID("home-1"));
  EXPECT_EQ(manager_->Unregistered(), std::vector<std::string>{"dev-1"});
}

// Each bad info is stored as a state entry and passed straight to the factory; the nlohmann type
// error text comes back as the error, and nothing gets registered.
TEST_F(ThingFactoryTest, CreateFailsOnUndecodableInfo) {
  struct Case {
    json info;
    std::string error;
  };
  const Case cases[] = {
      {{{"device_id", 42}}, "[json.exception.type_error.302] type must be string, but is number"},
      {{{"device_id", "dev-1"}, {"product_label", {"Flat"}}},
       "[json.exception.type_error.302] type must be string, but is array"},
      {"dev-1", "[json.exception.type_error.302] thing info must be an object, not string"},
      {json::array({"dev-1", "Flat"}),
       "[json.exception.type_error.302] thing info must be an object, not array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.dump());
    ASSERT_OK_AND_ASSIGN(auto view, state_->add({"home-1", "home-1", c.info, nullptr, 0}));
    auto created = factory_->Create(*adapter_, publisher_, view);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().Text(), c.error);
  }
  EXPECT_EQ(manager_->Registered(), std::vector<std::string>{});

  // Keys it does not know are no reason to fail; the device ID is used.
  ASSERT_OK_AND_ASSIGN(
      auto view,
      state_->add(
          {"home-1", "home-1", {{"device_id", "dev-1"}, {"home_type", "APARTMENT"}}, nullptr, 0}));
  // Registered holds exactly one "dev-1" after Create and Connect together; Disconnect unregisters
  // it.
  ASSERT_OK_AND_ASSIGN(auto thing, factory_->Create(*adapter_, publisher_, view));
  EXPECT_EQ(thing->InclusionReport()->DeviceId, "dev-1");
  thing->Connect();
  EXPECT_EQ(manager_->Registered(), std::vector<std::string>{"dev-1"});
  thing->Disconnect();
  EXPECT_EQ(manager_->Unregistered(), std::vector<std::string>{"dev-1"});
}

}  // namespace
}  // namespace enmira
