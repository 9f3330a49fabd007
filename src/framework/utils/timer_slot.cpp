/*
 * Start swaps in a new timer under a fresh id and Stop clears the current id; both hand the
 * previous timer back, so the owner destroys it outside its lock.
 */
#include "framework/utils/timer_slot.h"

#include <utility>

namespace plinth {

std::unique_ptr<kovobus::Timer> TimerSlot::Start(std::chrono::nanoseconds delay,
                                                 std::function<void(Id)> fn) {
  auto replaced = std::move(timer_);
  // Ids start at 1, so 0 always means no timer is current.
  current_ = ++last_;
  timer_ = std::make_unique<kovobus::Timer>(clock_);
  timer_->Start(delay, [fn = std::move(fn), id = current_] { fn(id); });
  return replaced;
}

std::unique_ptr<kovobus::Timer> TimerSlot::Stop() {
  current_ = 0;
  return std::move(timer_);
}

}  // namespace plinth
