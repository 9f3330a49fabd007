#include "kovobus/mqtt_transport.h"

#include <mosquitto.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovobus/compressor.h"
#include "kovobus/event_loop.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"
#include "kovobus/util/stack.h"
#include "kovobus/util/text.h"

namespace kovobus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The loop hands every received message to the main queue without waiting;
// the incoming loop drains it.
constexpr std::size_t kMainQueueCapacity = 100;
// Consecutive overflows that are only logged; the next one, while connected,
// means the consumer side is stuck.
constexpr std::uint32_t kLoggedOverflows = 20;

// Publications handed to the client and not yet delivered (written for QoS 0,
// acknowledged for QoS 1). Bursts come from the router's workers answering at
// once and from the reports of every thing at start-up: a few dozen messages
// of about a kilobyte. A thousand leaves ample headroom on a slow link while
// bounding the memory a broker that stops acknowledging can pin; beyond it a
// publication fails with an error instead of growing the queue.
constexpr std::size_t kMaxBufferedMessages = 1000;

// The bus connection's timing (see MqttTransportOptions for the rest).
// From the start of a connect to the broker's CONNACK.
constexpr auto kConnectTimeout = 30s;
// The library refuses a shorter keep-alive.
constexpr auto kShortestKeepAlive = 5s;
constexpr auto kMinReconnectInterval = 1s;
constexpr auto kMaxReconnectInterval = 10min;
// How long Stop and the destructor wait for the loop to take their request.
constexpr auto kLoopAnswerWait = 5s;
// The library counts time in whole seconds: its keep-alive is due up to a
// second after ours.
constexpr auto kLibraryClockStep = 1s;

const char* const kPayloadJson = "j1";
const char* const kPayloadCompressed = "j1c1";

// The connection notification kinds, logged by name.
enum NotificationKind : int {
  kConnected = 0,
  kConnecting = 1,
  kConnectionFailed = 2,
  kConnectionLost = 3,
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
    case 4:
      return "broker";
    case 5:
      return "broker_failed";
    default:
      return fmt::format("unknown({})", kind);
  }
}

void LogNotification(const std::string& client_id, int kind) {
  log::Debugf("[kovobus] Client={} notification {}", client_id, NotificationName(kind));
}

// The refusal of an operation that needs a connection.
Error NotConnected() { return Error("MQTT error [-3]: Disconnected"); }

// The refusal of a publication beyond kMaxBufferedMessages.
Error TooMany() { return Error("too many publications waiting for the broker"); }

// The text of a library result; `err` is errno as the library left it.
std::string LibraryText(int rc, int err) {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return std::strerror(err);
    case MOSQ_ERR_EAI:
      return fmt::format("name lookup failed: {}", gai_strerror(err));
    case MOSQ_ERR_CONN_LOST:
      return "connection lost";
    default:
      return mosquitto_strerror(rc);
  }
}

void InitLibrary() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

}  // namespace

// Where the broker is. (The client holds it and the request outcome below,
// so neither is in the anonymous namespace.)
struct BrokerAddress {
  std::string host;
  int port = 0;
  bool tls = false;
};

// "tcp://host:port" or "mqtt://..." (plain), "ssl://..." or "mqtts://..."
// (TLS); the port defaults to 1883 and 8883; an IPv6 host is in brackets.
static Result<BrokerAddress> ParseBrokerUri(std::string_view uri) {
  auto fail = [&](std::string_view why) {
    // Credentials written into the URI (user:password@host) are not shown.
    std::string shown(uri);
    auto from = shown.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    if (auto at = shown.rfind('@'); at != std::string::npos && at >= from) {
      shown.replace(from, at - from, "<redacted>");
    }
    return Failf("invalid broker URI {}: {}", Quote(shown), why);
  };
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  std::string_view scheme = uri.substr(0, sep);
  std::string_view rest = uri.substr(sep + 3);
  BrokerAddress out;
  if (scheme == "tcp" || scheme == "mqtt") {
    out.port = 1883;
  } else if (scheme == "ssl" || scheme == "mqtts") {
    out.tls = true;
    out.port = 8883;
  } else {
    return fail("the scheme is not tcp, mqtt, ssl or mqtts");
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed bracket");
    out.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("text after the host");
      port = rest.substr(1);
    }
  } else {
    auto colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out.host.empty() || out.host.find_first_of("/@ ") != std::string::npos) {
    return fail("no valid host");
  }
  if (!port.empty() || rest.ends_with(':')) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return fail("the port is not a number from 1 to 65535");
    }
    out.port = value;
  }
  return out;
}

// The outcome of a request handed to the loop, waited for by the caller. A
// caller that stops waiting abandons it: a later outcome is then refused, so
// the loop can tell whether anyone still counts on it.
class LoopCompletion {
 public:
  // False when the waiter gave up first.
  bool Set(Result<void> r) {
    {
      std::lock_guard lock(mu_);
      if (abandoned_ || result_) return false;
      result_ = std::move(r);
    }
    cv_.notify_all();
    return true;
  }

  // The outcome, or "timeout" (the request is abandoned then).
  Result<void> Wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, PlatformDeadline(timeout), [&] { return result_.has_value(); })) {
      abandoned_ = true;
      return Fail(Error("timeout"));
    }
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<void>> result_;
  bool abandoned_ = false;
};

// Start's connect attempts and the connections made, shared by Start's
// thread and the loop.
struct MqttTransport::Attempts {
  enum class Woken { kCompleted, kConnected, kTimeout, kStopped };

  void Complete(std::uint64_t attempt, Result<void> r) {
    {
      std::lock_guard lock(mu);
      if (attempt <= completed) return;
      completed = attempt;
      result = std::move(r);
    }
    cv.notify_all();
  }

  void Connected() {
    {
      std::lock_guard lock(mu);
      ++connections;
    }
    cv.notify_all();
  }

  std::uint64_t Connections() {
    std::lock_guard lock(mu);
    return connections;
  }

