/*
 * Tests the measurement cache, which merges each update into one kept HomeMeasurement that readers
 * see under CacheLock. It also tests the free functions that decide when a quantity is reported
 * and record that report. A report is due when a value moves more than the threshold from the last
 * reported one, or when more than the interval has passed on the steady clock since that report.
 * After such a report, registerReport stamps the entry with the new value and both clock readings.
 */
#include "internal/stream/cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace enmira {
namespace {

using namespace std::chrono_literals;
using kovobus::SteadyPoint;
using kovobus::TimePoint;

// Fixed instants: one on the wall clock, one on the steady clock.
const TimePoint kFirst = TimePoint(1709647629s);
const SteadyPoint kSteady = SteadyPoint(1000s);

// Leaves the steady reading empty, as for a value that has not been reported.
Measurement At(TimePoint at, double val, TimePoint reported = kovobus::kZeroTime) {
  return Measurement{at, reported, val, std::nullopt};
}

// A value reported at `reported`, which the steady clock read as `steady`.
Measurement Reported(TimePoint at, double val, TimePoint reported, SteadyPoint steady) {
  return Measurement{at, reported, val, steady};
}

TEST(CacheTest, KeepsTheLatestValueOfEveryQuantity) {
  auto cache = NewCache();
  {
    CacheLock lock(*cache);
    EXPECT_EQ(cache->Measurement(), HomeMeasurement{});
  }

  HomeMeasurement first;
  first.HomeID = "home-1";
  first.PowerConsumption = At(kFirst, 500);
  first.VoltageL1 = At(kFirst, 230);
  first.VoltageL2 = At(kFirst, 231);
  first.SignalStrength = At(kFirst, -70, kFirst - 1s);
  cache->SetMeasurement(first);

  HomeMeasurement second;
  second.PowerConsumption = At(kFirst + 2s, 620);
  // The second update carries only power consumption.
  cache->SetMeasurement(second);

  CacheLock lock(*cache);
  const HomeMeasurement& m = cache->Measurement();
  // HomeID is taken from the latest update as it stands, while quantities left unset in it keep
  // their earlier values.
  EXPECT_EQ(m.HomeID, "");
  EXPECT_EQ(m.PowerConsumption, At(kFirst + 2s, 620));
  EXPECT_EQ(m.VoltageL1, At(kFirst, 230));
  EXPECT_EQ(m.VoltageL2, At(kFirst, 231));
  EXPECT_EQ(m.SignalStrength, At(kFirst, -70, kFirst - 1s));
  EXPECT_EQ(m.VoltageL3, Measurement{});
  EXPECT_EQ(m.EnergyConsumption, Measurement{});
}

TEST(CacheTest, ReadersUnderTheLockSeeWholeUpdates) {
  auto cache = NewCache();
  // Each update gives both fields the same value; the jthread joins at scope exit, also when an
  // assertion below returns early.
  std::jthread writer([&] {
    for (int i = 1; i <= 2000; ++i) {
      HomeMeasurement m;
      m.PowerConsumption = At(kFirst + std::chrono::seconds(i), i);
      m.PowerProduction = At(kFirst + std::chrono::seconds(i), i);
      cache->SetMeasurement(m);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    CacheLock lock(*cache);
    const HomeMeasurement& m = cache->Measurement();
    // A reader that saw half of an update would find the two fields different.
    ASSERT_EQ(m.PowerConsumption, m.PowerProduction);
  }
}

// The interval counts on the steady clock: a wall clock set back (a hub
// syncing its time) neither holds reports back nor hurries them.
TEST(CacheTest, ShouldReportByIntervalThenThreshold) {
  const Measurement reported = Reported(kFirst, 500, kFirst, kSteady);
  struct Case {
    const char* name;
    Measurement previous;
    Measurement next;
    SteadyPoint now;
    bool want;
  };
  // With threshold 75 and interval 15s: 560 against 500 differs by 60, so no report; 600 differs
  // by 100, so a report; 575 differs by exactly 75, so no report, as the threshold must be
  // exceeded. 16s on the steady clock reports, but exactly 15s does not, and the wall-clock cases
  // follow the steady reading alone. A quantity never reported reports at once, and no new value
  // never reports.
  const Case cases[] = {
      {"small change within the interval", reported, At(kFirst + 5s, 560), kSteady + 5s, false},
      {"change above the threshold", reported, At(kFirst + 5s, 600), kSteady + 5s, true},
      {"downward change above the threshold", reported, At(kFirst + 5s, 400), kSteady + 5s, true},
      {"change equal to the threshold", reported, At(kFirst + 5s, 575), kSteady + 5s, false},
      {"interval passed", reported, At(kFirst + 16s, 560), kSteady + 16s, true},
      {"interval passed, wall clock set back an hour", reported, At(kFirst - 1h, 560),
       kSteady + 16s, true},
      {"within the interval, wall clock set ahead a day", reported, At(kFirst + 24h, 560),
       kSteady + 5s, false},
      {"interval exactly reached", reported, At(kFirst + 15s, 500), kSteady + 15s, false},
      {"never reported", Measurement{}, At(kFirst, 0), kSteady, true},
      {"no new value", Measurement{}, Measurement{}, kSteady + 1h, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldReport(c.previous, c.next, 75, 15s, c.now), c.want) << c.name;
  }
}

TEST(CacheTest, RegisterReportStampsTheReport) {
  Measurement entry = Reported(kFirst, 500, kFirst, kSteady);
  // The arguments are the new measurement, then the wall time and steady time of the report.
  registerReport(entry, At(kFirst + 20s, 640), kFirst + 21s, kSteady + 21s);
  // The entry takes the new value and its time, plus both clock readings of the report.
  EXPECT_EQ(entry, Reported(kFirst + 20s, 640, kFirst + 21s, kSteady + 21s));
}

}  // namespace
}  // namespace enmira
