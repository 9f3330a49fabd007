/*
 * Implements the in-process publish/subscribe manager. Named subscriptions and anonymous waiters
 * share one shared_mutex: Publish takes it as a reader, while adding or removing entries takes it
 * exclusively. Waiter deadlines live in a separate multimap under their own mutex. A single expiry
 * thread, started by the first WaitFor, sleeps to the earliest deadline and then closes the due
 * waiters' channels. The destructor stops that thread before closing every remaining channel.
 */
#include "framework/event/event.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "kovobus/util/clock.h"
#include "kovobus/util/log.h"

namespace plinth::event {
namespace {

struct Subscription {
  std::string id;
  std::shared_ptr<EventChannel> channel;
  std::vector<Filter> filters;

  bool Accepts(const Event& event) const {
    // With no filters, all_of returns true, so such a subscription accepts every event.
    return std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(event); });
  }
};

class EventManager final : public Manager {
 public:
  // Assigning an empty jthread requests stop and joins, so the expiry thread cannot touch a waiter
  // while the destructor closes it.
  ~EventManager() override {
    // Stop the expiry thread before closing what it would close.
    expirer_ = std::jthread();
    std::unique_lock lock(mu_);
    for (auto& [id, s] : subscriptions_) s->channel->Close();
    for (auto& [key, s] : waiters_) s->channel->Close();
  }

  void Publish(EventPtr event) override {
    if (!event) return;
    // Filters run under the reader lock: no subscription comes or goes while
    // one event is being offered.
    std::shared_lock lock(mu_);
    for (const auto& [id, s] : subscriptions_) Offer(*s, event);
    for (const auto& [key, s] : waiters_) Offer(*s, event);
  }

  std::shared_ptr<EventChannel> Subscribe(const std::string& id, std::size_t buffer,
                                          std::vector<Filter> filters) override {
    std::unique_lock lock(mu_);
    // operator[] inserts a null entry for a new id. An existing id keeps its first channel and
    // filters, and the new buffer and filters are discarded.
    auto& s = subscriptions_[id];
    if (!s) {
      s = std::make_shared<Subscription>(
          Subscription{id, std::make_shared<EventChannel>(buffer), std::move(filters)});
    }
    return s->channel;
  }

  void Unsubscribe(const std::string& id) override {
    std::unique_lock lock(mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return;
    it->second->channel->Close();
    subscriptions_.erase(it);
  }

  std::shared_ptr<EventChannel> WaitFor(std::chrono::nanoseconds timeout,
                                        std::vector<Filter> filters) override {
    auto channel = std::make_shared<EventChannel>(kWaitBuffer);
    std::uint64_t key = 0;
    {
      std::unique_lock lock(mu_);
      // Waiter keys start at 1 and only increase, so each waiter has a distinct key and name.
      key = ++last_waiter_;
      waiters_[key] = std::make_shared<Subscription>(
          Subscription{"wait-" + std::to_string(key), channel, std::move(filters)});
    }
    {
      std::lock_guard lock(expiry_mu_);
      deadlines_.emplace(kovobus::PlatformDeadline(timeout), key);
      // The thread is started lazily, once.
      if (!expirer_.joinable()) {
        expirer_ = std::jthread([this](std::stop_token stop) { ExpireWaiters(stop); });
      }
    }
    // Notifying after expiry_mu_ is released lets the expiry thread re-read the deadlines without
    // waiting on the notifier.
    expiry_cv_.notify_all();
    return channel;
  }

 private:
  static constexpr std::size_t kWaitBuffer = 10;
  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::uint64_t>;

  static void Offer(const Subscription& s, const EventPtr& event) {
    if (!s.Accepts(*event)) return;
    // TryPut does not block, so one slow reader cannot hold up Publish or the other subscribers.
    if (!s.channel->TryPut(event)) {
      kovobus::log::Warnf("[plinth] Event subscriber ID={} busy, event domain={} class={} dropped",
                          s.id, event->Domain(), event->Class());
    }
  }

  // Closes each waiter's channel at its deadline. Sleeps until the earliest
  // deadline or until an earlier one is added.
  void ExpireWaiters(std::stop_token stop) {
    std::unique_lock lock(expiry_mu_);
    while (!stop.stop_requested()) {
      if (deadlines_.empty()) {
        expiry_cv_.wait(lock, stop, [&] { return !deadlines_.empty(); });
        continue;
      }
      auto first = deadlines_.begin()->first;
      // The predicate is true only when a deadline earlier than the awaited one was added; the
      // loop then restarts with that deadline. A false result means the time was reached or a stop
      // was requested.
      if (expiry_cv_.wait_until(lock, stop, first,
                                [&] { return deadlines_.begin()->first < first; })) {
        continue;
      }
      std::vector<std::uint64_t> due;
      auto now = std::chrono::steady_clock::now();
      // Every deadline already passed is collected, so waiters sharing one instant all close
      // together.
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        due.push_back(deadlines_.begin()->second);
        deadlines_.erase(deadlines_.begin());
      }
      // expiry_mu_ is released before CloseWaiters takes mu_, keeping the two mutexes apart.
      lock.unlock();
      CloseWaiters(due);
      lock.lock();
    }
  }

  void CloseWaiters(const std::vector<std::uint64_t>& keys) {
    std::unique_lock lock(mu_);
    for (auto key : keys) {
      auto it = waiters_.find(key);
      // Keys with no waiter are skipped.
      if (it == waiters_.end()) continue;
      it->second->channel->Close();
      waiters_.erase(it);
    }
  }

  // Guards the subscriptions; Publish holds it (reader) while offering.
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;
  std::map<std::uint64_t, std::shared_ptr<Subscription>> waiters_;
  std::uint64_t last_waiter_ = 0;

  // Guards the deadlines; never held together with mu_.
  std::mutex expiry_mu_;
  std::condition_variable_any expiry_cv_;
  Deadlines deadlines_;
  std::jthread expirer_;  // started by the first WaitFor
};

}  // namespace

EventPtr NewWithPayload(std::string domain, std::string cls, std::any payload) {
  return std::make_shared<EventWithPayload>(std::move(domain), std::move(cls), std::move(payload));
}

std::shared_ptr<Manager> NewManager() { return std::make_shared<EventManager>(); }

}  // namespace plinth::event
