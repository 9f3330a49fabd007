/*
 * Tests the numeric meter service end to end on a manual clock. They cover the reports it
 * publishes, the cache that holds back unchanged readings, its failures, the interfaces it writes
 * into its specification record, the command routes and how concurrent callers are kept from
 * overlapping. ImportReporter and FullReporter supply fixed readings and record what they were
 * asked. FlakyPublisher sits between each meter and the fixture's publisher, so a test can fail
 * one send, and Drain then returns what reached the bus. For the route tests, FakeRegistry holds
 * the meters, RouteService builds routes over it, and Offer plays each message through those
 * routes the way a dispatcher would.
 */
#include "framework/adapter/service/numericmeter/numericmeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "framework/adapter/adapter_fixture.h"
#include "support/received_command.h"

namespace kovobus {
// A report's outcome in failure messages (found by argument-dependent lookup).
inline void PrintTo(const Result<bool>& r, std::ostream* os) {
  *os << (!r ? "error: " + r.error().Text() : *r ? "sent" : "not sent");
}
}  // namespace kovobus

namespace plinth::adapter::numericmeter {
namespace {

using namespace std::chrono_literals;
using adapter::testing::BusFixture;
using adapter::testing::Published;
using kovobus::Result;
using nlohmann::json;

// Reports of the meter at thing address "home-1" appear here. The command topic below differs only
// in its message type segment.
constexpr const char* kTopic = "pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-1";
constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-1";

// The cast to unsigned char is needed because std::tolower is undefined for negative char values
// other than EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Answers with fixed readings, remembers what it was asked, and fails with
// "boom" while `fail` is set.
class ImportReporter : public Reporter {
 public:
  // The unit is recorded before the failure check, so failing calls show up in `asked` too. at()
  // throws std::out_of_range for a unit without a reading, so only units the meter accepted may
  // reach this.
  Result<double> MeterReport(const Unit& unit) override {
    asked.push_back(unit);
    if (fail) return kovobus::Failf("boom");
    return readings.at(Lower(unit));
  }
  // Keys are lower case, so a unit in any spelling finds its reading through Lower.
  std::map<std::string, double> readings{{"w", 1500}, {"kwh", 12.5}};  // by lower-case unit
  std::vector<std::string> asked;
  bool fail = false;
};

// Implements every optional reporter interface. Whether the meter offers export or extended
// reports also depends on what its specification declares. Reset depends on the reporter alone.
class FullReporter : public ImportReporter,
                     public ExportReporter,
                     public ExtendedReporter,
                     public ResettableReporter {
 public:
  // Export calls are not recorded in `asked`, so that list tracks import requests only.
  Result<double> MeterExportReport(const Unit& unit) override {
    if (fail) return kovobus::Failf("boom");
    return exportReadings.at(Lower(unit));
  }
  // The map holds exactly the requested names. askedValues shows the names as the meter passed
  // them on, after normalizing them to their declared form.
  Result<ValuesReport> MeterExtendedReport(const Values& values) override {
    askedValues.push_back(values);
    if (fail) return kovobus::Failf("boom");
    ValuesReport report;
    for (const auto& v : values) report[v] = extended.at(v);
    return report;
  }
  // Counts every attempt, including ones that fail.
  Result<> MeterReset() override {
    ++resets;
    if (fail) return kovobus::Failf("boom");
    return {};
  }
  std::map<std::string, double> exportReadings{{"w", 300}};
  std::map<std::string, double> extended{{"u1", 230.1}, {"u2", 229.8}, {"i1", 5.5}};
  std::vector<Values> askedValues;
  int resets = 0;
};

// Declares export units through the property "sup_export_units"; without it the meter offers no
// export report.
SpecificationOptionPtr WithExportUnits(std::vector<std::string> units) {
  return std::make_shared<SpecificationOptionFn>(
      [units](kovobus::Service& s) { s.Props["sup_export_units"] = units; });
}

// The specification of the thing "home-1": import in W and kWh, export in W,
// three extended values.
std::shared_ptr<kovobus::Service> FullSpecification() {
  // The resulting record has the address "/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-1" and is
  // not virtual unless an option says so.
  return Specification("meter_elec", "enmira", "1", "home-1", {"ch_0"}, NewUnits({"W", "kWh"}),
                       {WithExportUnits({"W"}), WithExtendedValues(NewValues({"u1", "u2", "i1"}))});
}

// Publishes through the real publisher unless told to fail the next time.
class FlakyPublisher : public ServicePublisher {
 public:
  explicit FlakyPublisher(std::shared_ptr<ServicePublisher> real) : real_(std::move(real)) {}
  void PublishServiceEvent(const adapter::Service& service, ServiceEventPtr event) override {
    real_->PublishServiceEvent(service, std::move(event));
  }
  Result<> PublishServiceMessage(const adapter::Service& service,
                                 kovobus::KovoMessage& message) override {
    // The flag is cleared before failing, so only one message fails per setting. Events always go
    // through to the real publisher.
    if (failNext) {
      failNext = false;
      return kovobus::Failf("injected");
    }
    return real_->PublishServiceMessage(service, message);
  }
  bool failNext = false;

 private:
  std::shared_ptr<ServicePublisher> real_;
};

// The adapter as the routes see it: services found by topic suffix.
class FakeRegistry : public ServiceRegistry {
 public:
  // The routes see a registry that is always ready.
  bool IsInitialized() const override { return true; }
  // Returns the first service whose topic ends the given topic, so a command topic like
  // kCommandTopic matches the meter whose topic is its suffix. Order matters when several services
  // match.
  adapter::ServicePtr ServiceByTopic(std::string_view topic) const override {
    for (const auto& s : services) {
      if (topic.ends_with(s->Topic())) return s;
    }
    return nullptr;
  }
  // Filters by exact service name, in insertion order.
  std::vector<adapter::ServicePtr> Services(std::string_view name) const override {
    std::vector<adapter::ServicePtr> out;
    for (const auto& s : services) {
      if (s->Name() == name) out.push_back(s);
    }
    return out;
  }
  std::vector<adapter::ServicePtr> services;
};

// The base fixture provides `publisher_` and Drain. Meters built with NewMeter publish through
// `flaky_`, which forwards to `publisher_`.
class NumericMeterTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // `publisher_` exists only after the base SetUp, so the wrapper is created here rather than at
    // construction.
    flaky_ = std::make_shared<FlakyPublisher>(publisher_);
  }