  // Waits for the first of: attempt `attempt` completed (0: none awaited), a
  // connection after the `seen`th, `stop`, `timeout`.
  Woken Wait(std::uint64_t attempt, std::uint64_t seen, std::chrono::nanoseconds timeout,
             std::stop_token stop, Result<void>& outcome) {
    std::unique_lock lock(mu);
    auto done = [&] { return attempt != 0 && completed >= attempt; };
    cv.wait_until(lock, stop, PlatformDeadline(timeout),
                  [&] { return done() || connections != seen; });
    if (done()) {
      outcome = result;
      return Woken::kCompleted;
    }
    if (connections != seen) return Woken::kConnected;
    return stop.stop_requested() ? Woken::kStopped : Woken::kTimeout;
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::uint64_t completed = 0;
  Result<void> result;
  std::uint64_t connections = 0;
};

// The MQTT client and its socket. Everything here runs on the loop, except
// the connect calls, which run on the connector thread while the loop leaves
// the client alone (state kConnecting), and the few members marked as shared.
// The library's callbacks only record what happened; the loop acts on it
// once the library call has returned.
class MqttTransport::Link : public std::enable_shared_from_this<Link> {
 public:
  enum class State {
    kIdle,        // no socket
    kConnecting,  // the connector thread is connecting
    kHandshake,   // a socket, waiting for the broker's CONNACK
    kUp,          // connected
  };

  // The link's timing, from the transport's options.
  struct Timing {
    std::chrono::seconds keep_alive;
    std::chrono::nanoseconds ping_timeout;
    std::chrono::nanoseconds write_timeout;
    std::chrono::nanoseconds connect_retry_interval;
    std::chrono::nanoseconds subscribe_timeout;
  };

  Link(MqttTransport& owner, asio::io_context& io, BrokerAddress broker, std::string username,
       std::string password, bool clean_session, int pub_qos, Timing timing,
       std::shared_ptr<Attempts> attempts)
      : owner_(&owner),
        client_id_(owner.clientID_),
        io_(io),
        broker_(std::move(broker)),
        username_(std::move(username)),
        password_(std::move(password)),
        clean_session_(clean_session),
        pub_qos_(pub_qos),
        timing_(timing),
        attempts_(std::move(attempts)),
        socket_(io),
        retry_timer_(io),
        deadline_timer_(io),
        renewal_timer_(io),
        connector_queue_(2) {}

  ~Link() {
    StopConnector();
    if (mosq_) mosquitto_destroy(mosq_);
  }

  // Makes the client; the error says why it cannot be made.
  Result<void> Init() {
    InitLibrary();
    mosq_ = mosquitto_new(client_id_.c_str(), clean_session_, this);
    if (!mosq_) {
      return Failf("MQTT client {}: {}", Quote(client_id_), std::strerror(errno));
    }
    if (auto configured = Configure(); !configured) return configured;
    connector_ = std::jthread([this](std::stop_token stop) { RunConnector(stop); });
    return {};
  }

