#include "framework/utils/timer_slot.h"

#include <gtest/gtest.h>

#include <mutex>

#include "kovobus/util/channel.h"

namespace plinth {
namespace {

using namespace std::chrono_literals;
using kovobus::Timer;

bool SleepingFor(const kovobus::ManualClock& clock, std::chrono::nanoseconds remaining) {
  return clock.WaitForSleeper([&](std::chrono::nanoseconds r) { return r == remaining; }, 5s);
}

// An owner as the slot expects one: its lock guards the slot, and each
// callback takes the lock and acts only when its timer is current.
class TimerSlotTest : public ::testing::Test {
 protected:
  void OnTimer(TimerSlot::Id id) {
    entered_.Put(id);
    std::lock_guard lock(mu_);
    if (!slot_.IsCurrent(id)) return;
    slot_.Forget();
    acted_.Put(id);
  }
  std::unique_ptr<Timer> StartLocked(std::chrono::nanoseconds d) {
    return slot_.Start(d, [this](TimerSlot::Id id) { OnTimer(id); });
  }

  kovobus::ManualClock clock_{kovobus::TimePoint{}};
  kovobus::Channel<TimerSlot::Id> entered_{4};
  kovobus::Channel<TimerSlot::Id> acted_{4};
  std::mutex mu_;
  TimerSlot slot_{clock_};
};

TEST_F(TimerSlotTest, ATimerReplacedWhileFiringDoesNotAct) {
  {
    std::unique_ptr<Timer> replaced;
    std::lock_guard lock(mu_);
    replaced = StartLocked(1h);
    EXPECT_EQ(replaced, nullptr);
  }
  ASSERT_TRUE(SleepingFor(clock_, 1h));
  {
    std::unique_ptr<Timer> replaced;
    std::lock_guard lock(mu_);
    clock_.Advance(1h);
    auto first = entered_.TakeFor(5s);  // it fired and waits for the lock
    ASSERT_TRUE(first.has_value());
    replaced = StartLocked(1h);
    EXPECT_NE(replaced, nullptr);
  }  // the lock goes first, then the replaced timer is waited for
  EXPECT_EQ(acted_.TryTake(), std::nullopt);

  ASSERT_TRUE(SleepingFor(clock_, 1h));
  clock_.Advance(1h);
  auto second = acted_.TakeFor(5s);
  ASSERT_TRUE(second.has_value());
  std::lock_guard lock(mu_);
  EXPECT_FALSE(slot_.Running());
}

TEST_F(TimerSlotTest, StopLeavesNoTimerCurrent) {
  std::unique_ptr<Timer> stopped;
  {
    std::lock_guard lock(mu_);
    auto none = StartLocked(1h);
    EXPECT_TRUE(slot_.Running());
    stopped = slot_.Stop();
    EXPECT_FALSE(slot_.Running());
  }
  ASSERT_NE(stopped, nullptr);
  EXPECT_TRUE(stopped->Stop());  // it had not fired
  clock_.Advance(1h);
  EXPECT_EQ(entered_.TakeFor(50ms), std::nullopt);
}

}  // namespace
}  // namespace plinth
