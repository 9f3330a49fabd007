/*
 * Tests Timer on the steady clock and on a ManualClock: one-shot and periodic runs, Stop and
 * rearming, then SleepFor and the deadline helpers that clamp far waits. Callbacks report through
 * a Channel with room for four values, so TryPut never blocks the timer and a stray extra run
 * shows up in a later TakeFor.
 */
#include "kovobus/util/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "kovobus/util/channel.h"
#include "support/emulation.h"

namespace kovobus {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, OneShotFiresOnceAfterItsDelay) {
  Channel<int> fired(4);
  Timer timer;
  auto start = std::chrono::steady_clock::now();
  timer.Start(20ms, [&] { fired.TryPut(1); });
  EXPECT_EQ(fired.TakeFor(5s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(fired.TakeFor(50ms), std::nullopt);
  // Stop returns true when it cancels a pending run, and false once the run has happened or was
  // already stopped.
  EXPECT_FALSE(timer.Stop());  // already fired
}

TEST(TimerTest, StopPreventsAPendingRun) {
  std::atomic<int> runs{0};
  Timer timer;
  timer.Start(1h, [&] { ++runs; });
  EXPECT_TRUE(timer.Stop());
  EXPECT_FALSE(timer.Stop());
  EXPECT_EQ(runs, 0);
}

TEST(TimerTest, RearmingReplacesThePendingRun) {
  Channel<int> fired(4);
  Timer timer;
  timer.Start(1h, [&] { fired.TryPut(1); });
  // Starting an armed timer again drops its first callback, so the hour-long one never runs.
  timer.Start(1ms, [&] { fired.TryPut(2); });
  EXPECT_EQ(fired.TakeFor(5s), 2);
  EXPECT_EQ(fired.TakeFor(20ms), std::nullopt);
}

TEST(TimerTest, PeriodicRunsUntilStoppedAndMayStopItself) {
  std::atomic<int> runs{0};
  std::promise<void> done;
  Timer timer;
  timer.StartPeriodic(2ms, [&] {
    if (++runs == 3) {
      timer.Stop();  // from the callback: must not deadlock
      done.set_value();
    }
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // Ten more periods pass with no run, so the stop from inside the callback held.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 3);
}

TEST(TimerTest, PeriodicLostTicksStayLost) {
  // Ticks every 10 ms; the first run takes 100 ms. Without catching up, the
  // 150 ms window holds about five runs; catching up would give fourteen.
  // (All three stretched alike on a slow machine.)
  using testing_support::Scaled;
  std::atomic<int> runs{0};
  Timer timer;
  timer.StartPeriodic(Scaled(10ms), [&] {
    if (++runs == 1) std::this_thread::sleep_for(Scaled(100ms));
  });
  std::this_thread::sleep_for(Scaled(150ms));
  timer.Stop();
  EXPECT_GE(runs, 2);
  EXPECT_LE(runs, 7);
}

TEST(TimerTest, ATimerOnAManualClockWaitsForTheClock) {
  ManualClock clock(TimePoint{});
  Channel<int> fired(4);
  Timer timer(clock);
  timer.Start(1h, [&] { fired.TryPut(1); });
  // Advancing only after the timer sleeps with exactly 1h left keeps the clock from moving before
  // the timer has taken its deadline.
  ASSERT_TRUE(clock.WaitForSleeper([](std::chrono::nanoseconds r) { return r == 1h; }, 5s));
  // At 1ns short of the hour nothing fires; the last nanosecond does.
  clock.Advance(1h - 1ns);
  EXPECT_EQ(fired.TakeFor(20ms), std::nullopt);
  clock.Advance(1ns);
  EXPECT_EQ(fired.TakeFor(5s), 1);

  timer.StartPeriodic(10min, [&] { fired.TryPut(2); });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.WaitForSleeper([](std::chrono::nanoseconds r) { return r == 10min; }, 5s));
    clock.Advance(10min);
    EXPECT_EQ(fired.TakeFor(5s), 2);
  }
  timer.Stop();
  // After Stop nothing sleeps on the clock, so a zero wait finds no sleeper.
  EXPECT_FALSE(clock.WaitForSleeper([](std::chrono::nanoseconds) { return true; }, 0ms));

  // A deadline the clock already passed ends the sleep at once.
  EXPECT_TRUE(SleepFor({}, -1s, clock));
}

TEST(TimerTest, FarDeadlinesAreHeldAtTheEndOfTime) {
  EXPECT_EQ(SteadyDeadline(SteadyPoint::max() - 1s, 1h), SteadyPoint::max());
  // Going back stays exact: 1h after the steady epoch minus 1h is the epoch itself.
  EXPECT_EQ(SteadyDeadline(SteadyPoint{} + 1h, -1h), SteadyPoint{});
  // What a real wait hands to the platform fits 32-bit seconds of uptime
  // (the hub's time_t), however long the wait.
  for (auto d : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(876000h)}) {
    const auto before = std::chrono::steady_clock::now();
    // The deadline lies at most kLongestPlatformWait from now, whatever the wait asked for.
    const auto deadline = PlatformDeadline(d);
    EXPECT_GE(deadline - before, kLongestPlatformWait);
    EXPECT_LE(deadline - std::chrono::steady_clock::now(), kLongestPlatformWait);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(deadline.time_since_epoch()).count(),
              std::int64_t{INT32_MAX});
  }
  std::atomic<int> runs{0};
  Timer timer;
  // The longest delay neither overflows nor fires, and the run stays pending for Stop.
  timer.Start(std::chrono::nanoseconds::max(), [&] { ++runs; });
  EXPECT_TRUE(timer.Stop());
  EXPECT_EQ(runs, 0);
}

// SleepFor returns true when its time runs out and false when the token is stopped, which it
// reports at once, even on a ManualClock that never advances.
TEST(TimerTest, SleepForEndsOnStop) {
  std::stop_source stop;
  EXPECT_TRUE(SleepFor(stop.get_token(), 1ms));
  stop.request_stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  ManualClock clock(TimePoint{});
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h, clock));
}

}  // namespace
}  // namespace kovobus