  // The client's options and callbacks (again after a reset).
  Result<void> Configure() {
    // Other threads never call into the client, but the library's own
    // locking must be on for the connector thread's calls. (In this mode
    // each queued packet also writes a byte to the library's internal wake-up
    // socket pair, which only its own loop reads: once that is full, the
    // write fails harmlessly.)
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!username_.empty() || !password_.empty()) {
      int rc = mosquitto_username_pw_set(mosq_, username_.empty() ? nullptr : username_.c_str(),
                                         password_.empty() ? nullptr : password_.c_str());
      if (rc != MOSQ_ERR_SUCCESS) return Failf("MQTT credentials: {}", LibraryText(rc, errno));
    }
    if (broker_.tls) {
      // The system's trust store, which OpenSSL replaces with SSL_CERT_FILE
      // when that is set; the broker's name is verified.
      int rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (rc != MOSQ_ERR_SUCCESS) return Failf("MQTT TLS: {}", LibraryText(rc, errno));
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      static_cast<Link*>(self)->events_.push_back({Event::kConnack, rc});
    });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      static_cast<Link*>(self)->events_.push_back({Event::kDisconnect, rc, errno});
    });
    mosquitto_subscribe_callback_set(
        mosq_, [](mosquitto*, void* self, int mid, int count, const int* granted) {
          bool refused = std::any_of(granted, granted + count, [](int q) { return q >= 0x80; });
          static_cast<Link*>(self)->events_.push_back({Event::kSuback, mid, refused ? 1 : 0});
        });
    mosquitto_unsubscribe_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
      static_cast<Link*>(self)->events_.push_back({Event::kUnsuback, mid});
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
      static_cast<Link*>(self)->Delivered(mid);
    });
    mosquitto_message_callback_set(mosq_,
                                   [](mosquitto*, void* self, const mosquitto_message* m) {
                                     static_cast<Link*>(self)->Received(*m);
                                   });
    return {};
  }

  // Any thread. Runs `f` on the loop, unless the transport is gone by then.
  template <typename F>
  void Post(F f) {
    asio::post(io_, [self = shared_from_this(), f = std::move(f)]() mutable {
      if (self->owner_) f();
    });
  }

  // Runs `f` on the loop and waits for it, at most `wait`: what it returned
  // (for a void `f`, whether it ran), nothing when it did not run in time. On
  // the loop it runs at once.
  template <typename F, typename R = std::invoke_result_t<F>>
  auto Call(F f, std::chrono::nanoseconds wait) {
    if constexpr (std::is_void_v<R>) {
      return Call(
                 [f = std::move(f)]() mutable {
                   f();
                   return true;
                 },
                 wait)
          .has_value();
    } else {
      return CallForValue(std::move(f), wait);
    }
  }

  template <typename F, typename R = std::invoke_result_t<F>>
  std::optional<R> CallForValue(F f, std::chrono::nanoseconds wait) {
    if (io_.get_executor().running_in_this_thread()) {
      if (!owner_) return std::nullopt;
      return f();
    }
    // Shared with the handler, which may run after the wait gave up.
    struct Outcome {
      LoopCompletion done;
      std::optional<R> value;
    };
    auto outcome = std::make_shared<Outcome>();
    Post([f = std::move(f), outcome]() mutable {
      outcome->value = f();
      outcome->done.Set({});
    });
    if (!outcome->done.Wait(wait)) return std::nullopt;
    return std::move(outcome->value);
  }

  // Ends the connector thread and waits for it (a name lookup under way
  // ends first). Work it did not take holds the link: it goes too.
  void StopConnector() {
    connector_.request_stop();
    if (connector_.joinable()) connector_.join();
    while (connector_queue_.TryTake()) {
    }
  }

  // Any thread: whether the broker accepted the connection and it is up.
  bool ClientConnected() const { return client_connected_.load(); }

  // ---- On the loop ----

  // A Start begins a run, which `done` ends (Stop): the client connects and
  // reconnects from now on, with the first-connect retry interval until it
  // first connects. A connection still up from an earlier run that was not
  // stopped renews its subscriptions for this run. Nothing, when the run has
  // already ended.
  void BeginRun(std::stop_token done) {
    if (done.stop_requested()) return;
    run_done_ = std::move(done);
    wanted_ = true;
    connected_in_run_ = false;
    reconnect_delay_ = kMinReconnectInterval;
    if (state_ != State::kUp || stopping_) return;
    if (renewal_) {
      renewal_->epoch = owner_->connState_.Epoch();  // it counts for this run
      return;
    }
    Renew();
    Drive([] { return MOSQ_ERR_SUCCESS; });
  }

  // Start's attempt `attempt` of the current run: connects unless connected
  // or connecting, and reports the outcome of that (or the running) try as
  // the attempt's.
  void BeginAttempt(std::uint64_t attempt) {
    if (!wanted_) return;  // the run has ended
    switch (state_) {
      case State::kUp:
        attempts_->Complete(attempt, {});
        return;
      case State::kConnecting:
      case State::kHandshake:
        waiting_attempt_ = attempt;
        return;
      case State::kIdle:
        retry_timer_.cancel();
        waiting_attempt_ = attempt;
        StartTry();
        return;
    }
  }

  // Stop, or a Start that failed: no more connecting (the automatic retries
  // end, a connection under way is closed) and a connection that is up is
  // ended with DISCONNECT, behind what was written before. The publications
  // the broker never took are dropped: those kept while it was away and,
  // without a connection, those in flight at its loss; gives their count.
  std::size_t Disconnect() {
    wanted_ = false;
    waiting_attempt_ = 0;
    retry_timer_.cancel();
    if (state_ == State::kHandshake) CloseSocket("connect given up");
    ReportKeptDropped();
    std::size_t dropped = kept_.size();
    kept_.clear();
    kept_bytes_ = 0;
    if (state_ != State::kUp) {
      // Those in flight at the loss wait in the client for a connection.
      if (pub_qos_ > 0) {
        std::lock_guard lock(inflight_mu_);
        dropped += inflight_.size();
      }
      return dropped;
    }
    stopping_ = true;
    if (int rc = mosquitto_disconnect(mosq_); rc != MOSQ_ERR_SUCCESS) {
      CloseSocket(LibraryText(rc, errno));
      return dropped;
    }
    Drive([] { return MOSQ_ERR_SUCCESS; });
    return dropped;
  }

  // The transport is going: nothing more reaches it, and the socket is left
  // to the client's destruction.
  void Shutdown() {
    owner_ = nullptr;
    wanted_ = false;
    deadline_timer_.cancel();
    renewal_timer_.cancel();
    retry_timer_.cancel();
    if (socket_.is_open()) socket_.close();  // ours; the client closes its own
  }

  // Any thread: whether a publication to keep while the broker is away is
  // taken (the transport is started, and publishes with QoS 1).
  bool Keeping() const { return pub_qos_ > 0 && wanted_.load(); }

  // Any thread: takes one of the places of the undelivered publications for
  // a publication handed to the loop; false when none is left.
  bool Reserve() {
    std::lock_guard lock(inflight_mu_);
    if (inflight_.size() + reserved_ >= kMaxBufferedMessages) return false;
    ++reserved_;
    return true;
  }

  // Sends now, or keeps a publication that may be kept (see
  // MqttTransport::Publish) while the broker is away or the kept ones still
  // wait for the renewal of the subscriptions. `reserved`: it holds a place
  // (Reserve).
  Result<void> Publish(std::string topic, std::string bytes, bool keep, bool reserved) {
    if (reserved) {
      std::lock_guard lock(inflight_mu_);
      --reserved_;
    }
    keep = keep && Keeping();
    if (state_ == State::kUp && !stopping_ && !(keep && (renewal_ || !kept_.empty()))) {
      if (!reserved) {
        std::lock_guard lock(inflight_mu_);
        if (inflight_.size() + reserved_ >= kMaxBufferedMessages) return Fail(TooMany());
      }
      if (auto r = Hand(topic, bytes); !r) return r;
      Drive([] { return MOSQ_ERR_SUCCESS; });
      return {};
    }
    if (!keep) return Fail(NotConnected());
    if (topic.size() + bytes.size() > kMaxKeptBytes) {
      return Failf("a publication of {} bytes is too long to keep while the broker is away",
                   bytes.size());
    }
    kept_bytes_ += topic.size() + bytes.size();
    kept_.push_back({std::move(topic), std::move(bytes)});
    while (kept_.size() > kMaxKeptPublications || kept_bytes_ > kMaxKeptBytes) {
      kept_bytes_ -= kept_.front().first.size() + kept_.front().second.size();
      kept_.pop_front();
      ++kept_dropped_;
    }
    return {};
  }

  void Subscribe(const std::string& topic, int qos, std::shared_ptr<LoopCompletion> done) {
    if (state_ != State::kUp) {
      done->Set(Fail(NotConnected()));
      return;
    }
    int mid = 0;
    if (int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos); rc != MOSQ_ERR_SUCCESS) {
      done->Set(Fail(Error(LibraryText(rc, errno))));
      return;
    }
    requests_[mid] = Request{Request::kSubscribe, topic, qos, std::move(done)};
    Drive([] { return MOSQ_ERR_SUCCESS; });
  }

  // Without a connection a clean session holds no subscription at the
  // broker: forgetting the topic, so that a new connection does not renew
  // it, is the whole unsubscription. (A stop with the broker gone must not
  // fail on it.) The same holds when the connection goes while asking.
  void Unsubscribe(const std::string& topic, std::shared_ptr<LoopCompletion> done) {
    if (state_ != State::kUp) {
      if (clean_session_) {
        subs_.erase(topic);
        done->Set({});
      } else {
        done->Set(Fail(NotConnected()));
      }
      return;
    }
    int mid = 0;
    if (int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str()); rc != MOSQ_ERR_SUCCESS) {
      done->Set(Fail(Error(LibraryText(rc, errno))));
      return;
    }
    requests_[mid] = Request{Request::kUnsubscribe, topic, 0, std::move(done)};
    Drive([] { return MOSQ_ERR_SUCCESS; });
  }

  // Publications handed over so far (also those still posted to the loop,
  // which ran before this) that are not delivered yet; an error while some
  // are kept for a broker that is away.
  Result<std::set<int>> Undelivered() {
    if (!kept_.empty()) return Failf("{} publications wait for the broker", kept_.size());
    std::lock_guard lock(inflight_mu_);
    return inflight_;
  }

  // Any thread: waits until none of `mids` is undelivered, at most until
  // `deadline`.
  bool AwaitDelivered(const std::set<int>& mids, SteadyPoint deadline) {
    std::unique_lock lock(inflight_mu_);
    return delivered_cv_.wait_until(lock, deadline, [&] {
      return std::none_of(mids.begin(), mids.end(), [&](int m) { return inflight_.count(m); });
    });
  }

 private:
  struct Event {
    enum Kind { kConnack, kDisconnect, kSuback, kUnsuback } kind;
    int code = 0;   // CONNACK and disconnect: the library's code; else the mid
    int extra = 0;  // disconnect: errno; SUBACK: 1 when refused
  };
  struct Request {
    enum Kind { kSubscribe, kUnsubscribe } kind;
    std::string topic;
    int qos = 0;
    std::shared_ptr<LoopCompletion> done;
  };

  // Hands one publication to the client, which sends it (or queues it
  // behind those awaiting their acknowledgement).
  Result<void> Hand(const std::string& topic, const std::string& bytes) {
    int mid = 0;
    int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(bytes.size()),
                               bytes.data(), pub_qos_, false);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(Error(LibraryText(rc, errno)));
    std::lock_guard lock(inflight_mu_);
    inflight_.insert(mid);
    return {};
  }

  // The publications kept while the broker was away go out, oldest first.
  void SendKept() {
    ReportKeptDropped();
    while (!kept_.empty()) {
      auto [topic, bytes] = std::move(kept_.front());
      kept_.pop_front();
      if (auto r = Hand(topic, bytes); !r) {
        log::Warnf("[kovobus] Publication to topic:{} dropped err: {}", topic, r.error());
      }
    }
    kept_bytes_ = 0;
  }

  // One warning an outage for the kept publications it dropped.
  void ReportKeptDropped() {
    if (kept_dropped_ == 0) return;
    log::Warnf("[kovobus] Dropped the {} oldest publications made while the broker was away "
               "(at most {} or {} bytes are kept)",
               std::exchange(kept_dropped_, 0), kMaxKeptPublications, kMaxKeptBytes);
  }

  // ---- Connecting ----

  void StartTry() {
    state_ = State::kConnecting;
    auto self = shared_from_this();
    // The connector runs the library's connect (name lookup, the socket's
    // connect started, CONNECT queued) and hands the outcome back.
    connector_queue_.TryPut([self] {
      int rc = mosquitto_connect_async(self->mosq_, self->broker_.host.c_str(), self->broker_.port,
                                       static_cast<int>(self->timing_.keep_alive.count()));
      int err = errno;
      asio::post(self->io_, [self, rc, err] {
        if (self->owner_) self->OnConnectorDone(rc, err);
      });
    });
  }

  void RunConnector(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "mqtt-connect");
    while (auto work = connector_queue_.Take(stop)) (*work)();
  }

  void OnConnectorDone(int rc, int err) {
    if (rc != MOSQ_ERR_SUCCESS) {
      state_ = State::kIdle;
      TryFailed(Error(LibraryText(rc, err)));
      return;
    }
    // The loop waits on a duplicate of the client's socket: the client
    // closes its own when the connection fails, and a descriptor number the
    // loop still watched could meanwhile be another thread's new file.
    client_fd_ = mosquitto_socket(mosq_);
    int own = client_fd_ < 0 ? -1 : ::fcntl(client_fd_, F_DUPFD_CLOEXEC, 0);
    state_ = State::kHandshake;
    ++generation_;
    if (own < 0) {
      int err = errno;
      ResetClient();
      Lost(MOSQ_ERR_ERRNO, err);
      return;
    }
    socket_.assign(own);
    reading_ = writing_ = false;
    write_stalled_since_.reset();
    ping_sent_.reset();
    last_in_ = last_out_ = Steady::now();
    connect_deadline_ = last_in_ + kConnectTimeout;
    if (!wanted_) {
      CloseSocket("connect given up");
      return;
    }
    Drive([] { return MOSQ_ERR_SUCCESS; });
  }

  // A try that did not connect: Start's waiting attempt fails with `error`,
  // and the client tries again by itself when it still should.
  void TryFailed(Error error) {
    LogNotification(client_id_, kConnectionFailed);
    if (waiting_attempt_ != 0) {
      attempts_->Complete(std::exchange(waiting_attempt_, 0), Fail(std::move(error)));
    }
    ScheduleRetry();
  }

  // Before the first connection of a run the client retries at the connect
  // retry interval; after a lost connection sooner, backing off.
  void ScheduleRetry() {
    if (!wanted_) return;
    std::chrono::nanoseconds delay = timing_.connect_retry_interval;
    if (connected_in_run_) {
      delay = reconnect_delay_;
      reconnect_delay_ = std::min<std::chrono::nanoseconds>(2 * reconnect_delay_,
                                                            kMaxReconnectInterval);
    }
    retry_timer_.expires_after(std::min<std::chrono::nanoseconds>(delay, kLongestPlatformWait));
    retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->owner_ || !self->wanted_ || self->state_ != State::kIdle) return;
      LogNotification(self->client_id_, kConnecting);
      self->StartTry();
    });
  }

  // ---- The socket ----

  // Calls into the library (`call` returns its code), then acts on what its
  // callbacks recorded and waits for the socket as the client now needs it.
  template <typename F>
  void Drive(F call) {
    int rc = call();
    AfterCall(rc, errno);
    if (!socket_.is_open()) return;
    FlushWrites();
    if (!socket_.is_open()) return;
    ArmRead();
    ArmDeadline();
  }

  void ArmRead() {
    if (reading_) return;
    reading_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), gen = generation_](boost::system::error_code ec) {
                         if (ec || !self->owner_ || gen != self->generation_) return;
                         self->reading_ = false;
                         self->OnReadable();
                       });
  }

  void OnReadable() {
    last_in_ = Steady::now();
    if (ping_sent_) {
      // Answered: the next deadline is a keep-alive away, no longer the
      // ping timeout.
      ping_sent_.reset();
      deadline_for_.reset();
    }
    if (CloseFailedHandshake()) return;
    Drive([this] { return mosquitto_loop_read(mosq_, 1); });
  }

  // The TLS handshake of the socket, while it runs.
  SSL* Handshaking() const {
    if (state_ != State::kHandshake) return nullptr;
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
    return ssl != nullptr && !SSL_is_init_finished(ssl) ? ssl : nullptr;
  }

  // The library takes some failures of a TLS handshake (a reset or closed
  // connection) for "try again" and would wait on the socket forever: those
  // end the connection here. True when it did.
  bool CloseFailedHandshake() {
    if (!Handshaking()) return false;
    int fd = socket_.native_handle();
    int err = 0;
    socklen_t len = sizeof err;
    std::string failure;
    char byte = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      failure = std::strerror(err);
    } else if (ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); n == 0) {
      failure = "connection closed by the broker";
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failure = std::strerror(errno);
    }
    if (failure.empty()) return false;
    CloseSocket(std::move(failure));
    return true;
  }

  // Writes what the client has queued as far as the socket takes it, and
  // waits for the socket when it takes no more. During a TLS handshake only
  // the library's read call moves it on, and only the handshake writes.
  void FlushWrites() {
    if (writing_ || !WantsWrite()) return;
    last_out_ = Steady::now();
    int rc = Handshaking() ? mosquitto_loop_read(mosq_, 1) : mosquitto_loop_write(mosq_, 1);
    AfterCall(rc, errno);
    if (!socket_.is_open()) return;
    if (!WantsWrite()) {
      write_stalled_since_.reset();
      return;
    }
    if (!write_stalled_since_) write_stalled_since_ = last_out_;
    writing_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), gen = generation_](boost::system::error_code ec) {
                         if (ec || !self->owner_ || gen != self->generation_) return;
                         self->writing_ = false;
                         self->write_stalled_since_.reset();  // it took something
                         if (self->CloseFailedHandshake()) return;
                         self->Drive([] { return MOSQ_ERR_SUCCESS; });
                       });
  }

  bool WantsWrite() const {
    SSL* handshake = Handshaking();
    return handshake != nullptr ? SSL_want_write(handshake) : mosquitto_want_write(mosq_);
  }

  // The socket's deadlines: the broker's CONNACK (which covers the
  // connect), a write the broker does not take, and the keep-alive (the
  // library sends PINGREQ when nothing went out or came in for the keep-alive
  // interval; an answer that does not come within the ping timeout ends the
  // connection).
  SteadyPoint NextDeadline() const {
    SteadyPoint next = SteadyPoint::max();
    if (state_ == State::kHandshake) next = connect_deadline_;
    if (state_ == State::kUp) {
      next = ping_sent_ ? *ping_sent_ + timing_.ping_timeout
                        : std::min(last_in_, last_out_) + timing_.keep_alive + kLibraryClockStep;
      if (write_stalled_since_) {
        next = std::min(next, *write_stalled_since_ + timing_.write_timeout);
      }
    }
    return next;
  }

  // One timer serves every deadline. It is moved only to an earlier one:
  // when it fires before the nearest deadline (activity moved it), it is
  // armed again for that. Under load it fires once a keep-alive period; an
  // idle connection wakes only for its keep-alive.
  void ArmDeadline() {
    SteadyPoint next = NextDeadline();
    if (next == SteadyPoint::max()) return;
    if (deadline_for_ == generation_ && deadline_at_ <= next) return;
    deadline_for_ = generation_;
    deadline_at_ = next;
    deadline_timer_.expires_at(next);
    deadline_timer_.async_wait(
        [self = shared_from_this(), gen = generation_](boost::system::error_code ec) {
          if (ec || !self->owner_ || gen != self->generation_) return;
          self->deadline_for_.reset();
          self->OnDeadline();
        });
  }

  void OnDeadline() {
    auto now = Steady::now();
    if (state_ == State::kHandshake && now >= connect_deadline_) {
      CloseSocket("timeout");
      return;
    }
    if (state_ == State::kUp && write_stalled_since_ &&
        now >= *write_stalled_since_ + timing_.write_timeout) {
      CloseSocket("write timeout");
      return;
    }
    if (state_ == State::kUp && now >= NextDeadline()) {
      if (ping_sent_) {
        CloseSocket("ping timeout");
        return;
      }
      // The library sends PINGREQ and counts the wait for the answer from now.
      ping_sent_ = now;
      last_in_ = now;
      Drive([this] { return mosquitto_loop_misc(mosq_); });
      return;
    }
    ArmDeadline();
  }

  // Ends the connection at once, without DISCONNECT: the library finds the
  // socket shut, closes it and reports the loss, with `reason` as its cause.
  // A library that keeps the socket (a TLS handshake takes the failure for
  // "try again") loses it with a reset of the client.
  void CloseSocket(std::string reason) {
    if (!socket_.is_open()) return;
    close_reason_ = reason;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    const std::uint64_t gen = generation_;
    Drive([this] { return mosquitto_loop_read(mosq_, 1); });
    if (!socket_.is_open() || generation_ != gen) return;
    socket_.close();
    ResetClient();
    Lost(MOSQ_ERR_CONN_LOST, 0);
  }

  // Makes the client anew (which closes its socket); what it held for the
  // broker is lost.
  void ResetClient() {
    mosquitto_reinitialise(mosq_, client_id_.c_str(), clean_session_, this);
    Configure();
    std::size_t lost = 0;
    {
      std::lock_guard lock(inflight_mu_);
      lost = std::exchange(inflight_, {}).size();
    }
    delivered_cv_.notify_all();
    if (lost > 0) {
      log::Warnf("[kovobus] {} publications awaiting the broker were lost with the client's reset",
                 lost);
    }
  }

  // ---- What the library reported ----

  // Acts on what a library call that returned `rc` (with errno `err`) did.
  // The library closes the socket of a failed TLS handshake itself, without
  // reporting a disconnect.
  void AfterCall(int rc, int err) {
    ProcessEvents();
    if (socket_.is_open() && mosquitto_socket(mosq_) != client_fd_) {
      OnSocketGone(rc, err);
    }
  }

  // A library call made while acting on an event acts on its own events.
  void ProcessEvents() {
    for (const Event& e : std::exchange(events_, {})) {
      switch (e.kind) {
        case Event::kConnack:
          OnConnack(e.code);
          break;
        case Event::kDisconnect:
          OnSocketGone(e.code, e.extra);
          break;
        case Event::kSuback:
          OnAck(e.code, e.extra != 0);
          break;
        case Event::kUnsuback:
          OnAck(e.code, false);
          break;
      }
      if (!owner_) break;
    }
  }

  void OnConnack(int rc) {
    if (state_ != State::kHandshake) return;
    if (rc != 0) {
      // The library ends the connection right after; the attempt fails with this.
      refusal_ = mosquitto_connack_string(rc);
      return;
    }
    state_ = State::kUp;
    client_connected_ = true;
    connected_in_run_ = true;
    reconnect_delay_ = kMinReconnectInterval;
    LogNotification(client_id_, kConnected);
    attempts_->Connected();
    if (waiting_attempt_ != 0) attempts_->Complete(std::exchange(waiting_attempt_, 0), {});
    Renew();
  }

  // Subscribes every recorded topic again on the new connection; the
  // connection counts as up once the broker has answered (or did not in
  // time), unless it was lost or the transport stopped meanwhile.
  void Renew() {
    log::Infof("[kovobus] '{}' connected to the broker", client_id_);
    renewal_ = Renewal{owner_->connState_.Epoch(), {}, std::nullopt};
    std::map<int, std::vector<const char*>> by_qos;
    for (const auto& [topic, qos] : subs_) by_qos[qos].push_back(topic.c_str());
    for (auto& [qos, topics] : by_qos) {
      int mid = 0;
      int rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(topics.size()),
                                            const_cast<char* const*>(topics.data()), qos, 0,
                                            nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        renewal_->error = Error(LibraryText(rc, errno));
        break;
      }
      renewal_->mids.insert(mid);
    }
    if (renewal_->mids.empty()) {
      EndRenewal();
      return;
    }
    renewal_timer_.expires_after(
        std::min<std::chrono::nanoseconds>(timing_.subscribe_timeout, kLongestPlatformWait));
    renewal_timer_.async_wait(
        [self = shared_from_this(), gen = generation_](boost::system::error_code ec) {
          if (ec || !self->owner_ || gen != self->generation_ || !self->renewal_) return;
          self->renewal_->error = Error("timeout");
          self->EndRenewal();
        });
  }

  void EndRenewal() {
    renewal_timer_.cancel();
    Renewal r = std::move(*renewal_);
    renewal_.reset();
    if (r.error) log::Errorf("[kovobus] Subscribe error:{}", *r.error);
    SendKept();
    // A Stop meanwhile ends the connection instead (its DISCONNECT is queued).
    if (!run_done_.stop_requested()) owner_->connState_.OnConnect(r.epoch);
    Drive([] { return MOSQ_ERR_SUCCESS; });
  }

  void OnAck(int mid, bool refused) {
    if (renewal_ && renewal_->mids.erase(mid)) {
      if (refused && !renewal_->error) renewal_->error = Error("subscription refused by the broker");
      if (renewal_->mids.empty()) EndRenewal();
      return;
    }
    auto it = requests_.find(mid);
    if (it == requests_.end()) return;
    Request req = std::move(it->second);
    requests_.erase(it);
    if (refused) {
      req.done->Set(Fail(Error("subscription refused by the broker")));
      return;
    }
    // Recorded only for a caller that still waits: one that timed out was
    // told it failed.
    if (req.kind == Request::kSubscribe) {
      auto done = req.done;
      if (done->Set({})) subs_[req.topic] = req.qos;
    } else if (req.done->Set({})) {
      subs_.erase(req.topic);
    }
  }

  void OnSocketGone(int rc, int err) {
    if (!socket_.is_open()) return;
    socket_.close();  // the client has closed its own
    Lost(rc, err);
  }

  // The socket is gone: `rc` and `err` (errno) say why, unless we closed it.
  void Lost(int rc, int err) {
    State was = state_;
    state_ = State::kIdle;
    ++generation_;
    reading_ = writing_ = false;
    deadline_timer_.cancel();
    renewal_timer_.cancel();
    client_connected_ = false;
    renewal_.reset();
    std::string cause = close_reason_ ? *std::exchange(close_reason_, std::nullopt)
                      : rc == MOSQ_ERR_ERRNO && err == 0 ? "connection lost"
                                                         : LibraryText(rc, err);
    for (auto& [mid, req] : std::exchange(requests_, {})) {
      if (req.kind == Request::kUnsubscribe && clean_session_) {
        if (req.done->Set({})) subs_.erase(req.topic);
      } else {
        req.done->Set(Fail(NotConnected()));
      }
    }
    if (pub_qos_ == 0) {
      // Never written: those are gone.
      std::lock_guard lock(inflight_mu_);
      inflight_.clear();
      delivered_cv_.notify_all();
    }
    if (was == State::kUp) {
      // Down before the line is logged, so whoever reads it sees the state too.
      owner_->connState_.OnConnectionLost();
      if (!std::exchange(stopping_, false)) {
        LogNotification(client_id_, kConnectionLost);
        log::Warnf("[kovobus] Client={} lost connection with the broker err: {}", client_id_,
                   cause);
      }
      ScheduleRetry();
      return;
    }
    TryFailed(Error(refusal_ ? *std::exchange(refusal_, std::nullopt) : cause));
  }

  // Library callbacks (inside a library call on the loop).

  void Received(const mosquitto_message& m) {
    if (!owner_) return;
    owner_->OnMessage(RawMessage{
        m.topic, std::string(static_cast<const char*>(m.payload),
                             static_cast<std::size_t>(std::max(m.payloadlen, 0)))});
  }

  void Delivered(int mid) {
    {
      std::lock_guard lock(inflight_mu_);
      inflight_.erase(mid);
    }
    delivered_cv_.notify_all();
  }

  struct Renewal {
    std::uint64_t epoch;
    std::set<int> mids;
    std::optional<Error> error;
  };

  MqttTransport* owner_;  // null once the transport is gone
  const std::string client_id_;
  asio::io_context& io_;
  const BrokerAddress broker_;
  const std::string username_;
  const std::string password_;
  const bool clean_session_;
  const int pub_qos_;
  const Timing timing_;
  const std::shared_ptr<Attempts> attempts_;
  mosquitto* mosq_ = nullptr;

  State state_ = State::kIdle;
  std::atomic<bool> wanted_{false};  // shared: connect, and reconnect when lost
  bool stopping_ = false;   // a DISCONNECT was sent
  bool connected_in_run_ = false;
  std::stop_token run_done_;  // the current run's end (Stop)
  std::chrono::nanoseconds reconnect_delay_{kMinReconnectInterval};
  std::uint64_t waiting_attempt_ = 0;  // Start's attempt waiting on the current try
  std::optional<std::string> refusal_;       // the broker's CONNACK refusal
  std::optional<std::string> close_reason_;  // why we closed the socket
  std::vector<Event> events_;
  std::map<int, Request> requests_;
  std::optional<Renewal> renewal_;
  std::map<std::string, int> subs_;  // topic -> QoS, renewed on every connect
  // Publications (topic, bytes) kept while the broker is away, oldest first.
  std::deque<std::pair<std::string, std::string>> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t kept_dropped_ = 0;  // dropped from kept_ in the current outage

  asio::posix::stream_descriptor socket_;  // a duplicate of the client's socket
  int client_fd_ = -1;                     // the client's own
  std::uint64_t generation_ = 0;           // changes with every socket
  bool reading_ = false;
  bool writing_ = false;
  SteadyPoint last_in_{};   // the last time the socket had something to read
  SteadyPoint last_out_{};  // the last write
  SteadyPoint connect_deadline_{};
  std::optional<SteadyPoint> write_stalled_since_;  // the socket takes nothing more
  std::optional<SteadyPoint> ping_sent_;            // a PINGREQ awaits its answer
  std::optional<std::uint64_t> deadline_for_;       // the socket the deadline timer waits for
  SteadyPoint deadline_at_{};
  asio::steady_timer retry_timer_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer renewal_timer_;

  std::atomic<bool> client_connected_{false};  // shared

  std::mutex inflight_mu_;  // shared: inflight_ and delivered_cv_
  std::condition_variable delivered_cv_;
  std::set<int> inflight_;  // message ids handed to the client and not delivered
  std::size_t reserved_ = 0;  // places taken for publications on their way to the loop

  Channel<std::function<void()>> connector_queue_;
  std::jthread connector_;
};