  ServicePtr NewMeter(std::shared_ptr<Reporter> reporter,
                      std::shared_ptr<kovobus::Service> spec = FullSpecification()) {
    // A null reporting strategy gives the default one, which the interval tests exercise. Passing
    // `clock_` puts every cache timestamp under the test's control.
    return NewService(flaky_, {std::move(spec), std::move(reporter), nullptr}, clock_);
  }

  // Starts at the zero time point and moves only when a test advances it, so intervals such as
  // exactly 30 minutes can be hit precisely.
  kovobus::ManualClock clock_{kovobus::TimePoint{}};
  std::shared_ptr<FlakyPublisher> flaky_;
};

// Checks the exact envelope of an import report, including its string-valued props and its storage
// hint.
TEST_F(NumericMeterTest, MeterReportOnTheBus) {
  // Options run after the defaults are set: one that marks the meter virtual wins.
  auto spec = Specification("meter_elec", "enmira", "1", "home-1", {}, NewUnits({"W"}),
                            {std::make_shared<SpecificationOptionFn>(
                                [](kovobus::Service& s) { s.Props["is_virtual"] = true; })});
  // Without the option, "is_virtual" would hold false, as the specification test shows for the
  // plain record.
  EXPECT_EQ(spec->Props.at("is_virtual"), true);
  auto meter = NewMeter(std::make_shared<ImportReporter>(), spec);

  // The Result<bool> is compared with true. A not-sent report or an error fails this, printed
  // through PrintTo.
  ASSERT_EQ(meter->SendMeterReport("W", false), true);
  auto published = Drain();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, kTopic);
  json envelope = published[0].envelope;
  // Creation time and id differ on every message, so they are removed before the whole envelope is
  // compared.
  envelope.erase("ctime");
  envelope.erase("uid");
  EXPECT_EQ(envelope, json::parse(R"({
    "type": "evt.meter.report", "serv": "meter_elec", "val_t": "float", "val": 1500.0,
    "tags": null, "props": {"unit": "W", "is_virtual": "true"},
    "storage": {"strategy": "aggregate", "sub_value": "W"}, "ver": "1", "corid": ""})"));
}

// Extended reports carry a float map with null props, and their storage hint is "split" without a
// sub_value.
TEST_F(NumericMeterTest, ExtendedReportOnTheBus) {
  auto meter = NewMeter(std::make_shared<FullReporter>());
  ASSERT_EQ(meter->SendMeterExtendedReport(NewValues({"u1", "i1"}), false), true);
  auto published = Drain();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, kTopic);
  const json& e = published[0].envelope;
  EXPECT_EQ(e["type"], "evt.meter_ext.report");
  EXPECT_EQ(e["serv"], "meter_elec");
  // A float map holding only the two requested names, not all three that are declared.
  EXPECT_EQ(e["val_t"], "float_map");
  EXPECT_EQ(e["val"], json::parse(R"({"u1": 230.1, "i1": 5.5})"));
  EXPECT_TRUE(e["props"].is_null());
  EXPECT_EQ(e["storage"], json::parse(R"({"strategy": "split"})"));
}

// A unit in a different case is accepted, but the published props and the cache key use the
// declared spelling "W".
TEST_F(NumericMeterTest, UnitIsMatchedRegardlessOfCaseAndReportedAsSupported) {
  auto reporter = std::make_shared<FullReporter>();
  auto meter = NewMeter(reporter);

  // The reporter receives the unit as the caller wrote it ("w"); only the outgoing report uses
  // "W".
  ASSERT_EQ(meter->SendMeterReport("w", false), true);
  ASSERT_EQ(meter->SendMeterExportReport("w", false), true);
  EXPECT_EQ(reporter->asked, std::vector<std::string>{"w"});
  auto published = Drain();
  ASSERT_EQ(published.size(), 2u);
  for (const auto& p : published) {
    SCOPED_TRACE(p.type());
    EXPECT_EQ(p.envelope["props"]["unit"], "W");
    EXPECT_EQ(p.envelope["props"]["is_virtual"], "false");
    EXPECT_EQ(p.envelope["storage"]["sub_value"], "W");
  }
  EXPECT_EQ(published[0].type(), "evt.meter.report");
  EXPECT_EQ(published[1].type(), "evt.meter_export.report");

  // The reading went into the cache under "W": the same one is not due.
  EXPECT_EQ(meter->SendMeterReport("W", false), false);
  // The export reading has its own cache entry under "W", also filled by the lower-case call
  // above.
  EXPECT_EQ(meter->SendMeterExportReport("W", false), false);
  EXPECT_TRUE(Drain().empty());

  // Extended names are matched the same way.
  ASSERT_EQ(meter->SendMeterExtendedReport(NewValues({"U1"}), true), true);
  // "U1" reaches the reporter as the declared "u1", and the published key is "u1" too.
  EXPECT_EQ(reporter->askedValues.back(), NewValues({"u1"}));
  auto ext = Drain();
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0].val(), json::parse(R"({"u1": 230.1})"));
}

