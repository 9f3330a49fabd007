// The measurement handler of a real meter thing, on a manual clock: which
// reports a reading makes the thing publish on a real broker.
#include "internal/stream/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "framework/adapter/cache/reporting_cache.h"
#include "framework/adapter/fake_things.h"
#include "framework/adapter/service.h"
#include "framework/adapter/service/numericmeter/numericmeter.h"
#include "internal/enmira/controller.h"
#include "internal/enmira/meter_fixture.h"
#include "internal/stream/cache.h"
#include "support/log_capture.h"

namespace enmira {
namespace {

using namespace std::chrono_literals;
using metertest::MeterThingTest;
using metertest::Reading;
using nlohmann::json;

// Feeds live readings through the Handler that AddHome registers for a meter thing, and compares
// the reports published on the broker with what each step expects. Time moves only on the
// fixture's manual clock, so each threshold is hit exactly and often one nanosecond past it.
// Reports drains what was published since its last call, so each step sees only its own output,
// and every topic is checked. kInactiveError is the failure the controller gives while a home is
// set not live.
constexpr const char* kInactiveError =
    "websocket connection is inactive, cannot determine actual state";

// One report on the bus: its type and value.
struct Report {
  std::string type;
  json val;
  // Defaulted equality lets vectors of reports be compared in EXPECT_EQ.
  friend bool operator==(const Report&, const Report&) = default;
  // Makes gtest print a failing report as its type and JSON value.
  friend void PrintTo(const Report& r, std::ostream* os) { *os << r.type << " " << r.val.dump(); }
};

// A plain meter report: the power in watts, negative when feeding in.
Report Meter(double watts) { return {"evt.meter.report", watts}; }
// An extended report: an object holding only the quantities due, under keys such as u1, i1,
// p_export, e_import and e_export.
Report Extended(json values) { return {"evt.meter_ext.report", std::move(values)}; }

class HandlerTest : public MeterThingTest {
 protected:
  // Adds a meter thing for `home` and keeps the handler it registered.
  void Use(const std::string& home) {
    home_ = home;
    // AddHome adds the thing and returns the handler it registered; callers wrap Use in
    // ASSERT_NO_FATAL_FAILURE so a null handler stops them.
    handler_ = AddHome(home);
    ASSERT_NE(handler_, nullptr);
  }

  kovobus::Result<> Handle(const json& live) {
    // Stamps the reading with the manual clock's time, so the steps' delays drive every threshold.
    return handler_->HandleMeasurement(Reading(home_, live, clock_.Now()));
  }

  // The meter reports published since the last call.
  std::vector<Report> Reports() {
    std::vector<Report> out;
    for (const auto& p : Drain()) {
      // Every report must be on the topic of home_'s meter_elec service.
      EXPECT_EQ(p.topic, "pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:" + home_);
      out.push_back({p.type(), p.val()});
    }
    return out;
  }