std::shared_ptr<MqttTransport> NewMqttTransport(std::string serverURI, std::string clientID,
                                                std::string username, std::string password,
                                                bool cleanSession, int subQos, int pubQos,
                                                TransportErrorHandler errorHandler,
                                                MqttTransportOptions options) {
  return std::shared_ptr<MqttTransport>(new MqttTransport(
      std::move(serverURI), std::move(clientID), std::move(username), std::move(password),
      cleanSession, subQos, pubQos, std::move(errorHandler), std::move(options)));
}

MqttTransport::MqttTransport(std::string serverURI, std::string clientID, std::string username,
                             std::string password, bool cleanSession, int subQos, int pubQos,
                             TransportErrorHandler errorHandler, MqttTransportOptions options)
    : clientID_(std::move(clientID)),
      subQos_(subQos),
      errorHandler_(std::move(errorHandler)),
      options_(std::move(options)),
      compressor_(NewMsgCompressor()),
      mainQueue_(kMainQueueCapacity),
      loop_(options_.loop ? options_.loop : std::make_shared<EventLoop>()),
      attempts_(std::make_shared<Attempts>()) {
  auto broker = ParseBrokerUri(serverURI);
  if (!broker) {
    createError_ = broker.error();
    return;
  }
  const Link::Timing timing{
      std::max(std::chrono::duration_cast<std::chrono::seconds>(options_.keepAlive),
               kShortestKeepAlive),
      options_.pingTimeout, options_.writeTimeout, options_.connectRetryInterval,
      options_.subscribeTimeout};
  link_ = std::make_shared<Link>(*this, loop_->Context(), std::move(*broker), std::move(username),
                                 std::move(password), cleanSession, pubQos, timing, attempts_);
  if (auto made = link_->Init(); !made) {
    createError_ = made.error();
    link_.reset();
  }
}