// With the default strategy, an unchanged reading is held back until strictly more than 30 minutes
// have passed since it was last reported. Any change, however small, is sent at once.
TEST_F(NumericMeterTest, UnchangedReadingWaitsForTheDefaultInterval) {
  auto reporter = std::make_shared<FullReporter>();
  auto meter = NewMeter(reporter);
  // The smallest double above 1500. A difference this small still counts as a change, so readings
  // are compared exactly, with no tolerance.
  const double next = std::nextafter(1500.0, 2000.0);
  struct Step {
    std::string what;
    std::chrono::nanoseconds advance;
    double reading;
    bool sent;
  };
  // Time totals trace to 0, 1, 30 and then 30 minutes plus 1 ns. At exactly 30 minutes the reading
  // is still held back, and 1 ns later it goes out.
  const std::vector<Step> steps = {
      {"first reading", 0s, 1500, true},
      {"same reading", 1min, 1500, false},
      {"30 minutes after the report", 29min, 1500, false},
      {"just over 30 minutes", 1ns, 1500, true},
      {"changed in the last digit", 0s, next, true},
      {"forced is the only way soon after", 0s, next, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.Advance(step.advance);
    reporter->readings["w"] = step.reading;
    EXPECT_EQ(meter->SendMeterReport("W", false), step.sent);
    auto published = Drain();
    ASSERT_EQ(published.size(), step.sent ? 1u : 0u);
    if (step.sent) {
      EXPECT_EQ(published[0].val(), step.reading);
    }
  }
  // A forced report skips the cache check and is sent even with an unchanged reading moments after
  // the last one.
  EXPECT_EQ(meter->SendMeterReport("W", true), true);
  EXPECT_EQ(Drain().size(), 1u);

  // Import and export readings are held back separately.
  reporter->exportReadings["w"] = next;
  // Export has no cached reading yet, so its first report goes out even though import was just
  // reported.
  EXPECT_EQ(meter->SendMeterExportReport("W", false), true);
}

// One question a reporting strategy was asked.
struct StrategyCall {
  // Whether the reading differed from the last one reported.
  bool changed;
  // Recorded as an offset from `start`, so steps can state it in whole minutes.
  std::chrono::nanoseconds lastReported;  // since the test began
  bool operator==(const StrategyCall&) const = default;
  // Lets gtest print a mismatched call list readably.
  friend void PrintTo(const StrategyCall& c, std::ostream* os) {
    *os << "{changed " << c.changed << ", last reported at " << c.lastReported.count() << " ns}";
  }
};

// A caller-supplied strategy replaces the default interval rule. The first report is sent without
// asking it, and every later report asks it with the change flag and the time of the last report.
TEST_F(NumericMeterTest, CallerStrategyDecidesEveryReportAfterTheFirst) {
  using Call = StrategyCall;
  // Taken before any step, so lastReported offsets count from the test's start.
  const kovobus::SteadyPoint start = clock_.SteadyNow();
  std::vector<Call> calls;
  bool answer = false;
  // Captures `calls` and `answer` by reference, so each step can set the answer and read back what
  // was asked.
  auto strategy = std::make_shared<cache::ReportingStrategyFn>(
      [&](bool changed, kovobus::SteadyPoint lastReported) {
        calls.push_back({changed, lastReported - start});
        return answer;
      });
  auto reporter = std::make_shared<ImportReporter>();
  auto meter = NewService(flaky_, {FullSpecification(), reporter, strategy}, clock_);
  struct Step {
    std::string what;
    double reading;
    bool answer;
    bool sent;
    std::vector<Call> calls;
  };
  // One minute passes before each step.
  const std::vector<Step> steps = {
      {"first report: never asked", 1500, false, true, {}},
      {"same reading, always due", 1500, true, true, {{false, 1min}}},
      {"changed reading, never due", 1600, false, false, {{true, 2min}}},
      {"the held-back reading was not recorded", 1500, false, false, {{false, 2min}}},
  };
  // Trace: the first report at 1 min is sent without a call. At 2 min the strategy sees
  // (unchanged, 1 min) and says yes. At 3 min it sees 1600 as changed, with the last report at 2
  // min, and says no. At 4 min 1500 counts as unchanged, since the held-back 1600 never replaced
  // it, and the last report is still at 2 min.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.Advance(1min);
    calls.clear();
    answer = step.answer;
    reporter->readings["w"] = step.reading;
    EXPECT_EQ(meter->SendMeterReport("W", false), step.sent);
    // Checked before draining, so a step fails on a wrong question even when the send outcome is
    // right.
    EXPECT_EQ(calls, step.calls);
    EXPECT_EQ(Drain().size(), step.sent ? 1u : 0u);
  }
}

// An extended report is due as a whole: one changed value sends the full map. Such a send also
// restarts the 30-minute interval for the unchanged values in it.
TEST_F(NumericMeterTest, ExtendedReportSendsTheWholeMapWhenOneValueChanged) {
  auto reporter = std::make_shared<FullReporter>();
  auto meter = NewMeter(reporter);
  const Values all = NewValues({"u1", "u2", "i1"});
  const json before = json::parse(R"({"u1": 230.1, "u2": 229.8, "i1": 5.5})");
  const json after = json::parse(R"({"u1": 231.0, "u2": 229.8, "i1": 5.5})");
  struct Step {
    std::string what;
    std::chrono::nanoseconds advance;
    double u1;
    std::optional<json> published;
  };
  // Times trace to 0, 20, 20, 31 and 51 minutes. At 31 minutes, 11 minutes have passed since the
  // whole map went out at 20, so nothing is due. At 51 minutes, 31 have passed, so the map goes
  // out unchanged.
  const std::vector<Step> steps = {
      {"first report", 0s, 230.1, before},
      {"nothing changed", 20min, 230.1, std::nullopt},
      {"u1 changed: all values go out", 0s, 231.0, after},
      // u2 and i1 were last reported 20 minutes ago, not 31.
      {"31 minutes after the first report", 11min, 231.0, std::nullopt},
      {"over 30 minutes after the change", 20min, 231.0, after},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.Advance(step.advance);
    reporter->extended["u1"] = step.u1;
    // The send outcome must match whether a map is expected on the bus.
    EXPECT_EQ(meter->SendMeterExtendedReport(all, false), step.published.has_value());
    auto published = Drain();
    ASSERT_EQ(published.size(), step.published ? 1u : 0u);
    if (step.published) {
      EXPECT_EQ(published[0].val(), *step.published);
    }
  }

  // An empty map is never due unless forced.
  reporter->extended.clear();
  // With the reporter's map cleared, any name reaching it would throw from at(). These calls pass
  // only if an empty request reaches the reporter with no names.
  EXPECT_EQ(meter->SendMeterExtendedReport({}, false), false);
  EXPECT_EQ(meter->SendMeterExtendedReport({}, true), true);
  auto published = Drain();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].envelope["val_t"], "float_map");
  EXPECT_EQ(published[0].val(), json::object());
}

