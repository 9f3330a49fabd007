// The live measurement stream client: one WebSocket ("graphql-transport-ws")
// to the supplier's subscription endpoint, over which the live readings of
// the subscribed homes arrive.
//
// The client dials, authenticates with the access token, subscribes and
// unsubscribes homes on request, answers pings, parses readings into
// `HomeMeasurement`s, notices silence, a rejected token and broken
// connections, and reconnects with backoff. It reports through three bounded
// queues, which it only ever offers to without waiting: connection state
// changes, homes whose subscription the server ended, and measurements.
//
// A connection task (a thread) dials, authenticates and waits out the
// backoff; once connected, the messages are read and handled on the I/O
// loop, where the measurement listener then runs too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/backoff/backoff.h"
#include "internal/stream/measurements.h"
#include "kovobus/util/channel.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace kovobus {
class EventLoop;
}  // namespace kovobus
namespace plinth::lifecycle {
class Lifecycle;
}  // namespace plinth::lifecycle
namespace plinth::telemetry {
class Telemetry;
}  // namespace plinth::telemetry
namespace enmira::api {
class Client;
}  // namespace enmira::api
namespace enmira::config {
class Service;
}  // namespace enmira::config

namespace enmira::stream {

using MeasurementPtr = std::shared_ptr<HomeMeasurement>;

// Capacities of the client's queues.
inline constexpr std::size_t kConnectedQueueCapacity = 10;
inline constexpr std::size_t kUnsubscriptionQueueCapacity = 10;
inline constexpr std::size_t kMeasurementQueueCapacity = 16;

// Every method may be called from any thread. Lock order: a caller's own
// lock (the stream manager's), then the client's.
class Client {
 public:
  virtual ~Client() = default;

  // Starts the connection task; only logs when already running.
  virtual void Start() = 0;
  // Ends the connection task and waits for it: the socket is closed and
  // "disconnected" reported on the way out; a write in progress, also one the
  // server never takes, fails. Only logs when not running.
  virtual void Stop() = 0;

  // Subscribes the home's live readings on the current connection. Fails
  // without a connection or when the frame cannot be written; nothing is
  // recorded then.
  virtual kovobus::Result<> Subscribe(const std::string& home_id) = 0;
  // Ends a subscription of the home on the current connection.
  virtual kovobus::Result<> Unsubscribe(const std::string& home_id) = 0;
  // Closes the connection at once (it is renewed after the backoff's first
  // delay; a write in progress fails) or, while waiting to reconnect, ends
  // the wait.
  virtual void TriggerReconnect() = 0;
  // Running, and the last reported state is connected.
  virtual bool Connected() const = 0;
  // Started and not stopped since.
  virtual bool Running() const = 0;

  // Called on the I/O loop right after each measurement the client queued,
  // so that a consumer can take it there and then, and once soon after it
  // is set, for what is queued already; empty: none. Setting another waits
  // for a call under way to end. The listener must not wait for the loop
  // (nor for the client's writes).
  virtual void SetMeasurementListener(std::function<void()> listener) = 0;

  // The queues; never closed, alive as long as the client.
  virtual kovobus::Channel<bool>& ConnectedC() = 0;
  virtual kovobus::Channel<std::string>& UnsubscriptionC() = 0;
  virtual kovobus::Channel<MeasurementPtr>& MeasurementC() = 0;
};

struct ClientOptions {
  // PEM file of the certificate authorities to trust; empty: the system's.
  std::string ca_file;
  // Longest wait for any one incoming message.
  kovobus::Nanos read_timeout = std::chrono::minutes(5);
  // Longest wait for the server to take one outgoing message; a server that
  // stops reading gets its connection closed and renewed.
  kovobus::Nanos write_timeout = std::chrono::seconds(30);
  // A connection is closed and renewed after this.
  kovobus::Nanos connection_lifetime = std::chrono::hours(2) + std::chrono::minutes(59);
  // Silence since the last reading (or the first subscription) that counts
  // as stale data, and the least time between two such telemetry events.
  kovobus::Nanos stale_after = std::chrono::minutes(5);
  kovobus::Nanos stale_event_interval = std::chrono::hours(12);
  // Stamps readings and subscriptions; must outlive the client.
  const kovobus::Clock* clock = &kovobus::SystemClock();
  // The jitter of the reconnection backoff.
  plinth::RandomSource random = plinth::StrongRandomBytes;
  // The I/O loop that serves the connections; null: one of the client's own.
  std::shared_ptr<kovobus::EventLoop> loop = nullptr;
};

// A stopped client. The reconnection backoff is built now from the stream
// settings of `cfg`; the token, the endpoint and the handshake timeout
// (the polling interval) are read at every connection attempt. `api` (may be
// null) refreshes the endpoint before each dial; `lc` and `tel` may be null.
std::shared_ptr<Client> NewClient(std::shared_ptr<api::Client> api,
                                  std::shared_ptr<config::Service> cfg,
                                  std::shared_ptr<plinth::lifecycle::Lifecycle> lc,
                                  std::shared_ptr<plinth::telemetry::Telemetry> tel,
                                  ClientOptions options = {});

}  // namespace enmira::stream
