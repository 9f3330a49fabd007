// One-shot timers of which only the newest acts: a deadline that is moved or
// dropped while an earlier timer may already be firing.
//
// The slot has no lock of its own: its owner guards it with the owner's lock,
// and each callback takes that lock and asks IsCurrent before it acts. As a
// callback may be waiting for that lock, a replaced timer must never be
// stopped under it: Start and Stop hand the replaced timer back, and the
// owner lets go of it only after releasing the lock (the timer's destructor
// waits for a callback that is still running, except on the callback's own
// thread). A replaced timer that fires anyway finds itself not current.
//
//   std::unique_ptr<kovobus::Timer> replaced;  // declared before the lock:
//   std::lock_guard lock(mu_);                 // released after it
//   replaced = slot_.Start(d, [this](TimerSlot::Id id) { OnTimer(id); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "kovobus/util/clock.h"
#include "kovobus/util/timer.h"

namespace plinth {

class TimerSlot {
 public:
  using Id = std::uint64_t;

  // `clock` paces the timers and must outlive the slot.
  explicit TimerSlot(const kovobus::Clock& clock) : clock_(clock) {}
  TimerSlot(const TimerSlot&) = delete;
  TimerSlot& operator=(const TimerSlot&) = delete;

  // Makes a new timer current that calls `fn` with its id after `delay`.
  [[nodiscard]] std::unique_ptr<kovobus::Timer> Start(std::chrono::nanoseconds delay,
                                                      std::function<void(Id)> fn);
  // Leaves no timer current.
  [[nodiscard]] std::unique_ptr<kovobus::Timer> Stop();
  // Leaves no timer current but keeps the last one, for a callback that ends
  // its own timer (it cannot wait for itself); the next Start or Stop hands
  // it back.
  void Forget() { current_ = 0; }

  bool IsCurrent(Id id) const { return current_ != 0 && id == current_; }
  // Whether a timer is current.
  bool Running() const { return current_ != 0; }

 private:
  const kovobus::Clock& clock_;
  std::unique_ptr<kovobus::Timer> timer_;
  Id current_ = 0;  // 0: none
  Id last_ = 0;
};

}  // namespace plinth