// A send that fails at the publisher records nothing in the cache, so the same reading is due
// again right after.
TEST_F(NumericMeterTest, FailedSendLeavesTheCacheUntouched) {
  auto meter = NewMeter(std::make_shared<FullReporter>());

  // The next message fails inside FlakyPublisher, after the reading has been taken.
  flaky_->failNext = true;
  auto failed = meter->SendMeterReport("w", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "meter_elec: failed to send meter report for unit W: injected");
  // The publisher's error stays in the chain under the meter's message, so Is finds it.
  EXPECT_TRUE(failed.error().Is("injected"));
  // The earlier request said "w"; the retry in the declared spelling is still due.
  EXPECT_EQ(meter->SendMeterReport("W", false), true);

  flaky_->failNext = true;
  // The one-shot flag was used up by the successful retry, so it is set again for the extended
  // report.
  auto failedExt = meter->SendMeterExtendedReport(NewValues({"u1"}), false);
  ASSERT_FALSE(failedExt);
  EXPECT_EQ(failedExt.error().Text(), "meter_elec: failed to send extended meter report: injected");
  EXPECT_EQ(meter->SendMeterExtendedReport(NewValues({"u1"}), false), true);
  EXPECT_EQ(Drain().size(), 2u);
}

// NaN and infinity are refused when the report is published, with a message naming the value, and
// nothing reaches the bus.
TEST_F(NumericMeterTest, NonFiniteReadingIsRefusedAndNotRecorded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    bool extended;
    double reading;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"import NaN", false, nan,
       "meter_elec: failed to send meter report for unit W: failed to publish a service report: "
       "unsupported value: NaN"},
      {"import +Inf", false, inf,
       "meter_elec: failed to send meter report for unit W: failed to publish a service report: "
       "unsupported value: +Inf"},
      {"extended NaN", true, nan,
       "meter_elec: failed to send extended meter report: failed to publish a service report: "
       "unsupported value: NaN"},
      {"extended +Inf", true, inf,
       "meter_elec: failed to send extended meter report: failed to publish a service report: "
       "unsupported value: +Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reporter and meter for each case, so no case sees another's cache.
    auto reporter = std::make_shared<FullReporter>();
    auto meter = NewMeter(reporter);
    auto send = [&](double reading) {
      if (c.extended) {
        reporter->extended["u1"] = reading;
        return meter->SendMeterExtendedReport(NewValues({"u1", "i1"}), false);
      }
      reporter->readings["w"] = reading;
      return meter->SendMeterReport("W", false);
    };
    // The non-finite reading goes into u1 for extended cases, next to the finite i1, so one bad
    // value refuses the whole map.
    auto failed = send(c.reading);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), c.error);
    EXPECT_TRUE(Drain().empty());
    // A finite reading sent right after the refusal goes out.
    EXPECT_EQ(send(230.0), true);
    EXPECT_EQ(Drain().size(), 1u);
  }
}

// Each failure gives its exact error text and publishes nothing. Capability errors come from
// either the reporter's interfaces or the specification's declarations.
TEST_F(NumericMeterTest, OperationFailures) {
  auto full = std::make_shared<FullReporter>();
  auto fullMeter = NewMeter(full);
  auto importOnly = NewMeter(std::make_shared<ImportReporter>());
  // A capable reporter, but nothing declared to export or extend.
  auto undeclared =
      NewMeter(std::make_shared<FullReporter>(),
               Specification("meter_elec", "enmira", "1", "home-2", {}, NewUnits({"W"})));
  struct Case {
    std::string name;
    std::function<Result<>()> run;
    bool reporterFails;
    std::string error;
  };
  // Reduces a Result<bool> to Result<>, keeping the error, so report calls and ResetMeter fit the
  // same case table.
  auto done = [](auto r) -> Result<> {
    if (!r) return kovobus::Fail(r.error());
    return {};
  };
  // Reporter failures use forced sends, so the cache can never skip the call to the reporter.
  const std::vector<Case> cases = {
      {"unsupported unit", [&] { return done(fullMeter->SendMeterReport("kw", false)); }, false,
       "meter_elec: unit is unsupported: kw"},
      {"unsupported export unit",
       [&] { return done(fullMeter->SendMeterExportReport("kWh", false)); }, false,
       "meter_elec: unit is unsupported: kWh"},
      {"unsupported extended value",
       [&] {
         // One unsupported name refuses the whole request, even though "u1" is declared. The
         // service name appears twice because the normalizing error is wrapped again.
         return done(fullMeter->SendMeterExtendedReport(NewValues({"u1", "u9"}), false));
       },
       false,
       "meter_elec: failed to normalize extended values: meter_elec: extended value u9 is "
       "unsupported"},
      {"import reporter fails", [&] { return done(fullMeter->SendMeterReport("W", true)); }, true,
       "meter_elec: failed to retrieve meter report: boom"},
      {"export reporter fails", [&] { return done(fullMeter->SendMeterExportReport("W", true)); },
       true, "meter_elec: failed to retrieve meter export report: boom"},
      {"extended reporter fails",
       [&] { return done(fullMeter->SendMeterExtendedReport(NewValues({"u1"}), true)); }, true,
       "meter_elec: failed to retrieve extended meter report: boom"},
      {"reset fails", [&] { return fullMeter->ResetMeter(); }, true,
       "meter_elec: failed to reset meter: boom"},
      {"reporter cannot export", [&] { return done(importOnly->SendMeterExportReport("W", true)); },
       false, "meter_elec: export meter report is not supported"},
      {"reporter cannot extend",
       [&] { return done(importOnly->SendMeterExtendedReport(NewValues({"u1"}), true)); }, false,
       "meter_elec: extended meter report is not supported"},
      {"reporter cannot reset", [&] { return importOnly->ResetMeter(); }, false,
       "meter_elec: meter reset is not supported"},
      {"no export units declared",
       [&] { return done(undeclared->SendMeterExportReport("W", true)); }, false,
       "meter_elec: export meter report is not supported"},
      {"no extended values declared",
       [&] { return done(undeclared->SendMeterExtendedReport(NewValues({"u1"}), true)); }, false,
       "meter_elec: extended meter report is not supported"},
  };
  // `fail` is set only on `full`, so it affects only `fullMeter`; the other meters have their own
  // reporters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, so a case that expects no reporter failure runs with `fail` off.
    full->fail = c.reporterFails;
    auto result = c.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.error);
    if (c.reporterFails) {
      // The reporter's own error is kept as the cause under the meter's message.
      EXPECT_TRUE(result.error().Is("boom"));
    }
  }
  // No failed operation published anything, not even an error report.
  EXPECT_TRUE(Drain().empty());
}

