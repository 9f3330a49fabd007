/*
 * Each arming starts a jthread that waits on the timer's clock and then runs the callback. Arm
 * swaps that thread and a shared Run into the timer under mu_, and Stop takes both out. For a
 * one-shot, whichever of firing and Stop first moves Run off kPending wins, so a cancelled
 * callback never starts.
 */
#include "kovobus/util/timer.h"

namespace kovobus {

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d, const Clock& clock) {
  return clock.SleepUntil(stop, SteadyDeadline(clock.SteadyNow(), d));
}

void Timer::Start(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // The deadline is taken before Arm stops any previous run, so waiting for that run to end does
  // not push this deadline back.
  SteadyPoint deadline = SteadyDeadline(clock_.SteadyNow(), delay);
  Arm([clock = &clock_, deadline, fn = std::move(fn)](std::stop_token stop, Run& run) {
    if (!clock->SleepUntil(stop, deadline)) return;
    int expected = kPending;
    if (run.state.compare_exchange_strong(expected, kFired)) fn();
  });
}

void Timer::StartPeriodic(std::chrono::nanoseconds period, std::function<void()> fn) {
  if (period <= std::chrono::nanoseconds::zero()) {
    Stop();
    return;
  }
  Arm([clock = &clock_, period, fn = std::move(fn)](std::stop_token stop, Run&) {
    auto next = SteadyDeadline(clock->SteadyNow(), period);
    for (;;) {
      if (!clock->SleepUntil(stop, next)) return;
      fn();
      // One tick may be pending after an overlong run; the ones after it are lost.
      auto now = clock->SteadyNow();
      next = SteadyDeadline(next, period);
      // Example: period 10, next was 100, and the run ended at 135. Next becomes 110, then 110 +
      // 2*10 = 130, which is still past, so one tick follows at once and the one after it is at
      // 140.
      if (next < now) next = SteadyDeadline(next, ((now - next) / period) * period);
    }
  });
}

void Timer::Arm(std::function<void(std::stop_token, Run&)> body) {
  Stop();
  auto run = std::make_shared<Run>();
  std::lock_guard lock(mu_);
  run_ = run;
  thread_ = std::jthread([body = std::move(body), run](std::stop_token stop) { body(stop, *run); });
}

bool Timer::Stop() {
  std::jthread thread;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // Both are taken out under the lock and the thread is joined outside it, so a callback that
    // calls Stop can still take mu_.
    thread = std::move(thread_);
    run = std::move(run_);
  }
  bool prevented = false;
  if (run) {
    int expected = kPending;
    prevented = run->state.compare_exchange_strong(expected, kCancelled);
  }
  if (thread.joinable()) {
    thread.request_stop();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // stopped from its own callback: it ends on return
    }
  }
  return prevented;  // `thread` joins here when it is another thread
}

}  // namespace kovobus
