#include "internal/stream/cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace enmira {
namespace {

using namespace std::chrono_literals;
using kovobus::TimePoint;

const TimePoint kFirst = TimePoint(1709647629s);

Measurement At(TimePoint at, double val, TimePoint reported = kovobus::kZeroTime) {
  return Measurement{at, reported, val};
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
  cache->SetMeasurement(second);

  CacheLock lock(*cache);
  const HomeMeasurement& m = cache->Measurement();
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
    ASSERT_EQ(m.PowerConsumption, m.PowerProduction);
  }
}

TEST(CacheTest, ShouldReportByIntervalThenThreshold) {
  const Measurement reported = At(kFirst, 500, kFirst);
  struct Case {
    const char* name;
    Measurement previous;
    Measurement next;
    TimePoint now;
    bool want;
  };
  const Case cases[] = {
      {"small change within the interval", reported, At(kFirst + 5s, 560), kFirst + 5s, false},
      {"change above the threshold", reported, At(kFirst + 5s, 600), kFirst + 5s, true},
      {"downward change above the threshold", reported, At(kFirst + 5s, 400), kFirst + 5s, true},
      {"change equal to the threshold", reported, At(kFirst + 5s, 575), kFirst + 5s, false},
      {"interval passed", reported, At(kFirst + 16s, 560), kFirst + 16s, true},
      {"interval exactly reached", reported, At(kFirst + 15s, 500), kFirst + 15s, false},
      {"never reported", Measurement{}, At(kFirst, 0), kFirst, true},
      {"no new value", Measurement{}, Measurement{}, kFirst + 1h, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldReport(c.previous, c.next, 75, 15s, c.now), c.want) << c.name;
  }
}

TEST(CacheTest, RegisterReportStampsTheReport) {
  Measurement entry = At(kFirst, 500, kFirst);
  registerReport(entry, At(kFirst + 20s, 640), kFirst + 21s);
  EXPECT_EQ(entry, At(kFirst + 20s, 640, kFirst + 21s));
}

}  // namespace
}  // namespace enmira