// The record always lists the required interfaces. Building a service appends export and extended
// entries when the reporter can do them and the record declares units or values for them, and a
// reset entry whenever the reporter can reset.
TEST(NumericMeterSpecification, RecordAndDeclaredInterfaces) {
  using I = kovobus::Interface;
  // Every meter record starts with these three entries, whether Specification wrote them or
  // NewService added them to a bare record.
  const std::vector<I> required = {{"in", "cmd.meter.get_report", "string", "1"},
                                   {"out", "evt.meter.report", "float", "1"},
                                   {"out", "evt.error.report", "string", "1"}};
  const std::vector<I> exportEntries = {{"in", "cmd.meter_export.get_report", "string", "1"},
                                        {"out", "evt.meter_export.report", "float", "1"}};
  const std::vector<I> extendedEntries = {{"in", "cmd.meter_ext.get_report", "str_array", "1"},
                                          {"out", "evt.meter_ext.report", "float_map", "1"}};
  const std::vector<I> resetEntries = {{"in", "cmd.meter.reset", "null", "1"}};
  auto concat = [](std::initializer_list<std::vector<I>> lists) {
    std::vector<I> all;
    for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
    return all;
  };

  // Checked before any service is built on it, so its interfaces are only the required ones.
  auto spec = FullSpecification();
  EXPECT_EQ(spec->Address, "/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-1");
  EXPECT_EQ(spec->Name, "meter_elec");
  EXPECT_EQ(spec->Groups, std::vector<std::string>{"ch_0"});
  EXPECT_TRUE(spec->Enabled);
  EXPECT_EQ(spec->PropertyStrings("sup_units"), (std::vector<std::string>{"W", "kWh"}));
  EXPECT_EQ(spec->PropertyStrings("sup_extended_vals"),
            (std::vector<std::string>{"u1", "u2", "i1"}));
  // Holds false when no option sets it.
  EXPECT_EQ(spec->Props.at("is_virtual"), false);
  EXPECT_EQ(spec->Interfaces, required);

  struct Case {
    std::string name;
    std::shared_ptr<Reporter> reporter;
    std::shared_ptr<kovobus::Service> spec;
    std::vector<I> interfaces;
    bool exports, extends, resets;
  };
  // Declares only import units, so export and extended reports are not offered even by a capable
  // reporter.
  auto importOnlySpec = [] {
    return Specification("meter_elec", "enmira", "1", "home-1", {}, NewUnits({"W"}));
  };
  // A record without interfaces.
  auto bareSpec = [](std::map<std::string, json> props) {
    // No interfaces at all; the required ones come only from NewService.
    auto spec = std::make_shared<kovobus::Service>();
    spec->Name = "meter_elec";
    spec->Address = "/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-1";
    spec->Props = std::move(props);
    return spec;
  };
  const json w = json::array({"W"});
  // The first case shows that declarations are not enough: FullSpecification declares export and
  // extended, but ImportReporter implements neither, so nothing is added.
  const std::vector<Case> cases = {
      {"reporter without capabilities", std::make_shared<ImportReporter>(), FullSpecification(),
       required, false, false, false},
      {"capable reporter, nothing declared", std::make_shared<FullReporter>(), importOnlySpec(),
       concat({required, resetEntries}), false, false, true},
      {"capable reporter, all declared", std::make_shared<FullReporter>(), FullSpecification(),
       concat({required, exportEntries, extendedEntries, resetEntries}), true, true, true},
      {"bare record, units only", std::make_shared<FullReporter>(), bareSpec({{"sup_units", w}}),
       concat({required, resetEntries}), false, false, true},
      {"bare record, all declared", std::make_shared<FullReporter>(),
       bareSpec(
           {{"sup_units", w}, {"sup_export_units", w}, {"sup_extended_vals", json::array({"u1"})}}),
       concat({required, exportEntries, extendedEntries, resetEntries}), true, true, true},
  };
  auto publisher = std::shared_ptr<ServicePublisher>();  // nothing is sent
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without a clock, unlike the meters of the other tests.
    auto meter = NewService(publisher, {c.spec, c.reporter, nullptr});
    // The service holds the caller's record itself, not a copy, which is why its interfaces can be
    // checked on `c.spec`.
    EXPECT_EQ(meter->Specification(), c.spec);
    EXPECT_EQ(c.spec->Interfaces, c.interfaces);
    EXPECT_EQ(meter->SupportsExportReport(), c.exports);
    EXPECT_EQ(meter->SupportsExtendedReport(), c.extends);
    EXPECT_EQ(meter->SupportsMeterReset(), c.resets);
    // Building another service on the same record adds nothing twice.
    NewService(publisher, {c.spec, c.reporter, nullptr});
    // A second service built on the same record leaves the interface list as it was.
    EXPECT_EQ(c.spec->Interfaces, c.interfaces);
  }
}

