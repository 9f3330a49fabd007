// The bus transport: the program's one connection to the hub's MQTT broker.
//
// It connects with retries, keeps the list of subscriptions and renews them
// after every reconnect, and decouples the socket from message handling
// through a bounded main queue (100 raw messages). One incoming loop thread
// parses each received topic and envelope and fans the message out to the
// registered consumer channels whose filters accept it. It serialises (and
// for "j1c1" compresses) outgoing envelopes and publishes them, filling in
// the sender name.
//
// Threads: the MQTT client (libmosquitto) has no thread of its own. Its
// socket is served by the I/O loop (EventLoop): reads, writes, keep-alive,
// the renewal of subscriptions after each connect (so that IsConnected turns
// true only once they are in place) and automatic reconnects all run there
// as handlers that never block. A publication made on the loop's thread is
// written at once; one from any other thread is handed to the loop. Name
// lookups and connects run on a connector thread of the transport's own,
// while the loop leaves the client alone. The incoming loop runs while
// started. A stuck main queue is reported to the error handler on a thread
// started for it. Every public operation may be called from any thread, also
// from a consumer of a channel and from the error handler; the ones that wait
// for the broker (Start, Subscribe, Unsubscribe, Flush) not on the I/O loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kovobus/address.h"
#include "kovobus/conn_state.h"
#include "kovobus/message.h"
#include "kovobus/message_bus.h"
#include "kovobus/mqtt_transport_defs.h"
#include "kovobus/util/channel.h"
#include "kovobus/util/error.h"

namespace kovobus {

class EventLoop;
class MsgCompressor;

// Called with errors the transport cannot overcome ("main msg queue stuck"),
// on a thread of the transport's own. It may call Stop; it must not throw or
// destroy the transport.
using TransportErrorHandler = std::function<void(const Error&)>;

// Long waits of the transport; the defaults are the production values, tests
// shorten them.
struct MqttTransportOptions {
  // Connect attempts made by Start.
  int startFailRetryCount = 10;
  // Before attempt n (n >= 2) Start waits n*n of this unit.
  std::chrono::nanoseconds startRetryWaitUnit = std::chrono::seconds(1);
  // How long the fan-out waits for room in a full consumer channel.
  std::chrono::nanoseconds receiveChTimeout = std::chrono::seconds(10);
  // How long Subscribe, Unsubscribe and the renewal after a connect wait for
  // the broker's answer.
  std::chrono::nanoseconds subscribeTimeout = std::chrono::seconds(20);
  // While no connection has been made since Start, the client tries again by
  // itself this long after each failed try, also between Start's attempts.
  std::chrono::nanoseconds connectRetryInterval = std::chrono::seconds(30);
  // The keep-alive the broker is told (whole seconds, at least 5): PINGREQ
  // goes out when nothing else did for this long.
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(30);
  // A PINGREQ unanswered for this long ends the connection.
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(10);
  // A write the broker does not take for this long ends the connection.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(15);
  // The loop that serves the socket; null: one of the transport's own.
  std::shared_ptr<EventLoop> loop = nullptr;
};

// The bounds of the publications kept while the broker is away (see
// MqttTransport::Publish). A hub's broker restarts with every firmware update,
// for about a minute; a home reports a few times a second at most, so a
// thousand reports cover such an outage for a few homes. A report is under a
// kilobyte: 1 MiB holds about as many, and bounds what a long outage can pin
// on a hub with little memory.
inline constexpr std::size_t kMaxKeptPublications = 1000;
inline constexpr std::size_t kMaxKeptBytes = 1 << 20;

class MqttTransport;

// Builds the transport and its client; does not connect. QoS values are 0, 1
// or 2. If the client cannot be made (e.g. a malformed broker URI), every
// operation that needs it returns that error.
std::shared_ptr<MqttTransport> NewMqttTransport(std::string serverURI, std::string clientID,
                                                std::string username, std::string password,
                                                bool cleanSession, int subQos, int pubQos,
                                                TransportErrorHandler errorHandler,
                                                MqttTransportOptions options = {});

class MqttTransport final : public MessageBus {
 public:
  // Stops the transport and ends its threads. Must not run inside the error
  // handler nor on the I/O loop.
  ~MqttTransport() override;
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects with up to startFailRetryCount attempts, each bounded by
  // `timeout`, then waits (again at most `timeout`) until the subscriptions
  // are renewed and starts the incoming loop. The client retries a failed
  // first connect by itself as well (connectRetryInterval): when one of its
  // retries gets through between two attempts, that is the success. After
  // the last failed attempt the client's own retrying is ended too, and a
  // connection still under way is closed. A Stop meanwhile makes it return
  // "connection_lost" at once. May be called again after Stop.
  Result<void> Start(std::chrono::nanoseconds timeout);

  // Disconnects (a DISCONNECT the broker does not take within the write
  // timeout is given up) and waits for the incoming loop to end. Safe to call
  // more than once, concurrently, and before Start. Subscriptions are kept
  // for a later Start.
  void Stop();

  // Subscribes with the subscription QoS and records the topic, so that it is
  // renewed after reconnects. A blank topic is accepted and ignored.
  Result<void> Subscribe(std::string_view topic) override;
  // Ends the subscription at the broker and forgets the topic. Without a
  // connection (also one lost while asking) a clean session has nothing to
  // end at the broker: the topic is only forgotten, and that succeeds.
  Result<void> Unsubscribe(std::string_view topic) override;

