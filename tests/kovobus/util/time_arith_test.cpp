/*
 * Checks the saturating helpers: sums and differences of nanosecond durations and of time points
 * clamp to the type's ends instead of wrapping, results that fit stay exact, and coarser durations
 * convert to nanoseconds clamped the same way.
 */
#include "kovobus/util/time_arith.h"

#include <gtest/gtest.h>

#include "kovobus/util/clock.h"

namespace kovobus {
namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

constexpr Nanos kMax = Nanos::max();
constexpr Nanos kMin = Nanos::min();

TEST(TimeArithTest, SumsAndDifferencesHoldAtTheEnds) {
  struct Case {
    Nanos a, b, sum, difference;
  };
  // kMin + kMax fits and gives -1ns, but kMin - kMax would fall below kMin and clamps there; 0ns -
  // kMin is one past kMax and clamps to kMax.
  const Case cases[] = {
      {1h, 30min, 90min, 30min},
      {kMax, 1ns, kMax, kMax - 1ns},
      {kMax - 1s, 1h, kMax, kMax - 1s - 1h},
      {kMax, kMax, kMax, 0ns},
      {kMin, -1ns, kMin, kMin + 1ns},
      {kMin + 1s, -1h, kMin, kMin + 1s + 1h},
      {kMin, kMax, -1ns, kMin},
      {1ns, kMin, kMin + 1ns, kMax},
      {-1ns, kMax, kMax - 1ns, kMin},
      {0ns, kMin, kMin, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.count() << " and " << c.b.count());
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum);
    EXPECT_EQ(SaturatingSub(c.a, c.b), c.difference);
  }
}

TEST(TimeArithTest, TimePointsHoldAtTheEarliestAndLatest) {
  const TimePoint now = TimePoint(1714559445s);  // 2024-05-01T10:30:45Z
  EXPECT_EQ(SaturatingAdd(now, kMax), TimePoint::max());
  EXPECT_EQ(SaturatingAdd(now, 1h), now + 1h);
  // now - kMax still fits: since kMin is -kMax - 1ns, it equals kMin + now + 1ns, so no clamping
  // happens.
  EXPECT_EQ(SaturatingSub(now, kMax), TimePoint::min() + (now.time_since_epoch() + 1ns));
  EXPECT_EQ(SaturatingSub(TimePoint::min() + 1s, 1h), TimePoint::min());
  // The span back to the zero time (the earliest instant) is longer than
  // any duration.
  EXPECT_EQ(SaturatingSub(now, kZeroTime), kMax);
  EXPECT_EQ(SaturatingSub(kZeroTime, now), kMin);
  EXPECT_EQ(SaturatingSub(now, now - 2h), 2h);
  EXPECT_EQ(SaturatingAdd(SteadyPoint{} + 1h, kMax), SteadyPoint::max());
}

TEST(TimeArithTest, CoarserUnitsConvertWithoutOverflow) {
  EXPECT_EQ(SaturatingNanos(std::chrono::hours::max()), kMax);
  EXPECT_EQ(SaturatingNanos(std::chrono::milliseconds::min()), kMin);
  // kMax is about 2562047.8 hours, so 2562047 hours convert exactly and one hour more clamps.
  EXPECT_EQ(SaturatingNanos(std::chrono::hours(2562047)), std::chrono::hours(2562047));
  EXPECT_EQ(SaturatingNanos(std::chrono::hours(2562048)), kMax);
  EXPECT_EQ(SaturatingNanos(-1500us), -1500us);
}

}  // namespace
}  // namespace kovobus