// --- routes -----------------------------------------------------------------

// A received command as the transport hands it over: parsed from its JSON.
Message Received(const std::string& type, const std::string& valueType, const std::string& value,
                 const std::string& topic = kCommandTopic,
                 const std::string& service = "meter_elec") {
  // Goes through the same parsing as a message from the transport. Topic and service default to
  // those of meter "home-1".
  return testing_support::ReceivedCommand(type, valueType, value, service, topic);
}

// A command built in this process, with a value the wire could not carry.
Message Built(const std::string& type, const std::string& valueType, kovobus::Value value) {
  // Builds the payload directly, so the value can disagree with the declared value type, such as
  // an integer declared as "string".
  auto payload =
      kovobus::NewMessage(type, "meter_elec", valueType, std::move(value), {}, {}, nullptr);
  // The address field is left null; the routes find the service by topic.
  return Message{kCommandTopic, nullptr, payload};
}

// What the routes make of a message: which of them took it, and the error
// text of the reply (empty: no reply, the command succeeded).
struct Outcome {
  // Indices of the routes whose voters all agreed.
  std::vector<std::size_t> handledBy;
  std::string error;
};

// Plays the message through the routes as a dispatcher would, but gives it to every agreeing route
// rather than the first. A test can thus see that exactly one route takes each command.
Outcome Offer(const Routes& routes, const Message& msg) {
  Outcome out;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    bool agreed = true;
    // Once a voter refuses, && stops calling the remaining voters of that route.
    for (const auto& voter : routes[i]->voters) agreed = agreed && voter->Vote(msg);
    if (!agreed) continue;
    out.handledBy.push_back(i);
    // A handler replies only on failure. Each reply must be an error report, whose props message
    // becomes the outcome's error.
    if (auto reply = routes[i]->handler->Handle(msg)) {
      json r = json::parse(reply->Payload->SerializeToJson().value());
      EXPECT_EQ(r["type"], "evt.error.report");
      // Only the last reply's text is kept; the tests expect at most one route to answer.
      out.error = r["props"]["msg"].get<std::string>();
    }
  }
  return out;
}

// One full meter in the registry, reached through the routes built over it.
class NumericMeterRoutes : public NumericMeterTest {
 protected:
  void SetUp() override {
    NumericMeterTest::SetUp();
    reporter_ = std::make_shared<FullReporter>();
    registry_ = std::make_shared<FakeRegistry>();
    registry_->services.push_back(NewMeter(reporter_));
    // Built after the meter is registered; routes look services up by topic when a message
    // arrives.
    routes_ = RouteService(registry_);
  }

  // The published reports as (type, unit or "", value).
  std::vector<std::tuple<std::string, std::string, json>> Reports() {
    // Drains the bus, so each call returns only the reports published since the previous drain.
    std::vector<std::tuple<std::string, std::string, json>> out;
    for (const Published& p : Drain()) {
      EXPECT_EQ(p.topic, kTopic);
      const json& props = p.envelope["props"];
      // Extended reports have null props, so their unit is given as "".
      out.emplace_back(p.type(), props.is_object() ? props.value("unit", "") : "", p.val());
    }
    return out;
  }

  std::shared_ptr<FullReporter> reporter_;
  std::shared_ptr<FakeRegistry> registry_;
  Routes routes_;
};

// There are four routes, and the i-th takes only the i-th command. Voters refuse a message naming
// another service, and a type that only begins like a known one.
TEST_F(NumericMeterRoutes, EachRouteTakesItsOwnCommandOnMeterServices) {
  ASSERT_EQ(routes_.size(), 4u);
  const std::vector<std::string> commands = {"cmd.meter.get_report", "cmd.meter_export.get_report",
                                             "cmd.meter_ext.get_report", "cmd.meter.reset"};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    // A null value is used so every command passes voting; handling results are not checked here.
    EXPECT_EQ(Offer(routes_, Received(commands[i], "null", "null")).handledBy,
              std::vector<std::size_t>{i});
    // The same command naming the service "enmira" finds no route.
    EXPECT_TRUE(Offer(routes_, Received(commands[i], "null", "null", kCommandTopic, "enmira"))
                    .handledBy.empty());
  }
  // Types are matched exactly, not by prefix.
  EXPECT_TRUE(Offer(routes_, Received("cmd.meter.get_reports", "null", "null")).handledBy.empty());
  // Discards the reports that the handled commands published.
  Drain();
}

