#include "kovobus/util/clock.h"

#include <algorithm>

namespace kovobus {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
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
