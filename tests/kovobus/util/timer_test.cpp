#include "kovobus/util/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kovobus/util/channel.h"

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
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 3);
}

TEST(TimerTest, PeriodicLostTicksStayLost) {
  // Ticks every 10 ms; the first run takes 100 ms. Without catching up, the
  // 150 ms window holds about five runs; catching up would give fourteen.
  std::atomic<int> runs{0};
  Timer timer;
  timer.StartPeriodic(10ms, [&] {
    if (++runs == 1) std::this_thread::sleep_for(100ms);
  });
  std::this_thread::sleep_for(150ms);
  timer.Stop();
  EXPECT_GE(runs, 2);
  EXPECT_LE(runs, 7);
}

TEST(TimerTest, SleepForEndsOnStop) {
  std::stop_source stop;
  EXPECT_TRUE(SleepFor(stop.get_token(), 1ms));
  stop.request_stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace kovobus
