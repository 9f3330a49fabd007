// A cancellable one-shot or periodic timer, and an interruptible sleep.
//
// Each armed timer waits on a thread of its own (no polling: the thread
// sleeps until its deadline or until it is stopped). The callback runs on that
// thread. A Timer may be re-armed; arming stops the previous run first. The
// deadline is fixed when the timer is armed and read from the timer's clock,
// which also paces the wait (a test clock moves it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kovobus/util/clock.h"

namespace kovobus {

// Sleeps for `d` as `clock` counts; false when `stop` was signalled first.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d, const Clock& clock = SystemClock());

class Timer {
 public:
  // `clock` must outlive the timer.
  explicit Timer(const Clock& clock = SystemClock()) : clock_(clock) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fn` once, `delay` from now.
  void Start(std::chrono::nanoseconds delay, std::function<void()> fn);

  // Runs `fn` every `period`, first after one period. A run that takes longer
  // than a period is followed by the next one at once; further ticks missed
  // meanwhile are lost. A period that is not positive leaves the timer
  // stopped.
  void StartPeriodic(std::chrono::nanoseconds period, std::function<void()> fn);

  // Cancels the timer. True when this prevented a pending one-shot run.
  // Waits for a running callback to end, except when called from the
  // callback itself.
  bool Stop();

 private:
  enum State : int { kPending, kFired, kCancelled };
  struct Run {
    std::atomic<int> state{kPending};
  };

  void Arm(std::function<void(std::stop_token, Run&)> body);

  const Clock& clock_;
  std::mutex mu_;  // guards thread_ and run_
  std::jthread thread_;
  std::shared_ptr<Run> run_;
};

}  // namespace kovobus
