#include "kovobus/mqtt_transport.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "kovobus/compressor.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"
#include "kovobus/util/stack.h"
#include "kovobus/util/text.h"

namespace kovobus {
namespace {

using namespace std::chrono_literals;

// The client hands every received message to the main queue without waiting;
// the incoming loop drains it.
constexpr std::size_t kMainQueueCapacity = 100;
// Consecutive overflows that are only logged; the next one, while connected,
// means the consumer side is stuck.
constexpr std::uint32_t kLoggedOverflows = 20;

// Publications the client may hold before its send thread has written them.
// Bursts come from the router's workers answering at once and from the
// reports of every thing at start-up: a few dozen messages of about a
// kilobyte. A thousand leaves ample headroom on a slow link while bounding
// the memory a dead link can pin; beyond it a publication fails with an
// error instead of growing the queue.
constexpr int kMaxBufferedMessages = 1000;

// Client settings of the bus connection.
constexpr auto kKeepAlive = 30s;
constexpr auto kConnectTimeout = 30s;
constexpr auto kMinReconnectInterval = 1s;
constexpr auto kMaxReconnectInterval = 10min;
// A disconnect without quiesce time completes at once; this only bounds a
// client that does not answer.
constexpr auto kDisconnectWait = 5s;

const char* const kPayloadJson = "j1";
const char* const kPayloadCompressed = "j1c1";

// The connection notification kinds, logged by name.
enum NotificationKind : int {
  kConnected = 0,
  kConnecting = 1,
  kConnectionFailed = 2,
  kConnectionLost = 3,
  kBroker = 4,
  kBrokerFailed = 5,
};

std::string NotificationName(int kind) {
  switch (kind) {
    case kConnected:
      return "connected";
    case kConnecting:
      return "connecting";
    case kConnectionFailed:
      return "connection_failed";
    case kConnectionLost:
      return "connection_lost";
    case kBroker:
      return "broker";
    case kBrokerFailed:
      return "broker_failed";
    default:
      return fmt::format("unknown({})", kind);
  }
}

Error ClientError(const mqtt::exception& e) { return Error(e.what()); }

// The client's token of an operation completes on the client's thread; this
// waits for it on the caller's thread.
Result<void> AwaitToken(const mqtt::token_ptr& token, std::chrono::nanoseconds timeout) {
  try {
    // The client adds the wait to the current time: held where that cannot overflow.
    auto wait = std::min<std::chrono::nanoseconds>(timeout, kLongestPlatformWait);
    if (!token->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
      return Fail(Error("timeout"));
    }
  } catch (const mqtt::exception& e) {
    return Fail(ClientError(e));
  }
  return {};
}

}  // namespace

// Completions of the connect requests, and the connections the client makes
// on its own. The client keeps a plain pointer to it and reports through it
// again on automatic reconnects, so there is one for the transport's whole
// life. Requests are told apart by a number passed as their user context;
// they are made one after the other and complete in that order.
class MqttTransport::ConnectListener final : public mqtt::iaction_listener {
 public:
  // Awaits no request, only a connection.
  static constexpr std::uintptr_t kNoRequest = 0;

  enum class Woken { kCompleted, kConnected, kTimeout, kStopped };

  static void* Context(std::uintptr_t attempt) { return reinterpret_cast<void*>(attempt); }

  void on_success(const mqtt::token& token) override { Complete(token); }
  void on_failure(const mqtt::token& token) override { Complete(token); }

  // Every connection the client makes, asked for or not (from its connected
  // callback).
  void OnConnected() {
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    cv_.notify_all();
  }

  // The number of connections so far; a Wait given it wakes on the next one.
  std::uint64_t Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

  // Waits for the first of: request `attempt` completed, a connection after
  // the `seen`th, `stop`, `timeout`.
  Woken Wait(std::uintptr_t attempt, std::uint64_t seen, std::chrono::nanoseconds timeout,
             std::stop_token stop) {
    std::unique_lock lock(mu_);
    auto completed = [&] { return attempt != kNoRequest && completed_ >= attempt; };
    cv_.wait_until(lock, stop, PlatformDeadline(timeout),
                   [&] { return completed() || connections_ != seen; });
    if (completed()) return Woken::kCompleted;
    if (connections_ != seen) return Woken::kConnected;
    return stop.stop_requested() ? Woken::kStopped : Woken::kTimeout;
  }