  testing_support::LogCapture logs_;
  std::string home_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(HandlerTest, ReportsWhatMovedEnoughOrWasLastReportedLongAgo) {
  struct Step {
    std::chrono::nanoseconds after;  // since the step before
    json live;
    std::vector<Report> published;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Each step holds its delay since the step before, the reading, and the reports it must publish.
  // In the voltage case, 235 against the reported 230 is held and 236 is reported, so a voltage
  // must move by more than 5 V. In the current case, 1.25 against 1.0 stays within 0.3 A and waits
  // until it is due.
  const std::vector<Case> cases = {
      {"a first reading reports the power and the voltages it carries",
       {{0s,
         {{"power", 500}, {"voltagePhase1", 230.1}, {"voltagePhase2", 231.2}},
         {Meter(500), Extended({{"u1", 230.1}, {"u2", 231.2}})}}}},
      {"a first reading of every quantity",
       {{0s,
         {{"power", 1234},
          {"powerProduction", 0},
          {"lastMeterConsumption", 12345.678},
          {"lastMeterProduction", 42.1},
          {"voltagePhase1", 230.1},
          {"voltagePhase2", 231.2},
          {"voltagePhase3", 229.8},
          {"currentL1", 1.2},
          {"currentL2", 2.3},
          {"currentL3", 0.4},
          {"signalStrength", -72}},
         {Meter(1234), Extended({{"p_export", 0},
                                 {"e_import", 12345.678},
                                 {"e_export", 42.1},
                                 {"u1", 230.1},
                                 {"u2", 231.2},
                                 {"u3", 229.8},
                                 {"i1", 1.2},
                                 {"i2", 2.3},
                                 {"i3", 0.4}})}},
        // The energy registers move by more than 0.1 kWh or after 10 minutes.
        {5min, {{"lastMeterConsumption", 12345.75}, {"lastMeterProduction", 42.1}}, {}},
        {1min, {{"lastMeterConsumption", 12345.8}}, {Extended({{"e_import", 12345.8}})}},
        {10min, {{"lastMeterProduction", 42.1}}, {Extended({{"e_export", 42.1}})}}}},
      {"feeding in is reported as negative power",
       {{0s,
         {{"power", 0}, {"powerProduction", 1200}},
         {Meter(-1200), Extended({{"p_export", 1200}})}}}},
      {"power that moved by more than 75 W since its report",
       {{0s, {{"power", 500}}, {Meter(500)}},
        {4s, {{"power", 560}}, {}},
        {3s, {{"power", 575}}, {}},
        {3s, {{"power", 600}}, {Meter(600)}}}},
      {"power within 75 W is reported again once more than 15 s passed",
       {{0s, {{"power", 500}}, {Meter(500)}},
        {15s, {{"power", 501}}, {}},
        {1ns, {{"power", 502}}, {Meter(502)}},
        {10s, {{"power", 560}}, {}}}},
      {"a reading without power never makes a meter report",
       {{0s, {{"power", 500}}, {Meter(500)}},
        {30s, {{"voltagePhase1", 230}}, {Extended({{"u1", 230}})}},
        {1h, {{"voltagePhase1", 230}}, {Extended({{"u1", 230}})}},
        {1min, {{"powerProduction", 1200}}, {Extended({{"p_export", 1200}})}}}},
      {"a voltage due on one phase reports every phase the reading carries",
       {{0s,
         {{"voltagePhase1", 230}, {"voltagePhase2", 230}, {"voltagePhase3", 230}},
         {Extended({{"u1", 230}, {"u2", 230}, {"u3", 230}})}},
        {10s, {{"voltagePhase1", 230}, {"voltagePhase2", 235}, {"voltagePhase3", 230}}, {}},
        {10s,
         {{"voltagePhase1", 230}, {"voltagePhase2", 236}, {"voltagePhase3", 230}},
         {Extended({{"u1", 230}, {"u2", 236}, {"u3", 230}})}},
        {10s,
         {{"voltagePhase1", 230}, {"voltagePhase2", 242}},
         {Extended({{"u1", 230}, {"u2", 242}})}},
        // L3 was last reported with the third reading, 5 min before this one.
        {4min + 50s, {{"voltagePhase3", 230}}, {}},
        {1ns, {{"voltagePhase3", 230}}, {Extended({{"u3", 230}})}}}},
      {"currents move by more than 0.3 A or are due after 20 s",
       {{0s, {{"currentL1", 1.0}, {"currentL3", 2.0}}, {Extended({{"i1", 1.0}, {"i3", 2.0}})}},
        {10s, {{"currentL1", 1.25}, {"currentL3", 2.0}}, {}},
        {10s, {{"currentL1", 1.25}, {"currentL3", 2.0}}, {}},
        {1ns, {{"currentL1", 1.25}, {"currentL3", 2.0}}, {Extended({{"i1", 1.25}, {"i3", 2.0}})}},
        {1s, {{"currentL2", 0.5}, {"currentL3", 2.5}}, {Extended({{"i2", 0.5}, {"i3", 2.5}})}}}},
      // The meter service sends an unchanged reading only when it last sent
      // it more than 28 s ago; what it held back still counts as reported.
      {"unchanged readings the handler asks for are held back by the meter service",
       {{0s, {{"power", 500}, {"currentL1", 1.0}}, {Meter(500), Extended({{"i1", 1.0}})}},
        {20s + 1ns, {{"power", 500}, {"currentL1", 1.0}}, {}},
        {10s, {{"power", 500}, {"currentL1", 1.0}}, {}},
        {10s + 1ns, {{"power", 500}, {"currentL1", 1.0}}, {Meter(500), Extended({{"i1", 1.0}})}}}},
  };
  // Numbers the homes home-1, home-2 and so on, in case order.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a thing of its own.
    ASSERT_NO_FATAL_FAILURE(Use("home-" + std::to_string(++n)));
    int i = 0;
    // In the held-back case the handler asks at 20 s plus 1 ns, but the service sent last at 0 and
    // waits until past 28 s. The held-back report counts as reported, so nothing is asked at 30 s
    // plus 1 ns. At 40 s plus 2 ns it is due again and past 28 s.
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++i));
      // Delays add up: in the power case, 560 at 4 s and 575 at 7 s stay within 75 W of the
      // reported 500, while 600 at 10 s is 100 W away and is reported.
      clock_.Advance(step.after);
      // Thresholds are strict: 15 s after 500, the reading 501 is held, and 1 ns later 502 is
      // reported; the same holds for currents at exactly 20 s and voltages at exactly 5 min.
      ASSERT_OK(Handle(step.live));
      // Energy: after 5 min, 12345.75 is 0.072 kWh above 12345.678 and is held; 12345.8 is 0.122
      // kWh above and is reported; the unchanged 42.1 is due 16 min after its report.
      EXPECT_EQ(Reports(), step.published);
    }
  }
}