// Commands are always forced, so repeating one publishes again even with unchanged readings. Each
// case therefore sees its reports regardless of the ones before. A null or empty value means every
// declared unit or value, in declared order.
TEST_F(NumericMeterRoutes, Commands) {
  using ReportList = std::vector<std::tuple<std::string, std::string, json>>;
  const json allValues = json::parse(R"({"u1": 230.1, "u2": 229.8, "i1": 5.5})");
  // Declared order "W" then "kWh", with the readings 1500 and 12.5 from ImportReporter.
  const ReportList allUnits = {{"evt.meter.report", "W", 1500.0},
                               {"evt.meter.report", "kWh", 12.5}};
  struct Case {
    std::string name;
    Message msg;
    std::string error;
    ReportList reports;
  };
  // In "unknown address" the value type is also wrong, but the missing service is reported first.
  // A reset ignores its value, even an integer.
  const std::vector<Case> cases = {
      {"empty unit: every unit", Received("cmd.meter.get_report", "string", R"("")"), "", allUnits},
      {"null: every unit", Received("cmd.meter.get_report", "null", "null"), "", allUnits},
      {"one unit in another case",
       Received("cmd.meter.get_report", "string", R"("kwh")"),
       "",
       {{"evt.meter.report", "kWh", 12.5}}},
      {"wrong value type",
       Received("cmd.meter.get_report", "int", "3"),
       "provided message value has an invalid type, received int instead of string or null",
       {}},
      {"unsupported unit",
       Received("cmd.meter.get_report", "string", R"("A")"),
       "failed to send meter report: meter_elec: unit is unsupported: A",
       {}},
      {"export, null: every export unit",
       Received("cmd.meter_export.get_report", "null", "null"),
       "",
       {{"evt.meter_export.report", "W", 300.0}}},
      {"export, wrong value type",
       Received("cmd.meter_export.get_report", "str_array", R"(["W"])"),
       "provided message value has an invalid type, received str_array instead of string or null",
       {}},
      {"export, unsupported unit",
       Received("cmd.meter_export.get_report", "string", R"("kWh")"),
       "failed to send meter report: meter_elec: unit is unsupported: kWh",
       {}},
      {"extended, null: every value",
       Received("cmd.meter_ext.get_report", "null", "null"),
       "",
       {{"evt.meter_ext.report", "", allValues}}},
      {"extended, empty list: every value",
       Received("cmd.meter_ext.get_report", "str_array", "[]"),
       "",
       {{"evt.meter_ext.report", "", allValues}}},
      {"extended, listed values",
       Received("cmd.meter_ext.get_report", "str_array", R"(["I1","u2"])"),
       "",
       {{"evt.meter_ext.report", "", json::parse(R"({"i1": 5.5, "u2": 229.8})")}}},
      {"extended, wrong value type",
       Received("cmd.meter_ext.get_report", "string", R"("u1")"),
       "provided message value has an invalid type, received string instead of str_array or null",
       {}},
      {"extended, unsupported value",
       Received("cmd.meter_ext.get_report", "str_array", R"(["u7"])"),
       "failed to send meter extended report: meter_elec: failed to normalize extended values: "
       "meter_elec: extended value u7 is unsupported",
       {}},
      {"reset reads no value", Received("cmd.meter.reset", "int", "3"), "", {}},
      {"unknown address",
       Received("cmd.meter.get_report", "int", "3",
                "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-9"),
       "service not found under the provided address: "
       "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-9",
       {}},
  };
  // Every case must be taken by exactly one route.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Offer(routes_, c.msg);
    EXPECT_EQ(out.handledBy.size(), 1u);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(Reports(), c.reports);
  }
  // Only the "reset reads no value" case resets.
  EXPECT_EQ(reporter_->resets, 1);
  // The trace is W and kWh for the empty unit, W and kWh for null, then "kwh" as the command
  // spelled it. Rejected value types and the unsupported "A" never reach the reporter, and export
  // and extended calls are not recorded here.
  EXPECT_EQ(reporter_->asked, (std::vector<std::string>{"W", "kWh", "W", "kWh", "kwh"}));
}

// Readings that the cache would hold back from a direct call are still published when requested by
// command.
TEST_F(NumericMeterRoutes, ReportsAreForced) {
  // The registry stores the adapter's service type; the cast reaches the meter's own methods.
  auto meter = std::dynamic_pointer_cast<Service>(registry_->services[0]);
  ASSERT_EQ(meter->SendMeterReport("W", false), true);
  ASSERT_EQ(meter->SendMeterExtendedReport(NewValues({"u1"}), false), true);
  Drain();
  // Same reading as just reported, yet sent, so the route forces it.
  EXPECT_EQ(Offer(routes_, Received("cmd.meter.get_report", "string", R"("W")")).error, "");
  EXPECT_EQ(Offer(routes_, Received("cmd.meter_ext.get_report", "str_array", R"(["u1"])")).error,
            "");
  EXPECT_EQ(Reports().size(), 2u);
}

// Each failure comes back as the route's error reply and publishes nothing. The two built messages
// check that values of the wrong runtime type are refused with a format error.
TEST_F(NumericMeterRoutes, Failures) {
  struct Case {
    std::string name;
    Message msg;
    // The text after a prefix comes from the value conversion and is not pinned; only its presence
    // is required.
    std::string error;  // exact, or the beginning when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"reporter fails", Received("cmd.meter.get_report", "null", "null"),
       "failed to send meter report: meter_elec: failed to retrieve meter report: boom"},
      {"export reporter fails", Received("cmd.meter_export.get_report", "string", R"("W")"),
       "failed to send meter report: meter_elec: failed to retrieve meter export report: boom"},
      {"extended reporter fails", Received("cmd.meter_ext.get_report", "null", "null"),
       "failed to send meter extended report: meter_elec: failed to retrieve extended meter "
       "report: boom"},
      {"reset fails", Received("cmd.meter.reset", "null", "null"),
       "failed to reset meter: meter_elec: failed to reset meter: boom"},
      {"unit is not a string", Built("cmd.meter.get_report", "string", std::int64_t{3}),
       "provided unit has an incorrect format: "},
      {"values are not a list", Built("cmd.meter_ext.get_report", "str_array", std::string("u1")),
       "provided value has an incorrect format: "},
  };
  // Every reporter call fails from here on, including reset.
  reporter_->fail = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = Offer(routes_, c.msg).error;
    // A prefix case also requires some text after the prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // The import command stopped at its first unit.
  EXPECT_EQ(reporter_->asked, std::vector<std::string>{"W"});
  // No report and no partial map reached the bus.
  EXPECT_TRUE(Drain().empty());
}

