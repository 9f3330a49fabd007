// The event manager: in-process publish/subscribe for framework events
// (thing events, configuration changes).
//
// Publishing never waits: an event is offered to every subscription whose
// filters all accept it, and a full channel loses it (logged). Events are
// never queued for later. All methods are thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovobus/util/channel.h"

namespace plinth::event {

class Event {
 public:
  virtual ~Event() = default;
  virtual std::string Class() const = 0;
  virtual std::string Domain() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;
using EventChannel = kovobus::Channel<EventPtr>;

// The plain event record: a domain and a class, nothing else.
class EventT : public Event {
 public:
  EventT(std::string domain, std::string cls)
      : domain_(std::move(domain)), class_(std::move(cls)) {}
  std::string Class() const override { return class_; }
  std::string Domain() const override { return domain_; }

 private:
  std::string domain_;
  std::string class_;
};

// An event that carries a value for its subscribers.
class EventWithPayload final : public EventT {
 public:
  EventWithPayload(std::string domain, std::string cls, std::any payload)
      : EventT(std::move(domain), std::move(cls)), payload_(std::move(payload)) {}
  const std::any& Payload() const { return payload_; }

 private:
  std::any payload_;
};

EventPtr NewWithPayload(std::string domain, std::string cls, std::any payload);

// Accepts or refuses an event for one subscription.
using Filter = std::function<bool(const Event&)>;

class Manager {
 public:
  virtual ~Manager() = default;

  virtual void Publish(EventPtr event) = 0;

  // The channel of subscription `id`, created with `buffer` places and the
  // given filters. A known id gets its existing channel unchanged.
  virtual std::shared_ptr<EventChannel> Subscribe(const std::string& id, std::size_t buffer,
                                                  std::vector<Filter> filters = {}) = 0;

  // Closes the subscription's channel (its reader sees the end) and forgets
  // it. Unknown ids are ignored.
  virtual void Unsubscribe(const std::string& id) = 0;

  // A channel (10 places) that receives the events accepted by `filters`
  // that are published during the next `timeout`, and is then closed. Take
  // from it until it ends; taking one event waits for the first match.
  virtual std::shared_ptr<EventChannel> WaitFor(std::chrono::nanoseconds timeout,
                                                std::vector<Filter> filters = {}) = 0;
};

// A manager without subscriptions. Channels still open when it goes are closed.
std::shared_ptr<Manager> NewManager();

}  // namespace plinth::event
