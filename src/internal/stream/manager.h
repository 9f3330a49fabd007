// The stream manager: keeps the stream client running while homes are
// registered, subscribes every registered home whenever the client is
// connected, resubscribes a home after that home's own backoff when its
// subscription fails or ends, and hands each measurement to its home's
// handler.
//
// Measurements are handled on the client's I/O loop as they arrive (the
// client's measurement listener). One event loop thread waits on the
// client's two other queues and the manager's own subscription queue (which
// exists only while the client is connected); short-lived threads
// resubscribe homes after their delay. Lock order: the manager's lock, then
// the client's (the client never calls the manager, only its listener).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/backoff/backoff.h"
#include "internal/stream/measurements.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace plinth::telemetry {
class Telemetry;
}  // namespace plinth::telemetry
namespace enmira::config {
class Service;
}  // namespace enmira::config

namespace enmira::stream {

class Client;

// Every method may be called from any thread.
class Manager {
 public:
  virtual ~Manager() = default;

  // Registers the home with its handler and makes sure the client runs; a
  // home registered while the client is connected is subscribed at once, one
  // registered before when the connection comes up. A home already
  // registered keeps its first handler (logged).
  virtual void Register(const std::string& home_id, std::shared_ptr<Handler> handler) = 0;
  // Unsubscribes and forgets the home; the last one stops the client.
  virtual void Unregister(const std::string& home_id) = 0;
  // Whether the home's feed is subscribed on a live connection; false for a
  // home that is not registered.
  virtual bool Connected(const std::string& home_id) const = 0;
  // Renews the client's connection at once.
  virtual void TriggerReconnect() = 0;

  // Starts and stops the event loop and the handling of measurements; Stop
  // waits for both. Neither starts nor stops the client (registrations do).
  // Always succeed.
  virtual kovobus::Result<> Start() = 0;
  virtual kovobus::Result<> Stop() = 0;

  // Events the loop has handled.
  virtual std::uint64_t OperationsHandled() const = 0;
};

struct ManagerOptions {
  // Paces the resubscription delays; must outlive the manager.
  const kovobus::Clock* clock = &kovobus::SystemClock();
  // The jitter of each home's backoff.
  plinth::RandomSource random = plinth::StrongRandomBytes;
  // Longest wait to queue a home for subscription.
  kovobus::Nanos send_timeout = std::chrono::seconds(2);
};

// A stopped manager over `client`. Each home's backoff is built from the
// stream settings of `cfg` when the home is registered. `tel` may be null.
std::shared_ptr<Manager> NewManager(std::shared_ptr<Client> client,
                                    std::shared_ptr<config::Service> cfg,
                                    std::shared_ptr<plinth::telemetry::Telemetry> tel,
                                    ManagerOptions options = {});

}  // namespace enmira::stream