// A service registered under the command's topic must be a numeric meter; a plain service of
// another name is found but refused.
TEST_F(NumericMeterRoutes, ServiceOfAnotherKindIsRefused) {
  auto spec = std::make_shared<kovobus::Service>();
  spec->Name = "meter_gas";
  spec->Address = "/rt:dev/rn:enmira/ad:1/sv:meter_gas/ad:g";
  // A plain adapter service with no meter behaviour.
  auto plain = adapter::NewService(publisher_, spec);
  // Inserted first, so ServiceByTopic returns it for its own topic before reaching the meter.
  registry_->services.insert(registry_->services.begin(), plain);
  const std::string topic = "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_gas/ad:g";
  // The service is looked up before the value type is checked.
  EXPECT_EQ(Offer(routes_, Received("cmd.meter.get_report", "int", "1", topic, "meter_gas")).error,
            "incorrect service found under the provided address: " + topic);
}

// --- concurrency -------------------------------------------------------------

// Counts the calls that enter while another one is inside.
class Exclusive {
 public:
  // exchange returns the previous flag, so entering while another call is inside counts one
  // overlap.
  void Enter() {
    if (inside_.exchange(true)) ++overlaps_;
  }
  // Clears the flag whoever set it.
  void Leave() { inside_ = false; }
  int Overlaps() const { return overlaps_; }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<int> overlaps_{0};
};

// A reporter whose readings change on every call, and a publisher that
// counts; both keep plain state and share one Exclusive.
class ExclusiveReporter : public FullReporter {
 public:
  // Every call raises the reading by 1, so each import reading differs from the last one reported
  // and is always due. The plain map is changed between Enter and Leave.
  Result<double> MeterReport(const Unit& unit) override {
    guard.Enter();
    // Raises the reading under the caller's spelling, lower-cased; "W" and "kWh" touch different
    // entries.
    readings[Lower(unit)] += 1;
    auto r = FullReporter::MeterReport(unit);
    guard.Leave();
    return r;
  }
  // u1 changes on every call, so each extended report is due too.
  Result<ValuesReport> MeterExtendedReport(const Values& values) override {
    guard.Enter();
    // The map is changed inside the guarded section, like the import reading.
    extended["u1"] += 1;
    auto r = FullReporter::MeterExtendedReport(values);
    guard.Leave();
    return r;
  }
  Result<> MeterReset() override {
    guard.Enter();
    auto r = FullReporter::MeterReset();
    guard.Leave();
    return r;
  }
  Exclusive guard;
};

// Shares the reporter's Exclusive, so a publish running during any reporter call, or another
// publish, also counts as an overlap.
class CountingPublisher : public ServicePublisher {
 public:
  explicit CountingPublisher(Exclusive& guard) : guard_(guard) {}
  void PublishServiceEvent(const adapter::Service&, ServiceEventPtr) override {}
  // The plain counter is read only after both threads have joined.
  Result<> PublishServiceMessage(const adapter::Service&, kovobus::KovoMessage&) override {
    guard_.Enter();
    ++published;
    guard_.Leave();
    return {};
  }
  int published = 0;

 private:
  Exclusive& guard_;
};

// Two threads drive one meter at once. One sends import reports; the other cycles through extended
// reports, import commands and resets. All reporter and publisher calls must take turns, and every
// call must succeed.
TEST(NumericMeterConcurrency, ReportsAndCommandsTakeTurns) {
  constexpr int kIterations = 200;
  auto reporter = std::make_shared<ExclusiveReporter>();
  auto publisher = std::make_shared<CountingPublisher>(reporter->guard);
  auto registry = std::make_shared<FakeRegistry>();
  auto meter = NewService(publisher, {FullSpecification(), reporter, nullptr});
  registry->services.push_back(meter);
  // Routes over the same meter, so commands and direct calls share its state.
  const Routes routes = RouteService(registry);
  const Message getReport = Received("cmd.meter.get_report", "string", R"("kWh")");
  const Message reset = Received("cmd.meter.reset", "null", "null");

  // Both threads wait here, so their loops start together and overlap as much as possible.
  std::latch start(2);
  int measurementErrors = 0;
  int commandErrors = 0;
  {
    // Unforced, yet each report is due because ExclusiveReporter changes the reading every time.
    std::jthread measurement([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kIterations; ++i) {
        if (meter->SendMeterReport("W", false) != true) ++measurementErrors;
      }
    });
    // i % 3 gives, for 200 iterations, 67 extended reports, 67 get_report commands and 66 resets.
    std::jthread commands([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kIterations; ++i) {
        bool ok = true;
        // The command for "kWh" is forced and the extended reading always changes, so both publish
        // every time. A reset publishes nothing.
        switch (i % 3) {
          case 0:
            ok = meter->SendMeterExtendedReport(NewValues({"u1"}), false) == true;
            break;
          case 1:
            ok = Offer(routes, getReport).error.empty();
            break;
          default:
            ok = Offer(routes, reset).error.empty();
        }
        if (!ok) ++commandErrors;
      }
    });
  }
  // Checked after the threads joined at the end of the block above.
  EXPECT_EQ(reporter->guard.Overlaps(), 0);
  EXPECT_EQ(measurementErrors, 0);
  EXPECT_EQ(commandErrors, 0);
  // Every changed reading went out, every command report too; resets send nothing.
  EXPECT_EQ(publisher->published, kIterations + kIterations - reporter->resets);
}

}  // namespace
}  // namespace plinth::adapter::numericmeter
