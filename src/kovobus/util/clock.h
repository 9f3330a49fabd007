// Wall-clock time and an injectable clock.
//
// Components whose rules depend on the time of day (deadlines, validity
// windows, creation stamps) take a `Clock&` so tests can set the time.
// Elapsed times that must not jump when the wall clock is set (uptime) use
// `SteadyNow`. Timers and sleeps that take a clock wait through its
// `SleepUntil`, so a test clock also decides when they end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

#include "kovobus/util/time_arith.h"

namespace kovobus {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyPoint = std::chrono::steady_clock::time_point;

// The zero time ("0001-01-01T00:00:00Z"): stands for "no time set".
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

// `from` + `d`, held at the ends of the range instead of overflowing.
inline SteadyPoint SteadyDeadline(SteadyPoint from, std::chrono::nanoseconds d) {
  return SaturatingAdd(from, d);
}

// The longest wait handed to the platform at once. Its sleeps take their
// time in a time_t, which is 32 bits inside the hub's C++ library (built
// without 64-bit time): a wait past 2^31 s would wrap and end at once.
// 2^30 s (34 years) from the current uptime fits, and outlasts the hub.
inline constexpr std::chrono::seconds kLongestPlatformWait{std::int64_t{1} << 30};

// The steady deadline for a wait of `d` from now on a condition variable or
// a sleep: `d` held at kLongestPlatformWait, so a wait meant to be endless
// ends after 34 years instead of at once.
SteadyPoint PlatformDeadline(std::chrono::nanoseconds d);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // A reading that only moves forward, unaffected by setting the wall clock
  // (a hub without a real-time clock jumps years when it first syncs).
  virtual SteadyPoint SteadyNow() const { return std::chrono::steady_clock::now(); }
  // Blocks until SteadyNow() reaches `deadline`; false when `stop` was
  // signalled first. This default waits in real time for what is left.
  virtual bool SleepUntil(std::stop_token stop, SteadyPoint deadline) const;
};

// The process's real clock. Thread-safe; lives for the whole process.
Clock& SystemClock();

// A clock that only moves when told to. Thread-safe. `Advance` moves both
// readings and wakes the sleepers whose deadline it reaches; `Set` moves only
// the wall clock, as setting a real clock does.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  SteadyPoint SteadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  bool SleepUntil(std::stop_token stop, SteadyPoint deadline) const override;
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d);

  // Waits, at most `timeout` of real time, until some thread sleeps on this
  // clock with a deadline whose distance from the current reading satisfies
  // `match`: a test learns that a timer is armed, and for when, before it
  // moves the clock.
  bool WaitForSleeper(const std::function<bool(std::chrono::nanoseconds remaining)>& match,
                      std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;  // a sleeper came or went, or the clock moved
  TimePoint now_;
  SteadyPoint steady_{};
  mutable std::multiset<SteadyPoint> sleepers_;  // deadlines of the threads asleep
};

}  // namespace kovobus