  // Publishes on the address's topic. Fills the envelope's empty `Source`
  // with the default source and an empty PayloadType of `addr` with "j1".
  // Does not wait for delivery; errors are serialisation, compression,
  // payload type and the client's immediate refusal.
  //
  // While the transport is started but the broker is away (between a lost
  // connection and the renewal of the subscriptions on the next one, or
  // before Start's first connection), a QoS 1 publication that answers no
  // request (no `corid`) is kept, with the time it was made in its envelope,
  // and goes out in order once the subscriptions are renewed. Of those kept,
  // the oldest are dropped beyond kMaxKeptPublications or kMaxKeptBytes (one
  // warning an outage gives the count); Stop drops them all (its log gives
  // the count). Any other publication without a connection fails at once
  // ("MQTT error [-3]: Disconnected"): QoS 0, a reply, a stopped transport;
  // so does one longer than kMaxKeptBytes. Flush fails while some are kept.
  Result<void> Publish(Address& addr, KovoMessage& msg) override;
  // Publishes on a topic given as text; compressed when it parses as a
  // "j1c1" address. Same errors as Publish.
  Result<void> PublishToTopic(std::string_view topic, KovoMessage& msg) override;
  // Waits until every publication handed to the client so far has been
  // delivered: written to the broker for QoS 0, acknowledged by it for QoS 1
  // and 2. For last words before the process ends, which would otherwise be
  // lost with the client's queue. "timeout" when `timeout` passes first. Not
  // on a channel consumer that the fan-out waits for, nor on the I/O loop.
  Result<void> Flush(std::chrono::nanoseconds timeout) override;

  // Channel registration by id. Registering again replaces the channel (an
  // earlier filter stays unless a new one is given). These block while a
  // fan-out waits on a full channel. Channels are served in the order of
  // their ids.
  void RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> ch) override;
  void RegisterChannelWithFilter(const std::string& id, std::shared_ptr<MessageCh> ch,
                                 KovoFilter filter) override;
  void UnregisterChannel(const std::string& id) override;

  // The sender name written into envelopes without a `Source`.
  void SetDefaultSource(std::string name);
  // A prefix put in front of every topic (empty: none).
  void SetGlobalTopicPrefix(std::string prefix);

  // Whether the broker connection is up and its subscriptions renewed.
  bool IsConnected() const { return connState_.IsConnected(); }
  // Waits until IsConnected; "connection_lost" when stopped, "timeout".
  Result<void> WaitConnected(std::chrono::nanoseconds timeout) const {
    return connState_.WaitConnected(timeout);
  }

  const std::string& ClientID() const { return clientID_; }

 private:
  friend std::shared_ptr<MqttTransport> NewMqttTransport(std::string, std::string, std::string,
                                                         std::string, bool, int, int,
                                                         TransportErrorHandler,
                                                         MqttTransportOptions);
  class Link;
  struct Attempts;
  // A received MQTT message, copied out of the client's own message object.
  struct RawMessage {
    std::string topic;
    std::string payload;
  };

  MqttTransport(std::string serverURI, std::string clientID, std::string username,
                std::string password, bool cleanSession, int subQos, int pubQos,
                TransportErrorHandler errorHandler, MqttTransportOptions options);

  // From the I/O loop: hand off only.
  void OnMessage(RawMessage msg);
  void OnMainQueueStuck();
  void JoinStuckReporter(bool report_again);

  // Incoming loop.
  void HandleIncomingMessages(std::stop_token stop);
  void HandleIncomingMessage(RawMessage raw, std::stop_token stop);
  void FanOut(const Message& msg, std::stop_token stop);
  bool IsChannelInterested(const std::string& id, const Message& msg) const;

  Result<void> AwaitClientRetry(std::chrono::nanoseconds wait, std::stop_token done);
  Result<void> Connect(std::chrono::nanoseconds timeout, std::stop_token done);
  Result<void> Send(std::string topic, std::string bytes, bool keep);
  void EndIncomingLoop();
  void FillSource(KovoMessage& msg) const;
  std::string WithGlobalPrefix(std::string_view topic) const;
  std::string GlobalPrefix() const;

  const std::string clientID_;
  const int subQos_;
  const TransportErrorHandler errorHandler_;
  const MqttTransportOptions options_;
  std::optional<Error> createError_;  // the client could not be made
  std::unique_ptr<MsgCompressor> compressor_;

  ConnStateT connState_;
  Channel<RawMessage> mainQueue_;
  std::atomic<std::uint32_t> mainQueueOverflowCnt_{0};

  mutable std::shared_mutex prefixMu_;
  std::string globalPrefix_;
  mutable std::shared_mutex sourceMu_;
  std::string defaultSource_;

  // Held during the whole fan-out, including the waits on full channels.
  mutable std::mutex channelRegMu_;
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels_;
  std::map<std::string, KovoFilter> subFilters_;

  // Orders Subscribe and Unsubscribe.
  std::mutex subscribeMu_;

  std::mutex startMu_;  // serialises Start; guards connectAttempts_
  std::uint64_t connectAttempts_ = 0;
  std::mutex stopMu_;  // serialises Stop
  std::mutex loopMu_;  // guards incomingLoop_, stuckReporter_ and stuckReported_
  std::jthread incomingLoop_;
  std::jthread stuckReporter_;
  bool stuckReported_ = false;              // since the last Start
  std::atomic<bool> reporterRunning_{false};  // stuckReporter_ has not returned

  std::shared_ptr<EventLoop> loop_;
  std::shared_ptr<Attempts> attempts_;
  // The client and its socket, on the loop; shared with the loop's pending
  // handlers, which it outlives the transport for.
  std::shared_ptr<Link> link_;
};

}  // namespace kovobus