MqttTransport::~MqttTransport() {
  JoinStuckReporter(false);  // first, and none after: it stops the transport too
  Stop();
  if (link_) {
    // Unbounded: loop handlers never block, and none may reach the transport
    // once it is gone.
    link_->Call([link = link_] { return link->Shutdown(); }, kLongestPlatformWait);
    link_->StopConnector();
  }
  // The client lives on with the loop's handlers that still hold it, and
  // goes with them (its timers and socket belong to the loop): when the loop
  // is the transport's own, as the loop ends.
  link_.reset();
  loop_.reset();
}

// ---- Start and Stop ------------------------------------------------------

Result<void> MqttTransport::Start(std::chrono::nanoseconds timeout) {
  std::lock_guard start_lock(startMu_);
  if (createError_) return Fail(*createError_);
  EndIncomingLoop();  // of an earlier run that was not stopped
  JoinStuckReporter(true);
  connState_.Init();
  std::stop_token done = connState_.DoneC();
  link_->Post([link = link_, done] { link->BeginRun(done); });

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
    // failed start (and a connection made just too late is ended).
    auto dropped = link_->Call([link = link_] { return link->Disconnect(); }, kLoopAnswerWait);
    if (dropped.value_or(0) > 0) {
      log::Warnf("[kovobus] Failed start drops {} publications the broker never took", *dropped);
    }
    return result;
  }
  if (auto r = connState_.WaitConnected(timeout); !r) return r;

  std::lock_guard loop_lock(loopMu_);
  if (done.stop_requested()) return Fail(Error("connection_lost"));
  incomingLoop_ = std::jthread([this](std::stop_token stop) { HandleIncomingMessages(stop); });
  return {};
}