 private:
  void Complete(const mqtt::token& token) {
    auto attempt = reinterpret_cast<std::uintptr_t>(token.get_user_context());
    {
      std::lock_guard lock(mu_);
      completed_ = std::max(completed_, attempt);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uintptr_t completed_ = 0;
  std::uint64_t connections_ = 0;
};

std::shared_ptr<MqttTransport> NewMqttTransport(std::string serverURI, std::string clientID,
                                                std::string username, std::string password,
                                                bool cleanSession, int subQos, int pubQos,
                                                TransportErrorHandler errorHandler,
                                                MqttTransportOptions options) {
  return std::shared_ptr<MqttTransport>(new MqttTransport(
      std::move(serverURI), std::move(clientID), std::move(username), std::move(password),
      cleanSession, subQos, pubQos, std::move(errorHandler), options));
}

MqttTransport::MqttTransport(std::string serverURI, std::string clientID, std::string username,
                             std::string password, bool cleanSession, int subQos, int pubQos,
                             TransportErrorHandler errorHandler, MqttTransportOptions options)
    : clientID_(std::move(clientID)),
      subQos_(subQos),
      pubQos_(pubQos),
      errorHandler_(std::move(errorHandler)),
      options_(options),
      connectOptions_(std::make_unique<mqtt::connect_options>()),
      connectListener_(std::make_unique<ConnectListener>()),
      compressor_(NewMsgCompressor()),
      mainQueue_(kMainQueueCapacity) {
  connectOptions_->set_clean_session(cleanSession);
  if (!username.empty()) connectOptions_->set_user_name(username);
  if (!password.empty()) connectOptions_->set_password(password);
  connectOptions_->set_automatic_reconnect(kMinReconnectInterval, kMaxReconnectInterval);
  connectOptions_->set_keep_alive_interval(kKeepAlive);
  connectOptions_->set_connect_timeout(kConnectTimeout);

  mqtt::create_options create;
  create.set_max_buffered_messages(kMaxBufferedMessages);
  create.set_send_while_disconnected(false);
  try {
    // No persistence: nothing of a session outlives the process.
    client_ = std::make_unique<mqtt::async_client>(serverURI, clientID_, create);
  } catch (const mqtt::exception& e) {
    createError_ = ClientError(e);
  }
  if (client_) {
    // Set before any connect, so no event is missed.
    client_->set_message_callback([this](mqtt::const_message_ptr m) {
      OnMessage(RawMessage{m->get_topic(), m->get_payload_str()});
    });
    client_->set_connected_handler([this](const std::string&) { OnConnect(); });
    client_->set_connection_lost_handler(
        [this](const std::string& cause) { OnConnectionLost(cause); });
  }
  control_ = std::jthread([this](std::stop_token stop) { ControlLoop(stop); });
}

MqttTransport::~MqttTransport() {
  Stop();
  control_.request_stop();
  control_.join();
  // No callback may run once the members it uses are gone.
  client_.reset();
}

// ---- Start and Stop ------------------------------------------------------

Result<void> MqttTransport::Start(std::chrono::nanoseconds timeout) {
  std::lock_guard start_lock(startMu_);
  if (createError_) return Fail(*createError_);
  EndIncomingLoop();  // of an earlier run that was not stopped
  connState_.Init();
  std::stop_token done = connState_.DoneC();
  // Still connected from an earlier run that was not stopped: the client
  // reports no new connection, so the subscriptions are renewed from here.
  if (ClientConnected()) QueueRenewal(connState_.Epoch());

  Result<void> result;
  for (int attempt = 1; attempt <= options_.startFailRetryCount; ++attempt) {
    if (attempt > 1) {
      result = AwaitClientRetry(options_.startRetryWaitUnit * attempt * attempt, done);
      if (result || done.stop_requested()) break;
    }
    result = Connect(timeout, done);
    if (result) break;
    if (done.stop_requested()) return result;  // "connection_lost"
    log::Warnf("[kovobus] MQTT connect failed {}/{} err: {}", attempt, options_.startFailRetryCount,
               result.error());
  }
  if (done.stop_requested()) return Fail(Error("connection_lost"));
  if (!result) {
    // Ends the client's own retrying too, so that nothing connects behind a
    // failed start.
    Disconnect();
    return result;
  }
  if (auto r = connState_.WaitConnected(timeout); !r) return r;

  std::lock_guard loop_lock(loopMu_);
  if (done.stop_requested()) return Fail(Error("connection_lost"));
  incomingLoop_ = std::jthread([this](std::stop_token stop) { HandleIncomingMessages(stop); });
  return {};
}

// With automatic reconnect on, the client retries a failed first connect by
// itself (after 1, 2, 4 ... s). Waits `wait` before Start's next attempt, or
// less when one of the client's retries gets through: success then, "timeout"
// when the wait ran out, "connection_lost" on `done`.
Result<void> MqttTransport::AwaitClientRetry(std::chrono::nanoseconds wait, std::stop_token done) {
  const auto deadline = SteadyDeadline(std::chrono::steady_clock::now(), wait);
  for (;;) {
    std::uint64_t seen = connectListener_->Connections();
    if (ClientConnected()) return {};
    auto left = deadline - std::chrono::steady_clock::now();
    switch (connectListener_->Wait(ConnectListener::kNoRequest, seen, left, done)) {
      case ConnectListener::Woken::kStopped:
        return Fail(Error("connection_lost"));
      case ConnectListener::Woken::kTimeout:
        return Fail(Error("timeout"));
      default:
        break;  // a connection: still up?
    }
  }
}

// One connect request, waited for until it completes, `done` fires or
// `timeout` passes. The client drops a request that finds it connected, or
// that meets one of its own retries which then connects, without an answer:
// a client that is connected counts as this attempt's success.
Result<void> MqttTransport::Connect(std::chrono::nanoseconds timeout, std::stop_token done) {
  std::uint64_t seen = connectListener_->Connections();
  if (ClientConnected()) return {};
  std::uintptr_t attempt = ++connectAttempts_;
  OnConnectionNotification(kConnecting);
  mqtt::token_ptr token;
  try {
    token =
        client_->connect(*connectOptions_, ConnectListener::Context(attempt), *connectListener_);
  } catch (const mqtt::exception& e) {
    OnConnectionNotification(kConnectionFailed);
    return Fail(ClientError(e));
  }
  const auto deadline = SteadyDeadline(std::chrono::steady_clock::now(), timeout);
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    auto woken = connectListener_->Wait(attempt, seen, left, done);
    if (woken == ConnectListener::Woken::kStopped) return Fail(Error("connection_lost"));
    if (ClientConnected()) return {};
    if (woken == ConnectListener::Woken::kTimeout) return Fail(Error("timeout"));
    if (woken == ConnectListener::Woken::kCompleted) break;
    seen = connectListener_->Connections();  // a connection that is gone again
  }
  // Completed: the token holds the outcome.
  auto result = AwaitToken(token, timeout);
  if (!result) OnConnectionNotification(kConnectionFailed);
  return result;
}

bool MqttTransport::ClientConnected() const {
  try {
    return client_->is_connected();
  } catch (const mqtt::exception&) {
    return false;
  }
}

void MqttTransport::Stop() {
  std::lock_guard stop_lock(stopMu_);
  log::Debugf("[kovobus] Stop connection");
  connState_.OnDone();
  Disconnect();
  EndIncomingLoop();
  log::Debugf("[kovobus] Connection stopped");
}

void MqttTransport::Disconnect() {
  if (!client_) return;
  try {
    client_->disconnect(0)->wait_for(kDisconnectWait);
  } catch (const mqtt::exception&) {
    // Not connected: the disconnect still ends the client's reconnecting.
  }
}

void MqttTransport::EndIncomingLoop() {
  std::jthread loop;
  {
    std::lock_guard lock(loopMu_);
    if (incomingLoop_.get_id() == std::this_thread::get_id()) {
      incomingLoop_.request_stop();  // it ends when it returns to its loop
      return;
    }
    loop = std::move(incomingLoop_);
  }
  // `loop` is stopped and joined here.
}

// ---- Client callbacks ----------------------------------------------------

void MqttTransport::OnMessage(RawMessage msg) {
  if (mainQueue_.TryPut(std::move(msg))) {
    mainQueueOverflowCnt_.store(0);
    return;
  }
  std::uint32_t count = mainQueueOverflowCnt_.fetch_add(1) + 1;
  if (count <= kLoggedOverflows) {
    log::Errorf("[kovobus] Main msg queue overflow");
    return;
  }
  if (!connState_.IsConnected()) return;
  {
    std::lock_guard lock(controlMu_);
    mainQueueStuck_ = true;
  }
  controlCv_.notify_all();
}

void MqttTransport::OnConnect() {
  OnConnectionNotification(kConnected);
  connectListener_->OnConnected();
  QueueRenewal(connState_.Epoch());
}

// Renewing subscriptions waits for the broker, which must not happen on the
// client's thread: the control thread does it. Only the latest connection
// matters, so a newer one replaces a pending one.
void MqttTransport::QueueRenewal(std::uint64_t epoch) {
  {
    std::lock_guard lock(controlMu_);
    pendingConnect_ = epoch;
  }
  controlCv_.notify_all();
}

void MqttTransport::OnConnectionLost(const std::string& cause) {
  // Down before the line is logged, so whoever reads it sees the state too.
  connState_.OnConnectionLost();
  OnConnectionNotification(kConnectionLost);
  log::Warnf("[kovobus] Client={} lost connection with the broker err: {}", clientID_,
             cause.empty() ? "connection lost" : cause);
}

void MqttTransport::OnConnectionNotification(int kind) const {
  log::Debugf("[kovobus] Client={} notification {}", clientID_, NotificationName(kind));
}

// ---- Control thread ------------------------------------------------------

void MqttTransport::ControlLoop(std::stop_token stop) {
  for (;;) {
    std::optional<std::uint64_t> connect;
    bool stuck = false;
    {
      std::unique_lock lock(controlMu_);
      if (!controlCv_.wait(lock, stop, [&] { return pendingConnect_ || mainQueueStuck_; })) {
        return;
      }
      connect = std::exchange(pendingConnect_, std::nullopt);
      stuck = std::exchange(mainQueueStuck_, false);
    }
    if (connect) RenewSubscriptions(*connect);
    if (stuck) OnMainQueueStuck();
  }
}

void MqttTransport::RenewSubscriptions(std::uint64_t epoch) {
  if (connState_.DoneC().stop_requested()) {
    // A connect that was still under way when the transport stopped.
    Disconnect();
    return;
  }
  std::lock_guard lock(subscribeMu_);
  log::Infof("[kovobus] '{}' connected to the broker", clientID_);
  if (!subs_.empty()) {
    std::vector<std::string> topics;
    mqtt::iasync_client::qos_collection qos;
    for (const auto& [topic, q] : subs_) {
      topics.push_back(topic);
      qos.push_back(q);
    }
    Result<void> result;
    try {
      result =
          AwaitToken(client_->subscribe(mqtt::string_collection::create(std::move(topics)), qos),
                     options_.subscribeTimeout);
    } catch (const mqtt::exception& e) {
      result = Fail(ClientError(e));
    }
    if (!result) log::Errorf("[kovobus] Subscribe error:{}", result.error());
  }
  // Stays down if the connection was lost while renewing.
  connState_.OnConnect(epoch);
}

void MqttTransport::OnMainQueueStuck() {
  // Later overflows may have re-flagged it after the first report stopped us.
  if (!connState_.IsConnected()) return;
  if (errorHandler_) errorHandler_(Error("main msg queue stuck"));
  Stop();
}

// ---- Incoming loop -------------------------------------------------------

void MqttTransport::HandleIncomingMessages(std::stop_token stop) {
  while (auto raw = mainQueue_.Take(stop)) HandleIncomingMessage(std::move(*raw), stop);
}

void MqttTransport::HandleIncomingMessage(RawMessage raw, std::stop_token stop) {
  try {
    std::string topic = std::move(raw.topic);
    if (!GlobalPrefix().empty()) topic = DetachGlobalPrefixFromTopic(topic).second;
    auto addr = NewAddressFromString(topic);
    if (!addr) {
      log::Errorf("[kovobus] Processing topic={} err:{}", topic, addr.error());
      return;
    }
    const std::string& payload = raw.payload;
    Result<KovoMessagePtr> envelope;
    if (addr->PayloadType == kPayloadJson) {
      envelope = NewMessageFromBytes(payload);
    } else if (addr->PayloadType == kPayloadCompressed) {
      envelope = compressor_->DecompressKovoMsg(payload);
    } else {
      log::Warnf("[kovobus] Unknown payload type={} topic={}", addr->PayloadType, topic);
      return;
    }
    if (!envelope) {
      log::Errorf("[kovobus] Processing payload from topic={} err: {}", topic, envelope.error());
      if (log::Enabled(log::Level::kTrace)) {
        // A payload that failed to parse may still carry a token.
        log::Tracef("[kovobus] Payload preview len={}: {}", payload.size(),
                    std::string_view(RedactEnvelope(payload)).substr(0, 100));
      }
      return;
    }
    FanOut(Message{std::move(topic), std::make_shared<const Address>(std::move(*addr)),
                   std::move(*envelope)},
           stop);
  } catch (const std::exception& e) {
    log::With({{"stack", CurrentStack()}})
        .Errorf("[kovobus] handleIncomingMessage crash {}", e.what());
  } catch (...) {
    log::With({{"stack", CurrentStack()}})
        .Errorf("[kovobus] handleIncomingMessage crash {}", "unknown exception");
  }
}

void MqttTransport::FanOut(const Message& msg, std::stop_token stop) {
  // The registry lock is held throughout: a slow consumer delays the others
  // and channel registration, but a channel is never used after its
  // unregistration returned.
  std::lock_guard lock(channelRegMu_);
  for (const auto& [id, ch] : subChannels_) {
    if (!IsChannelInterested(id, msg)) continue;
    if (ch->PutFor(msg, options_.receiveChTimeout, stop)) continue;
    if (stop.stop_requested()) return;
    if (ch->IsClosed()) continue;
    log::Warnf("[kovobus] Channel {} not read for {} sec", id,
               std::chrono::duration_cast<std::chrono::seconds>(options_.receiveChTimeout).count());
  }
}

bool MqttTransport::IsChannelInterested(const std::string& id, const Message& msg) const {
  try {
    auto it = subFilters_.find(id);
    if (it == subFilters_.end()) return true;
    const KovoFilter& f = it->second;
    return RouteIncludesTopic(f.Topic, msg.Topic) &&
           (f.Service == "*" || f.Service == msg.Payload->Service) &&
           (f.Interface == "*" || f.Interface == msg.Payload->Interface);
  } catch (const std::exception& e) {
    log::With({{"stack", CurrentStack()}})
        .Errorf("[kovobus] isChannelInterested crash {}", e.what());
    return false;
  }
}

// ---- Subscriptions -------------------------------------------------------

Result<void> MqttTransport::Subscribe(std::string_view topic) {
  if (TrimSpace(topic).empty()) return {};
  if (createError_) return Fail(*createError_);
  std::string full = WithGlobalPrefix(topic);
  std::lock_guard lock(subscribeMu_);
  try {
    if (auto r = AwaitToken(client_->subscribe(full, subQos_), options_.subscribeTimeout); !r) {
      return r;
    }
  } catch (const mqtt::exception& e) {
    return Fail(ClientError(e));
  }
  subs_[full] = subQos_;
  return {};
}

Result<void> MqttTransport::Unsubscribe(std::string_view topic) {
  if (createError_) return Fail(*createError_);
  std::string full = WithGlobalPrefix(topic);
  std::lock_guard lock(subscribeMu_);
  // Without a connection a clean session holds no subscription at the broker:
  // forgetting the topic, so that a new connection does not renew it, is the
  // whole unsubscription. (A stop with the broker gone must not fail on it.)
  if (connectOptions_->is_clean_session() && !ClientConnected()) {
    subs_.erase(full);
    return {};
  }
  Result<void> done;
  try {
    done = AwaitToken(client_->unsubscribe(full), options_.subscribeTimeout);
  } catch (const mqtt::exception& e) {
    done = Fail(ClientError(e));
  }
  // The connection may have gone while asking: then the same holds.
  if (done || (connectOptions_->is_clean_session() && !ClientConnected())) {
    subs_.erase(full);
    return {};
  }
  return done;
}

// ---- Publishing ----------------------------------------------------------

Result<void> MqttTransport::Publish(Address& addr, KovoMessage& msg) {
  FillSource(msg);
  if (addr.PayloadType.empty()) addr.PayloadType = kPayloadJson;
  Result<std::string> bytes;
  if (addr.PayloadType == kPayloadJson) {
    bytes = msg.SerializeToJson();
  } else if (addr.PayloadType == kPayloadCompressed) {
    bytes = compressor_->CompressKovoMsg(msg);
  } else {
    return Failf("unknown payload type={}", addr.PayloadType);
  }
  if (!bytes) return Fail(bytes.error());
  return Send(WithGlobalPrefix(addr.Serialize()), *bytes);
}

Result<void> MqttTransport::PublishToTopic(std::string_view topic, KovoMessage& msg) {
  FillSource(msg);
  auto bytes = msg.SerializeToJson();
  if (!bytes) return Fail(bytes.error());
  if (auto addr = NewAddressFromString(topic); addr && addr->PayloadType == kPayloadCompressed) {
    bytes = compressor_->CompressBinMsg(*bytes);
    if (!bytes) return Fail(bytes.error());
  }
  return Send(WithGlobalPrefix(topic), *bytes);
}

Result<void> MqttTransport::Flush(std::chrono::nanoseconds timeout) {
  if (createError_) return Fail(*createError_);
  const auto deadline = SteadyDeadline(std::chrono::steady_clock::now(), timeout);
  for (const mqtt::delivery_token_ptr& token : client_->get_pending_delivery_tokens()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return Fail(Error("timeout"));
    if (auto r = AwaitToken(token, left); !r) return r;
  }
  return {};
}

// Hands the bytes to the client without waiting for delivery; only an
// immediate refusal (not connected, too many buffered) is an error.
Result<void> MqttTransport::Send(const std::string& topic, const std::string& bytes) {
  if (createError_) return Fail(*createError_);
  log::Tracef("[kovobus] Publishing msg to topic:{}", topic);
  try {
    client_->publish(topic, bytes.data(), bytes.size(), pubQos_, false);
  } catch (const mqtt::exception& e) {
    return Fail(ClientError(e));
  }
  return {};
}

void MqttTransport::FillSource(KovoMessage& msg) const {
  if (!msg.Source.empty()) return;
  std::shared_lock lock(sourceMu_);
  msg.Source = defaultSource_;
}

// ---- Registration and settings ------------------------------------------

void MqttTransport::RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> ch) {
  std::lock_guard lock(channelRegMu_);
  subChannels_[id] = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& id, std::shared_ptr<MessageCh> ch,
                                              KovoFilter filter) {
  std::lock_guard lock(channelRegMu_);
  subChannels_[id] = std::move(ch);
  subFilters_[id] = std::move(filter);
}

void MqttTransport::UnregisterChannel(const std::string& id) {
  std::lock_guard lock(channelRegMu_);
  subChannels_.erase(id);
  subFilters_.erase(id);
}

void MqttTransport::SetDefaultSource(std::string name) {
  std::unique_lock lock(sourceMu_);
  defaultSource_ = std::move(name);
}

void MqttTransport::SetGlobalTopicPrefix(std::string prefix) {
  std::unique_lock lock(prefixMu_);
  globalPrefix_ = std::move(prefix);
}

std::string MqttTransport::GlobalPrefix() const {
  std::shared_lock lock(prefixMu_);
  return globalPrefix_;
}

std::string MqttTransport::WithGlobalPrefix(std::string_view topic) const {
  std::string prefix = GlobalPrefix();
  if (prefix.empty()) return std::string(topic);
  return AddGlobalPrefixToTopic(prefix, topic);
}

}  // namespace kovobus