TEST_F(HandlerTest, SignalStrengthIsOnlyLoggedWhenItChanges) {
  ASSERT_NO_FATAL_FAILURE(Use("home-1"));
  struct Step {
    int dbm;
    std::vector<std::string> logged;
  };
  // -79 and above are logged at debug, -80 and below at warning, and a value equal to the last one
  // is not logged.
  const Step steps[] = {
      {-70, {"debug Signal strength: -70"}}, {-85, {"warning Signal strength: -85"}}, {-85, {}},
      {-79, {"debug Signal strength: -79"}}, {-80, {"warning Signal strength: -80"}}, {-80, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.dbm);
    logs_.Clear();
    ASSERT_OK(Handle({{"signalStrength", step.dbm}}));
    std::vector<std::string> logged;
    for (const auto& line : logs_.Lines()) {
      // Only signal strength lines are compared; the handler's other log lines are ignored.
      if (line.find("Signal strength") != std::string::npos) logged.push_back(line);
    }
    EXPECT_EQ(logged, step.logged);
    // Signal strength never becomes a report.
    EXPECT_EQ(Reports(), std::vector<Report>{});
  }
  // The imported energy is logged when it is reported.
  ASSERT_OK(Handle({{"lastMeterConsumption", 12345.678}}));
  // 12345.678 is logged rounded to one decimal.
  EXPECT_EQ(logs_.Count("debug 12345.7kWh"), 1u);
}

// While the feed is down the thing's controller refuses every reading: the
// handler reports the failure and decides the next reading against what was
// last reported.
TEST_F(HandlerTest, AFailedReportIsNotCountedAsReported) {
  ASSERT_NO_FATAL_FAILURE(Use("home-1"));
  ASSERT_OK(Handle({{"power", 500}, {"voltagePhase1", 230}}));
  EXPECT_EQ(Reports(), (std::vector<Report>{Meter(500), Extended({{"u1", 230}})}));

  // From here on the controller refuses, so both reports fail.
  manager_->SetLive("home-1", false);
  clock_.Advance(5s);
  auto both = Handle({{"power", 600}, {"voltagePhase1", 236}});
  ASSERT_FALSE(both.has_value());
  // With both failing, the extended report's error is returned under its own prefix, and Is still
  // finds the inactive error inside it.
  EXPECT_EQ(both.error().Text(),
            std::string("failed to send extended report: meter_elec: failed to retrieve extended "
                        "meter report: ") +
                kInactiveError);
  EXPECT_TRUE(both.error().Is(kInactiveError));
  // The power report's failure only goes to the log then.
  EXPECT_EQ(logs_.Count(std::string("error Send power consumption report: meter_elec: failed to "
                                    "retrieve meter report: ") +
                        kInactiveError),
            1u);

  // 600 is still 100 W from the last reported 500, because the failed report did not count; it is
  // asked for again and fails again.
  clock_.Advance(1s);
  auto power = Handle({{"power", 600}});
  ASSERT_FALSE(power.has_value());
  EXPECT_EQ(power.error().Text(),
            std::string("meter_elec: failed to retrieve meter report: ") + kInactiveError);
  // Nothing reached the bus while the controller refused.
  EXPECT_EQ(Reports(), std::vector<Report>{});

  manager_->SetLive("home-1", true);
  clock_.Advance(1s);
  // Live again: 600 and 236 are still compared with 500 and 230, so both are reported.
  ASSERT_OK(Handle({{"power", 600}, {"voltagePhase1", 236}}));
  EXPECT_EQ(Reports(), (std::vector<Report>{Meter(600), Extended({{"u1", 236}})}));
}