// The client retries a failed first connect by itself. Waits `wait` before
// Start's next attempt, or less when one of the client's retries gets
// through: success then, "timeout" when the wait ran out, "connection_lost"
// on `done`.
Result<void> MqttTransport::AwaitClientRetry(std::chrono::nanoseconds wait, std::stop_token done) {
  const auto deadline = SteadyDeadline(Steady::now(), wait);
  for (;;) {
    std::uint64_t seen = attempts_->Connections();
    if (link_->ClientConnected()) return {};
    Result<void> unused;
    switch (attempts_->Wait(0, seen, deadline - Steady::now(), done, unused)) {
      case Attempts::Woken::kStopped:
        return Fail(Error("connection_lost"));
      case Attempts::Woken::kTimeout:
        return Fail(Error("timeout"));
      default:
        break;  // a connection: still up?
    }
  }
}

// One connect attempt, waited for until it completes, `done` fires or
// `timeout` passes (the try goes on meanwhile; a later attempt waits on it).
// A client that is connected counts as this attempt's success.
Result<void> MqttTransport::Connect(std::chrono::nanoseconds timeout, std::stop_token done) {
  std::uint64_t seen = attempts_->Connections();
  if (link_->ClientConnected()) return {};
  std::uint64_t attempt = ++connectAttempts_;
  LogNotification(clientID_, kConnecting);
  link_->Post([link = link_, attempt] { link->BeginAttempt(attempt); });
  const auto deadline = SteadyDeadline(Steady::now(), timeout);
  for (;;) {
    Result<void> outcome;
    auto woken = attempts_->Wait(attempt, seen, deadline - Steady::now(), done, outcome);
    if (woken == Attempts::Woken::kStopped) return Fail(Error("connection_lost"));
    if (link_->ClientConnected()) return {};
    if (woken == Attempts::Woken::kTimeout) return Fail(Error("timeout"));
    if (woken == Attempts::Woken::kCompleted) return outcome;
    seen = attempts_->Connections();  // a connection that is gone again
  }
}

