// Bounded queues between threads, and waiting for the first of several.
//
// `Channel<T>` is a bounded FIFO with blocking, timed and non-blocking put and
// take, and close. All operations are thread-safe. Blocking operations end
// early when the given stop token is signalled; a take given a signalled stop
// gives nothing even when items are queued, so a stopped consumer handles no
// more of them.
//
// `Waker` lets one thread wait for "whichever comes first" of several
// channels and a stop: watch the channels, then loop
//
//   Waker waker;
//   a.Watch(&waker); b.Watch(&waker);
//   while (waker.Wait(stop)) {
//     while (auto m = a.TryTake()) ...;
//     while (auto m = b.TryTake()) ...;
//   }
//   a.Unwatch(&waker); b.Unwatch(&waker);
//
// Wait returns at once the first time and whenever any watched channel got an
// item or was closed since the previous return, so nothing is missed as long
// as the loop tries every channel after each return.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "kovobus/util/clock.h"
#include "kovobus/util/time_arith.h"

namespace kovobus {

namespace internal {

// The deadline of a timed wait: one of any length must neither overflow nor
// wrap into an immediate timeout.
template <typename Rep, typename Period>
SteadyPoint DeadlineAfter(std::chrono::duration<Rep, Period> timeout) {
  return PlatformDeadline(SaturatingNanos(timeout));
}

}  // namespace internal

class Waker {
 public:
  // Wakes the waiter (called by channels; may be called by anyone).
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Blocks until notified since the previous return; false when `stop` was
  // signalled instead.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return generation_ != seen_; })) return false;
    seen_ = generation_;
    return true;
  }

  enum class Wake { kNotified, kTimeout, kStopped };

  // Like Wait, but gives up at `deadline`.
  template <typename Clock, typename Dur>
  Wake WaitUntil(std::stop_token stop, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, stop, deadline, [&] { return generation_ != seen_; })) {
      seen_ = generation_;
      return Wake::kNotified;
    }
    return stop.stop_requested() ? Wake::kStopped : Wake::kTimeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t generation_ = 1;  // the first Wait returns at once
  std::uint64_t seen_ = 0;
};

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room. False when the channel is closed or `stop` is signalled
  // while waiting; the value is then dropped. With room, it never waits.
  bool Put(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    return PushLocked(lock, std::move(value));
  }

  // Waits at most `timeout` for room; false on timeout, close or stop.
  template <typename Rep, typename Period>
  bool PutFor(T value, std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_until(lock, stop, internal::DeadlineAfter(timeout),
                              [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    return PushLocked(lock, std::move(value));
  }

  // Never waits; false when full or closed.
  bool TryPut(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(lock, std::move(value));
  }

  // Waits for an item. Empty when the channel is closed and drained, or when
  // `stop` is signalled (before or while waiting; queued items then stay).
  std::optional<T> Take(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    // The predicate alone would hand out a queued item after the stop.
    if (!not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); }) ||
        stop.stop_requested()) {
      return std::nullopt;
    }
    return PopLocked(lock);
  }

  // Like Take, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, stop, internal::DeadlineAfter(timeout),
                               [&] { return closed_ || !items_.empty(); }) ||
        stop.stop_requested()) {
      return std::nullopt;
    }
    return PopLocked(lock);
  }

  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // Refuses further puts and wakes every waiter; items already queued can
  // still be taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (Waker* w : wakers_) w->Notify();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed and nothing left to take.
  bool IsDone() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // The waker is notified on every put and on close until unwatched. It must
  // outlive the watch.
  void Watch(Waker* waker) {
    std::lock_guard lock(mu_);
    wakers_.push_back(waker);
    waker->Notify();
  }
  void Unwatch(Waker* waker) {
    std::lock_guard lock(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), waker), wakers_.end());
  }

 private:
  bool PushLocked(std::unique_lock<std::mutex>& lock, T&& value) {
    if (closed_) return false;
    items_.push_back(std::move(value));
    for (Waker* w : wakers_) w->Notify();
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<Waker*> wakers_;
};

}  // namespace kovobus
