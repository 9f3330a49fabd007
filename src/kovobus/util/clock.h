// Wall-clock time and an injectable clock.
//
// Components whose rules depend on the time of day (deadlines, validity
// windows, creation stamps) take a `Clock&` so tests can set the time.
// Waiting itself always uses the steady clock. Elapsed times that must not
// jump when the wall clock is set (uptime) use `SteadyNow`.
#pragma once

#include <chrono>
#include <mutex>

namespace kovobus {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyPoint = std::chrono::steady_clock::time_point;

// The zero time ("0001-01-01T00:00:00Z"): stands for "no time set".
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // A reading that only moves forward, unaffected by setting the wall clock
  // (a hub without a real-time clock jumps years when it first syncs).
  virtual SteadyPoint SteadyNow() const { return std::chrono::steady_clock::now(); }
};

// The process's real clock. Thread-safe; lives for the whole process.
Clock& SystemClock();

// A clock that only moves when told to. Thread-safe. `Advance` moves both
// readings; `Set` moves only the wall clock, as setting a real clock does.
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
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    steady_ += std::chrono::duration_cast<SteadyPoint::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  SteadyPoint steady_{};
};

}  // namespace kovobus