void MqttTransport::Stop() {
  std::lock_guard stop_lock(stopMu_);
  log::Debugf("[kovobus] Stop connection");
  connState_.OnDone();
  std::optional<std::size_t> dropped;
  if (link_) dropped = link_->Call([link = link_] { return link->Disconnect(); }, kLoopAnswerWait);
  if (dropped.value_or(0) > 0) {
    log::Warnf("[kovobus] Stop drops {} publications the broker never took", *dropped);
  }
  EndIncomingLoop();
  log::Debugf("[kovobus] Connection stopped");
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

// ---- From the loop -------------------------------------------------------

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
  // Reporting may stop the transport, which waits for the loop: not here.
  // (A reporter still running, say one whose error handler started the
  // transport again, is left to finish: it reports this too.)
  std::lock_guard lock(loopMu_);
  if (stuckReported_ || reporterRunning_) return;
  stuckReported_ = true;
  reporterRunning_ = true;
  stuckReporter_ = std::jthread([this] { OnMainQueueStuck(); });  // joins the one that returned
}

void MqttTransport::OnMainQueueStuck() {
  if (errorHandler_) errorHandler_(Error("main msg queue stuck"));
  Stop();
  reporterRunning_ = false;
}

// The reporter of a stuck queue, which is joined unless it is the caller
// (an error handler that starts the transport again).
void MqttTransport::JoinStuckReporter(bool report_again) {
  std::jthread reporter;
  std::lock_guard lock(loopMu_);
  stuckReported_ = !report_again;
  if (stuckReporter_.get_id() != std::this_thread::get_id()) reporter = std::move(stuckReporter_);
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
  auto done = std::make_shared<LoopCompletion>();
  link_->Post([link = link_, full, qos = subQos_, done] { link->Subscribe(full, qos, done); });
  return done->Wait(options_.subscribeTimeout);
}

