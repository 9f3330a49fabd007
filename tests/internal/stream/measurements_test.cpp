/*
 * Checks how a live-measurement JSON object becomes a HomeMeasurement and how one signed power
 * value is chosen from its consumption and production. Both tests run a table of cases: the parse
 * test compares every quantity through a map of member pointers, and the power test builds
 * measurements with set timestamps against a manual clock fixed at kNow. The UTC fixture keeps the
 * dates in error texts the same on every machine.
 */
#include "internal/stream/measurements.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace enmira {
namespace {

using namespace std::chrono_literals;
using kovobus::TimePoint;

const TimePoint kNow = TimePoint(1709647629s);  // 2024-03-05T14:07:09Z

TEST(MeasurementsTest, ParsesLiveMeasurement) {
  using Values = std::map<std::string, double>;  // quantity name → value
  struct Case {
    const char* name;
    const char* json;
    std::optional<Values> want;  // empty: an error
    const char* error = "";
  };
  const Case cases[] = {
      {"all eleven",
       R"({"power":500,"powerProduction":1.5,"lastMeterConsumption":12345.678,
           "lastMeterProduction":42.25,"voltagePhase1":230.1,"voltagePhase2":231.2,
           "voltagePhase3":232.3,"currentL1":1.1,"currentL2":2.2,"currentL3":3.3,
           "signalStrength":-70})",
       Values{{"PowerConsumption", 500},
              {"PowerProduction", 1.5},
              {"EnergyConsumption", 12345.678},
              {"EnergyProduction", 42.25},
              {"VoltageL1", 230.1},
              {"VoltageL2", 231.2},
              {"VoltageL3", 232.3},
              {"CurrentL1", 1.1},
              {"CurrentL2", 2.2},
              {"CurrentL3", 3.3},
              {"SignalStrength", -70}}},
      {"only power", R"({"power":500})", Values{{"PowerConsumption", 500}}},
      {"null and unknown keys are skipped",
       R"({"power":null,"currentL2":0,"__typename":"LiveMeasurement","timestamp":"x"})",
       Values{{"CurrentL2", 0}}},
      {"all eleven null",
       R"({"power":null,"powerProduction":null,"lastMeterConsumption":null,
           "lastMeterProduction":null,"voltagePhase1":null,"voltagePhase2":null,
           "voltagePhase3":null,"currentL1":null,"currentL2":null,"currentL3":null,
           "signalStrength":null})",
       std::nullopt, "invalid input"},
      {"empty object", "{}", std::nullopt, "invalid input"},
      {"null object", "null", std::nullopt, "invalid input"},
      {"not an object", "[1]", std::nullopt, "liveMeasurement must be an object, not array"},
      {"text for a number", R"({"power":"500"})", std::nullopt,
       "liveMeasurement power must be a number, not string"},
      {"fraction for the signal strength", R"({"signalStrength":-70.5})", std::nullopt,
       "liveMeasurement signalStrength must be an integer, not number"},
  };
  // Lets the loop walk all eleven quantities of every case, so a quantity the case does not name
  // is also checked to stay untouched.
  const std::map<std::string, Measurement HomeMeasurement::*> names = {
      {"PowerConsumption", &HomeMeasurement::PowerConsumption},
      {"PowerProduction", &HomeMeasurement::PowerProduction},
      {"EnergyConsumption", &HomeMeasurement::EnergyConsumption},
      {"EnergyProduction", &HomeMeasurement::EnergyProduction},
      {"VoltageL1", &HomeMeasurement::VoltageL1},
      {"VoltageL2", &HomeMeasurement::VoltageL2},
      {"VoltageL3", &HomeMeasurement::VoltageL3},
      {"CurrentL1", &HomeMeasurement::CurrentL1},
      {"CurrentL2", &HomeMeasurement::CurrentL2},
      {"CurrentL3", &HomeMeasurement::CurrentL3},
      {"SignalStrength", &HomeMeasurement::SignalStrength},
  };
  for (const Case& c : cases) {
    // kNow is passed as the receive time; each quantity parsed is expected to carry it as At, with
    // lastReportedAt left at zero time.
    auto got = ParseLiveMeasurement(nlohmann::json::parse(c.json), kNow);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    // gtest only evaluates the streamed message when the assertion fails, so error() is read only
    // when there is no value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->HomeID, "") << c.name;
    for (const auto& [name, quantity] : names) {
      // Unary * binds tighter than .*, so this is (*got).*quantity: the parsed HomeMeasurement,
      // then the quantity the map names.
      const Measurement& m = *got.*quantity;
      auto want = c.want->find(name);
      if (want == c.want->end()) {
        // A quantity missing from the JSON, or given as null, must equal a default-built
        // Measurement.
        EXPECT_EQ(m, Measurement{}) << c.name << ": " << name;
      } else {
        EXPECT_EQ(m.Val, want->second) << c.name << ": " << name;
        EXPECT_EQ(m.At, kNow) << c.name << ": " << name;
        EXPECT_TRUE(kovobus::IsZeroTime(m.lastReportedAt)) << c.name << ": " << name;
      }
    }
  }
}

// Runs the test body in UTC, so local times read the same everywhere.
class SinglePowerValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the caller's TZ so TearDown can put it back.
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library only rereads TZ on tzset, so without it the old zone would stay in force.
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      // TZ was unset before, so it is removed rather than left as UTC for later tests.
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(SinglePowerValueTest, ChoosesTheFreshSignedValue) {
  kovobus::ManualClock clock(kNow);
  // With the 2min maximum age used below, fresh is 10s old and inside it, while stale is 3min old
  // and outside it.
  const TimePoint fresh = kNow - 10s;
  const TimePoint stale = kNow - 3min;
  const TimePoint none = kovobus::kZeroTime;
  struct Case {
    const char* name;
    TimePoint consumption_at;
    double consumption;
    TimePoint production_at;
    double production;
    std::optional<double> want;  // empty: an error
    const char* error = "";
  };
  // For example, in "stale consumption, fresh production" the 800 is 3min old and ignored, so the
  // fresh production of 700 gives -700. In "both stale" the error prints kNow - 3min in UTC, which
  // is 14:04:09. In "nothing received" it prints zero time.
  const Case cases[] = {
      {"drawing", fresh, 500, none, 0, 500},
      {"feeding in", fresh, 0, fresh, 1200, -1200},
      {"both positive: consumption wins", fresh, 300, fresh, 200, 300},
      {"stale consumption, fresh production", stale, 800, fresh, 700, -700},
      {"fresh zero consumption, stale production", fresh, 0, stale, 1200, 0},
      {"both zero", fresh, 0, fresh, 0, 0},
      {"exactly the maximum age is fresh", kNow - 2min, 42, none, 0, 42},
      {"both stale", stale, 500, stale, 100, std::nullopt,
       "deprecated power meas from 2024-03-05 14:04:09"},
      {"nothing received", none, 0, none, 0, std::nullopt,
       "deprecated power meas from 0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    HomeMeasurement m;
    m.PowerConsumption = {c.consumption_at, none, c.consumption, std::nullopt};
    m.PowerProduction = {c.production_at, none, c.production, std::nullopt};
    // The case at exactly kNow - 2min still counts as fresh, so the age limit includes its bound.
    auto got = m.SinglePowerValue(2min, clock);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace enmira
