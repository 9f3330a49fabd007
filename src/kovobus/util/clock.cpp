#include "kovobus/util/clock.h"

#include <time.h>

#include <algorithm>

namespace kovobus {

// Times past January 2038 (deadlines, validity windows, stamps) must work on
// the 32-bit hub too: its build asks for 64-bit time (_TIME_BITS=64).
static_assert(sizeof(time_t) >= 8, "time_t must be 64 bits: build with -D_TIME_BITS=64");

namespace {

class RealClock final : public Clock {
 public:
  // Read here rather than through std::chrono::system_clock, whose code is in
  // the C++ library: the hub's (Debian armel) is built with a 32-bit time_t
  // and reads a wrong time after January 2038. This file is built with 64-bit
  // time there.
  TimePoint Now() const override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return TimePoint(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
};

}  // namespace

SteadyPoint PlatformDeadline(std::chrono::nanoseconds d) {
  return SteadyDeadline(std::chrono::steady_clock::now(),
                        std::min<std::chrono::nanoseconds>(d, kLongestPlatformWait));
}

bool Clock::SleepUntil(std::stop_token stop, SteadyPoint deadline) const {
  auto real_deadline = PlatformDeadline(SaturatingSub(deadline, SteadyNow()));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, real_deadline, [] { return false; });
  return !stop.stop_requested();
}

bool ManualClock::SleepUntil(std::stop_token stop, SteadyPoint deadline) const {
  std::unique_lock lock(mu_);
  auto self = sleepers_.insert(deadline);
  cv_.notify_all();
  bool reached = cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
  sleepers_.erase(self);
  return reached;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ = SaturatingAdd(now_, d);
    steady_ = SaturatingAdd(steady_, d);
  }
  cv_.notify_all();
}

bool ManualClock::WaitForSleeper(
    const std::function<bool(std::chrono::nanoseconds remaining)>& match,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (SteadyPoint deadline : sleepers_) {
      if (match(deadline - steady_)) return true;
    }
    return false;
  });
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace kovobus