Result<void> MqttTransport::Unsubscribe(std::string_view topic) {
  if (createError_) return Fail(*createError_);
  std::string full = WithGlobalPrefix(topic);
  std::lock_guard lock(subscribeMu_);
  auto done = std::make_shared<LoopCompletion>();
  link_->Post([link = link_, full, done] { link->Unsubscribe(full, done); });
  return done->Wait(options_.subscribeTimeout);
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
  return Send(WithGlobalPrefix(addr.Serialize()), std::move(*bytes), msg.CorrelationID.empty());
}

Result<void> MqttTransport::PublishToTopic(std::string_view topic, KovoMessage& msg) {
  FillSource(msg);
  auto bytes = msg.SerializeToJson();
  if (!bytes) return Fail(bytes.error());
  if (auto addr = NewAddressFromString(topic); addr && addr->PayloadType == kPayloadCompressed) {
    bytes = compressor_->CompressBinMsg(*bytes);
    if (!bytes) return Fail(bytes.error());
  }
  return Send(WithGlobalPrefix(topic), std::move(*bytes), msg.CorrelationID.empty());
}

Result<void> MqttTransport::Flush(std::chrono::nanoseconds timeout) {
  if (createError_) return Fail(*createError_);
  const auto deadline = SteadyDeadline(Steady::now(), timeout);
  // Taken on the loop, after the publications posted to it before this call.
  auto undelivered = link_->Call([link = link_] { return link->Undelivered(); }, timeout);
  if (!undelivered) return Fail(Error("timeout"));
  if (!*undelivered) return Fail(undelivered->error());
  if (!link_->AwaitDelivered(**undelivered, std::min(deadline, PlatformDeadline(timeout)))) {
    return Fail(Error("timeout"));
  }
  return {};
}

// Hands the bytes to the client without waiting for delivery (or keeps
// them, see Publish); only an immediate refusal is an error. On the loop the
// publication is written at once; from any other thread the loop takes it
// over, and one that can no longer be kept or sent then is lost.
Result<void> MqttTransport::Send(std::string topic, std::string bytes, bool keep) {
  if (createError_) return Fail(*createError_);
  log::Tracef("[kovobus] Publishing msg to topic:{}", topic);
  if (loop_->InLoop()) return link_->Publish(std::move(topic), std::move(bytes), keep, false);
  bool reserved = false;
  if (link_->ClientConnected()) {
    if (!link_->Reserve()) return Fail(TooMany());
    reserved = true;
  } else if (!(keep && link_->Keeping())) {
    return Fail(NotConnected());
  }
  link_->Post([link = link_, topic = std::move(topic), bytes = std::move(bytes), keep,
               reserved]() mutable {
    std::string t = topic;
    if (auto r = link->Publish(std::move(topic), std::move(bytes), keep, reserved); !r) {
      log::Warnf("[kovobus] Publication to topic:{} dropped err: {}", t, r.error());
    }
  });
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