// The handler reports through the thing's first service named "meter_elec"
// that is a meter service; without one it fails every reading.
TEST_F(HandlerTest, ReportsThroughTheFirstMeterElecServiceThatIsAMeter) {
  namespace numericmeter = plinth::adapter::numericmeter;
  using plinth::adapter::testing::FakeConnector;
  // A service of the thing: its name, its address's last segment (the thing
  // orders its services by address) and whether it is a meter service.
  struct Service {
    std::string name;
    std::string address;
    bool meter;
  };
  struct Case {
    std::string name;
    std::vector<Service> services;
    bool found;
  };
  // Only a service that is both named meter_elec and a meter counts; the fourth case finds one
  // second in address order, after a non-meter.
  const Case cases[] = {
      {"no services", {}, false},
      {"a service named meter_elec that is no meter", {{"meter_elec", "home-1", false}}, false},
      {"a meter service under another name", {{"meter_gas", "home-1", true}}, false},
      {"a service named meter_elec that is no meter, then a meter",
       {{"meter_elec", "a", false}, {"meter_elec", "home-1", true}},
       true},
  };
  home_ = "home-1";
  // Registered and set live on the manager, so the controller built for each meter service accepts
  // readings.
  manager_->Register(home_, nullptr);
  manager_->SetLive(home_, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    // A new cache for each case, shared by the controllers and the handler, so the
    // empty-measurement check sees only this case.
    auto cache = NewCache();
    std::vector<plinth::adapter::ServicePtr> services;
    std::vector<std::string> addresses;
    for (const Service& s : c.services) {
      // Addresses are kept in creation order, to compare with the thing's own order below.
      const std::string& address =
          addresses.emplace_back("/rt:dev/rn:enmira/ad:1/sv:" + s.name + "/ad:" + s.address);
      if (s.meter) {
        auto spec = numericmeter::Specification(s.name, "enmira", "1", s.address, {},
                                                numericmeter::Units{"W"},
                                                {numericmeter::WithExtendedValues({"u1"})});
        // The specification must give the address the test built.
        ASSERT_EQ(spec->Address, address);
        // The service reports through a controller on the shared cache, and its reporting cache
        // resends an unchanged value only after 28 s.
        services.push_back(numericmeter::NewService(
            publisher_,
            {spec, std::make_shared<controller>(manager_, cache, home_, clock_),
             plinth::adapter::cache::ReportAtLeastEvery(28s, clock_)},
            clock_));
      } else {
        auto spec = std::make_shared<kovobus::Service>();
        spec->Name = s.name;
        spec->Address = address;
        services.push_back(plinth::adapter::NewService(publisher_, spec));
      }
    }
    ASSERT_OK_AND_ASSIGN(auto view, state_->add({"home-1", "home-1", nullptr, nullptr, 0}));
    auto thing = plinth::adapter::NewThing(
        publisher_, view,
        {std::make_shared<FakeConnector>(),
         std::make_shared<plinth::adapter::ThingInclusionReport>(), nullptr},
        services, clock_);
    std::vector<std::string> held;
    for (const auto& service : thing->Services("")) held.push_back(service->Topic());
    // The thing lists services by address; here "a" sorts before "home-1", which is also the order
    // they were given.
    ASSERT_EQ(held, addresses);
    // The handler picks its meter service when it is built and warns once if none qualifies.
    auto handler = NewMeasurementHandler(*thing, cache, clock_);
    EXPECT_EQ(logs_.Count("warning handler: there are no meterelec services"), c.found ? 0u : 1u);
    // Two identical readings at the same time: without a service both fail alike, and with one the
    // second is not due and publishes nothing.
    for (int i = 0; i < 2; ++i) {
      auto handled = handler->HandleMeasurement(
          Reading("home-1", {{"power", 500}, {"voltagePhase1", 230}}, clock_.Now()));
      if (c.found) {
        ASSERT_OK(handled);
      } else {
        ASSERT_FALSE(handled.has_value());
        EXPECT_EQ(handled.error().Text(), "no meter elec");
      }
    }
    if (c.found) {
      EXPECT_EQ(Reports(), (std::vector<Report>{Meter(500), Extended({{"u1", 230}})}));
    } else {
      EXPECT_EQ(Reports(), std::vector<Report>{});
      // Without a service nothing is stored in the cache either; the lock is held while the cache
      // is read.
      CacheLock lock(*cache);
      EXPECT_EQ(cache->Measurement(), HomeMeasurement{});
    }
  }
}

// The handler does not keep its thing's meter service alive: once the thing
// is gone, a reading still on its way finds no service.
TEST_F(HandlerTest, AReadingAfterTheThingIsGoneFindsNoMeterService) {
  ASSERT_NO_FATAL_FAILURE(Use("home-1"));
  // A weak_ptr, so the test does not itself keep the service alive.
  std::weak_ptr<plinth::adapter::Service> meter;
  {
    auto thing = adapter_->ThingByAddress("home-1");
    ASSERT_NE(thing, nullptr);
    auto services = thing->Services("meter_elec");
    ASSERT_EQ(services.size(), 1u);
    meter = services[0];
  }
  ASSERT_OK(Handle({{"power", 500}}));
  EXPECT_EQ(Reports(), std::vector<Report>{Meter(500)});

  ASSERT_OK(adapter_->DestroyThingByID("home-1"));
  EXPECT_EQ(DrainOfType("evt.thing.exclusion_report").size(), 1u);
  // Expired: nothing, the handler included, kept the service alive once the thing was destroyed.
  EXPECT_TRUE(meter.expired());
  clock_.Advance(1min);
  // 600 is 100 W from the reported 500 and would be reported if a service were found.
  auto handled = Handle({{"power", 600}});
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().Text(), "no meter elec");
  EXPECT_EQ(Reports(), std::vector<Report>{});
}

}  // namespace
}  // namespace enmira
