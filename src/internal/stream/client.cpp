#include "internal/stream/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "framework/lifecycle/lifecycle.h"
#include "framework/telemetry/telemetry.h"
#include "framework/utils/recover.h"
#include "internal/api/bearer.h"
#include "internal/api/client.h"
#include "internal/config/config.h"
#include "internal/stream/client_message.h"
#include "internal/stream/ws_connection.h"
#include "kovobus/event_loop.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"
#include "kovobus/util/stack.h"

namespace enmira::stream {
namespace {

namespace log = kovobus::log;
using kovobus::Error;
using kovobus::Result;
using nlohmann::json;

constexpr std::string_view kUserAgent = "kestrelova-edge-enmira-app";
constexpr std::size_t kMaxMessageBytes = 32768;
constexpr int kCloseForbidden = 4403;

std::string NewSubscriptionID() {
  thread_local boost::uuids::random_generator_pure generator;
  return boost::uuids::to_string(generator());
}

// The text of a dial's HTTP answer: its body, "<empty>" without one, the
// error when the body could not be read; empty when no answer came.
std::string AnswerText(const DialAnswer& answer) {
  if (!answer.received) return "";
  if (!answer.read_error.empty()) return fmt::format("error: {}", answer.read_error);
  return answer.body.empty() ? "<empty>" : answer.body;
}

class StreamClient final : public Client, public std::enable_shared_from_this<StreamClient> {
 public:
  StreamClient(std::shared_ptr<api::Client> api, std::shared_ptr<config::Service> cfg,
               std::shared_ptr<plinth::lifecycle::Lifecycle> lc,
               plinth::telemetry::TelemetryPtr tel, ClientOptions options)
      : api_(std::move(api)),
        cfg_(std::move(cfg)),
        lc_(std::move(lc)),
        tel_(std::move(tel)),
        options_(std::move(options)),
        loop_(options_.loop ? options_.loop : std::make_shared<kovobus::EventLoop>()),
        clock_(*options_.clock),
        backoff_(plinth::NewStreamBackoff(
            cfg_->StreamInitialBackoff(), cfg_->StreamRepeatedBackoff(), cfg_->StreamFinalBackoff(),
            cfg_->StreamInitialFailureCount(), cfg_->StreamRepeatedFailureCount(), options_.random,
            clock_)) {}

  ~StreamClient() override {
    std::lock_guard task_lock(task_mu_);
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }

  void Start() override {
    std::lock_guard task_lock(task_mu_);
    if (task_.joinable()) {
      log::Warnf("Client is already running");
      return;
    }
    log::Tracef("Start client");
    std::lock_guard lock(mu_);
    sub_to_home_.clear();
    task_ = std::jthread([this](std::stop_token stop) { HandleConnection(stop); });
    cancel_ = task_.get_stop_source();
    running_ = true;
  }

  void Stop() override {
    std::lock_guard task_lock(task_mu_);
    if (!task_.joinable()) {
      log::Warnf("Client not running");
      return;
    }
    log::Tracef("Stop client");
    // First of all: the stop also aborts a write in progress, which may be one
    // the server never takes.
    task_.request_stop();
    {
      std::lock_guard lock(mu_);
      backoff_->Reset();
      running_ = false;
    }
    task_.join();
  }

  bool Connected() const override {
    std::lock_guard lock(mu_);
    return running_ && is_connected_;
  }

  bool Running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }

  Result<> Subscribe(const std::string& home_id) override {
    ClientMessage m{NewSubscriptionID(),
                    std::string(kSubscribe),
                    json{{"query", SubscriptionQuery(home_id)}},
                    {}};
    std::lock_guard write_lock(write_mu_);
    Link link;
    {
      // Recorded before the frame goes out, with the connection it goes out
      // on: the first reading of the new subscription finds its home.
      std::lock_guard lock(mu_);
      link = LinkLocked();
      if (link.connection) sub_to_home_[m.ID] = home_id;
    }
    if (auto sent = Write(link, m); !sent) {
      std::lock_guard lock(mu_);
      sub_to_home_.erase(m.ID);
      return sent;
    }
    std::lock_guard lock(mu_);
    if (kovobus::IsZeroTime(subscribed_at_)) subscribed_at_ = clock_.Now();
    return {};
  }

  Result<> Unsubscribe(const std::string& home_id) override {
    std::map<std::string, std::string> subs;
    {
      std::lock_guard lock(mu_);
      subs = sub_to_home_;
    }
    if (subs.empty()) return kovobus::Failf("empty sub list");
    auto it = std::find_if(subs.begin(), subs.end(),
                           [&](const auto& entry) { return entry.second == home_id; });
    if (it == subs.end()) return kovobus::Failf("no subscription found for Home '{}'", home_id);
    if (auto sent = Send(ClientMessage{it->first, std::string(kComplete), nullptr, {}}); !sent) {
      return sent;
    }
    std::lock_guard lock(mu_);
    sub_to_home_.erase(it->first);
    return {};
  }

  void TriggerReconnect() override {
    std::lock_guard lock(mu_);
    if (connection_) {
      log::Infof("TriggerReconnect closing current websocket");
      connection_->Close();
      return;
    }
    if (reconnect_raised_) {
      log::Debugf("TriggerReconnect: reconnect already pending, signal coalesced");
      return;
    }
    log::Infof("TriggerReconnect interrupting backoff");
    reconnect_raised_ = true;
    reconnect_cv_.notify_all();
  }

  void SetMeasurementListener(std::function<void()> listener) override {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
    if (!listener_) return;
    boost::asio::post(loop_->Context(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->listener_mu_);
      if (self->listener_) self->listener_();
    });
  }

  kovobus::Channel<bool>& ConnectedC() override { return connected_ch_; }
  kovobus::Channel<std::string>& UnsubscriptionC() override { return unsubscription_ch_; }
  kovobus::Channel<MeasurementPtr>& MeasurementC() override { return measurements_ch_; }

 private:
  // The connection task: connections one after the other, with the backoff
  // delay between them, until stopped.
  void HandleConnection(std::stop_token stop) {
    plinth::telemetry::RecoverAndEmit(tel_, "handleConnection", true, [&] {
      log::Infof("Start client connection loop");
      while (!stop.stop_requested()) {
        RunConnection(stop);
        if (stop.stop_requested()) break;
        WaitReconnectionDelay(stop);
      }
      log::Infof("Stop client connection loop");
    });
  }

  void RunConnection(std::stop_token stop) {
    std::shared_ptr<WsConnection> conn;
    // The token this connection was opened with; kept out of what it logs.
    std::string token = cfg_->AccessToken();
    try {
      if (auto prepared = Prepare(stop, token, conn); !prepared) {
        if (!stop.stop_requested()) {
          log::With({{"error", prepared.error()}}).Warnf("Unable to prepare connection");
        }
      } else {
        log::Infof("Client connected");
        ReportState(true);
        backoff_->Reset();
        MessageLoop(stop, token, conn,
                    kovobus::SteadyDeadline(clock_.SteadyNow(), options_.connection_lifetime));
      }
    } catch (...) {
      log::Errorf("Connection loop panic: {}\n{}", plinth::FailureText(std::current_exception()),
                  kovobus::CurrentStack());
    }
    // Subscriptions do not outlive their connection.
    if (conn) conn->Close();
    {
      std::lock_guard lock(mu_);
      if (connection_) connection_->Close();
      connection_.reset();
      sub_to_home_.clear();
    }
    log::Infof("Client disconnected");
    ReportState(false);
    // `conn` goes here, outside `mu_`.
  }

  void WaitReconnectionDelay(std::stop_token stop) {
    std::unique_lock lock(mu_);
    kovobus::Nanos delay = backoff_->Next();
    log::Infof("Reconnection delay {}", kovobus::FormatDuration(delay));
    // Not wait_for: a configured delay may be the longest span there is, and
    // now + delay must not wrap into the past (no wait at all).
    if (reconnect_cv_.wait_until(lock, stop, kovobus::PlatformDeadline(delay),
                                 [&] { return reconnect_raised_; })) {
      log::Infof("Backoff interrupted by TriggerReconnect");
      reconnect_raised_ = false;
    }
  }

  Result<> Prepare(std::stop_token stop, const std::string& token,
                   std::shared_ptr<WsConnection>& conn) {
    log::Tracef("Client dialing");
    if (token.empty()) return kovobus::Failf("empty access token");
    if (api_) {
      if (auto updated = api_->UpdateSubscriptionURL(stop); !updated) {
        log::Warnf("Update subscription url err: {}", updated.error());
      }
    }
    DialOptions dial;
    dial.url = cfg_->WSSubscriptionURL();
    // The token goes out in the first frame; never over a network in the clear.
    if (auto allowed = api::CheckBearerDestination(dial.url); !allowed) {
      return kovobus::Fail(allowed.error());
    }
    dial.headers = {{"Sec-WebSocket-Protocol", std::string(kSubprotocol)},
                    {"User-Agent", std::string(kUserAgent)}};
    dial.subprotocol = kSubprotocol;
    dial.timeout = config::RequestTimeout(cfg_->PollingInterval());
    dial.ca_file = options_.ca_file;
    dial.max_message_bytes = kMaxMessageBytes;
    dial.loop = loop_.get();

    DialAnswer answer;
    auto dialed = WsConnection::Dial(dial, stop, answer);
    const std::string msg = kovobus::RedactPeerText(AnswerText(answer), token);
    if (!answer.close_error.empty()) log::Errorf("Close err: {}", answer.close_error);
    if (!dialed) {
      // May quote the server (its chosen sub-protocol).
      return kovobus::Fail(kovobus::Wrap(
          Error(kovobus::RedactPeerText(dialed.error().Text(), token)), "{1}, msg='{0}'", msg));
    }
    conn = *dialed;
    {
      std::lock_guard lock(mu_);
      connection_ = conn;
    }
    log::Debugf("Client dialed msg='{}'", msg);

    json init = {{"token", token}};
    try {
      (void)init.dump();
    } catch (const json::exception& e) {
      return kovobus::Fail(
          kovobus::Wrap(Error(e.what()), "unable to marshal init payload data: {}"));
    }
    if (auto sent = Send(ClientMessage{"", std::string(kConnectionInit), std::move(init), {}});
        !sent) {
      return sent;
    }
    log::Tracef("Client sent init message");
    for (;;) {
      auto m = ReadMessage(stop, token, *conn, options_.read_timeout);
      if (!m) {
        // The supplier refuses a token right here, in answer to the init.
        if (m.error().kind == WsFailure::kClosed && m.error().close_code == kCloseForbidden) {
          TokenRejected();
        }
        return kovobus::Fail(m.error().error);
      }
      if (m->Type == kConnectionAck) break;
      log::Warnf("Received unexpected ack message: {}",
                 kovobus::RedactPeerText(MessageText(*m), token));
    }
    log::Tracef("Client received ack");
    if (lc_) lc_->SetAuthState(std::string(plinth::lifecycle::kAuthStateAuthenticated));
    return {};
  }

  // What the messages of one connection are read with: the connection, the
  // token it was opened with (kept out of what it logs), the end of its
  // lifetime, and the promise kept when the reading ends.
  struct Reading {
    std::stop_token stop;
    std::string token;
    std::shared_ptr<WsConnection> conn;
    kovobus::SteadyPoint lifetime_end;
    std::promise<void> ended;
    std::optional<WsError> failure;  // the read that ended it, when one did
  };

  // Reads and handles the connection's messages on the I/O loop, one after
  // the other, and waits until that ends: a failed read, the end of the
  // connection's lifetime, a stop, TriggerReconnect.
  void MessageLoop(std::stop_token stop, const std::string& token,
                   std::shared_ptr<WsConnection> conn, kovobus::SteadyPoint lifetime_end) {
    log::Infof("Start client messages loop");
    auto reading = std::make_shared<Reading>(Reading{stop, token, conn, lifetime_end, {}, {}});
    auto ended = reading->ended.get_future();
    std::stop_callback on_stop(stop, [&conn] { conn->Close(); });
    ReadNext(reading);
    // Also ready when the loop is gone with the read still pending.
    ended.wait();
    // Here, not on the loop: what a failure leads to may save files.
    if (reading->failure) {
      HandleReadFailure(stop, *reading->failure, lifetime_end);
    }
    log::Infof("Stop client messages loop");
  }

  // On the loop: the next read, and the handling of what it brings.
  void ReadNext(std::shared_ptr<Reading> r) {
    // The last read of a connection ends with its lifetime.
    kovobus::Nanos timeout = std::min(options_.read_timeout, r->lifetime_end - clock_.SteadyNow());
    std::shared_ptr<WsConnection> conn = r->conn;
    std::stop_token stop = r->stop;
    conn->ReadAsync(timeout, stop,
                    [this, r = std::move(r)](std::expected<std::string, WsError> frame) mutable {
                      if (HandleFrame(*r, std::move(frame))) return ReadNext(std::move(r));
                      r->ended.set_value();
                    });
  }

  // Whether reading goes on after this frame.
  bool HandleFrame(Reading& r, std::expected<std::string, WsError> frame) {
    try {
      auto m = ToMessage(std::move(frame), r.token);
      if (!m) {
        r.failure = std::move(m.error());
        return false;
      }
      if (m->Type == kNext) {
        ReceiveMeasurement(*m, r.token);
      } else if (m->Type == kPing) {
        SendPong(r);
      } else if (m->Type == kErrorType) {
        ReceiveError(*m, r.token);
      } else if (m->Type == kComplete) {
        ReceiveCompletion(*m, r.token);
      } else {
        log::Warnf("Unexpected message: {}", kovobus::RedactPeerText(MessageText(*m), r.token));
      }
      return true;
    } catch (...) {
      log::Errorf("Connection loop panic: {}\n{}", plinth::FailureText(std::current_exception()),
                  kovobus::CurrentStack());
      return false;
    }
  }

  // On the loop, so the pong is queued behind any write under way rather
  // than waited for; its outcome only logs.
  void SendPong(const Reading& r) {
    ClientMessage pong{"", std::string(kPong), nullptr, {}};
    log::Tracef("Send {} message", pong.Type);
    std::string sent_text = log::Enabled(log::Level::kTrace) ? MessageText(pong) : std::string();
    r.conn->WriteAsync(
        EncodeMessage(pong), options_.write_timeout, r.stop,
        [stop = r.stop, sent_text = std::move(sent_text)](std::expected<void, WsError> written) {
          if (!written) {
            if (!stop.stop_requested()) {
              log::With({{"error", kovobus::Wrap(written.error().error,
                                                 "unable to write client message pong: {}")}})
                  .Warnf("Send pong");
            }
            return;
          }
          if (!sent_text.empty()) log::Tracef("Sent message: {}", sent_text);
        });
  }

  std::expected<ClientMessage, WsError> ReadMessage(std::stop_token stop, const std::string& token,
                                                    WsConnection& conn, kovobus::Nanos timeout) {
    return ToMessage(conn.Read(timeout, stop), token);
  }

  std::expected<ClientMessage, WsError> ToMessage(std::expected<std::string, WsError> frame,
                                                  const std::string& token) {
    if (!frame) {
      WsError e = frame.error();
      // The error may quote the server's close reason.
      e.error = kovobus::Wrap(Error(kovobus::RedactPeerText(e.error.Text(), token)),
                              "failed to read message, {}");
      return std::unexpected(std::move(e));
    }
    auto m = DecodeMessage(std::move(*frame));
    if (!m) {
      return std::unexpected(WsError{
          WsFailure::kOther, -1, kovobus::Wrap(m.error(), "failed to unmarshal message type, {}")});
    }
    if (log::Enabled(log::Level::kTrace)) {
      log::Tracef("Read message: {}", kovobus::RedactPeerText(MessageText(*m), token));
    }
    return std::move(*m);
  }

  void HandleReadFailure(std::stop_token stop, const WsError& e,
                         kovobus::SteadyPoint lifetime_end) {
    if (e.kind == WsFailure::kCancelled || stop.stop_requested()) return;
    if (clock_.SteadyNow() >= lifetime_end) {
      log::Infof("Cycling subscription before deadline");
      return;
    }
    int code = e.kind == WsFailure::kClosed ? e.close_code : -1;
    if (code == kCloseForbidden) return TokenRejected();
    if (e.kind == WsFailure::kTimeout) CheckStaleData();
    log::Errorf("Message read code={} err: {}", code, e.error);
  }

  void TokenRejected() {
    log::Warnf("Server rejected token code=4403");
    if (lc_) {
      lc_->SetConnState(std::string(plinth::lifecycle::kConnStateDisconnected));
      lc_->SetAuthState(std::string(plinth::lifecycle::kAuthStateLost));
    }
  }

  void CheckStaleData() {
    if (!tel_) return;
    if (lc_ && (lc_->AuthState() == plinth::lifecycle::kAuthStateLost ||
                lc_->ConnectionState() == plinth::lifecycle::kConnStateDisconnected)) {
      return;
    }
    kovobus::TimePoint since;
    {
      std::lock_guard lock(mu_);
      since = std::max(last_measurement_at_, subscribed_at_);
    }
    if (kovobus::IsZeroTime(since)) return;
    kovobus::Nanos silent = clock_.Now() - since;
    if (silent < options_.stale_after) return;
    plinth::telemetry::EmitOnChange(
        tel_, "stream", "data_stale",
        {{"silent_for_seconds", std::chrono::duration_cast<std::chrono::seconds>(silent).count()}},
        options_.stale_event_interval);
  }

  // The home of a subscription identifier; empty (and logged) when unknown.
  // `token`: the connection's, kept out of the identifier the server sent.
  std::string HomeOf(const ClientMessage& m, const std::string& token) {
    {
      std::lock_guard lock(mu_);
      if (auto it = sub_to_home_.find(m.ID); it != sub_to_home_.end()) return it->second;
    }
    log::Errorf("Unable to find homeID for {} '{}'", m.Type, kovobus::RedactPeerText(m.ID, token));
    return {};
  }

  // `token`: the connection's, kept out of the server's texts these log.
  void ReceiveMeasurement(const ClientMessage& m, const std::string& token) {
    std::string home = HomeOf(m, token);
    if (home.empty()) return;
    auto payload = DecodeNextPayload(m.Payload);
    if (!payload) {
      log::Errorf("Msg type={} unmarshal err {} for Home '{}'", m.Type, payload.error(), home);
      return;
    }
    if (!payload->Errors.empty()) {
      log::With({{"error", kovobus::RedactPeerText(JoinErrors(payload->Errors), token)}})
          .Errorf("Measurement error on Home '{}'", home);
      return;
    }
    kovobus::TimePoint now = clock_.Now();
    auto parsed = ParseLiveMeasurement(payload->LiveMeasurement, now);
    if (!parsed) {
      log::With({{"error", parsed.error()}}).Errorf("Parse measurements on Home '{}'", home);
      return;
    }
    parsed->HomeID = home;
    {
      std::lock_guard lock(mu_);
      last_measurement_at_ = now;
    }
    if (!measurements_ch_.TryPut(std::make_shared<HomeMeasurement>(std::move(*parsed)))) {
      log::Warnf("Client unable to push measurement for Home '{}'", home);
      return;
    }
    std::lock_guard lock(listener_mu_);
    if (listener_) listener_();
  }

  void ReceiveError(const ClientMessage& m, const std::string& token) {
    std::string home = HomeOf(m, token);
    if (home.empty()) return;
    auto errors = DecodeErrorPayload(m.Payload);
    if (!errors) {
      log::Errorf("Err: {} unmarshal failed {} for Home '{}'", m.Type, errors.error(), home);
      return;
    }
    log::With({{"error", kovobus::RedactPeerText(JoinErrors(*errors), token)}})
        .Errorf("Error on Home '{}'", home);
    EndSubscription(m.ID, home);
  }

  void ReceiveCompletion(const ClientMessage& m, const std::string& token) {
    std::string home = HomeOf(m, token);
    if (home.empty()) return;
    log::Infof("Receive from Home '{}' completed", home);
    EndSubscription(m.ID, home);
  }

  // The server ended the subscription: forget it and tell the manager, which
  // subscribes the home again after its backoff.
  void EndSubscription(const std::string& id, const std::string& home) {
    std::lock_guard lock(mu_);
    log::Infof("Unsubscribing Home '{}' [{}]", home, id);
    sub_to_home_.erase(id);
    if (!unsubscription_ch_.TryPut(home)) {
      log::Warnf("Client unable to push unsubscription for Home '{}'", home);
    }
  }

  void ReportState(bool connected) {
    {
      std::lock_guard lock(mu_);
      if (is_connected_ == connected) return;
      is_connected_ = connected;
    }
    if (!connected_ch_.TryPut(connected))
      log::Warnf("Unable to push connection state {}", connected);
  }

  // What a write goes out on: the current connection (none between
  // connections) and the stop of the running task, which aborts the write.
  struct Link {
    std::shared_ptr<WsConnection> connection;
    std::stop_token cancel;
  };
  Link LinkLocked() const { return Link{connection_, cancel_.get_token()}; }

  Result<> Send(const ClientMessage& m) {
    std::lock_guard write_lock(write_mu_);
    Link link;
    {
      std::lock_guard lock(mu_);
      link = LinkLocked();
    }
    return Write(link, m);
  }

  // Called with `write_mu_` held, so that writes never interleave. Not under
  // `mu_`: a write the server does not take must not hold up Stop,
  // TriggerReconnect (which end it) or the reader.
  Result<> Write(const Link& link, const ClientMessage& m) {
    log::Tracef("Send {} message", m.Type);
    if (!link.connection) {
      return kovobus::Failf("unable to send client message {}, connection closed", m.Type);
    }
    std::string frame;
    try {
      frame = EncodeMessage(m);
    } catch (const json::exception& e) {
      return kovobus::Fail(
          kovobus::Wrap(Error(e.what()), "unable to marshal client message {}: {}", m.Type));
    }
    if (auto written =
            link.connection->Write(std::move(frame), options_.write_timeout, link.cancel);
        !written) {
      return kovobus::Fail(
          kovobus::Wrap(written.error().error, "unable to write client message {}: {}", m.Type));
    }
    if (log::Enabled(log::Level::kTrace)) log::Tracef("Sent message: {}", MessageText(m));
    return {};
  }

  const std::shared_ptr<api::Client> api_;
  const std::shared_ptr<config::Service> cfg_;
  const std::shared_ptr<plinth::lifecycle::Lifecycle> lc_;
  const plinth::telemetry::TelemetryPtr tel_;
  const ClientOptions options_;
  // Before everything that may use it: connections need it until the end.
  const std::shared_ptr<kovobus::EventLoop> loop_;
  const kovobus::Clock& clock_;
  const std::unique_ptr<plinth::Stateful> backoff_;

  kovobus::Channel<bool> connected_ch_{kConnectedQueueCapacity};
  kovobus::Channel<std::string> unsubscription_ch_{kUnsubscriptionQueueCapacity};
  kovobus::Channel<MeasurementPtr> measurements_ch_{kMeasurementQueueCapacity};

  // Serialises Start and Stop, so that a stopped task is gone before the next
  // one starts. Taken before `mu_`.
  std::mutex task_mu_;
  std::jthread task_;  // guarded by task_mu_

  // Held for the whole of a write (one write at a time on a connection).
  // Taken before `mu_`, which a writer holds only to pick its connection.
  std::mutex write_mu_;

  // Held while the listener runs, so that setting another waits for it.
  std::mutex listener_mu_;
  std::function<void()> listener_;

  mutable std::mutex mu_;
  std::condition_variable_any reconnect_cv_;  // with mu_: the reconnect signal was raised
  bool running_ = false;
  std::stop_source cancel_;  // the running task's; aborts writes on Stop
  std::map<std::string, std::string> sub_to_home_;
  std::shared_ptr<WsConnection> connection_;
  bool is_connected_ = false;  // written by the connection task only
  bool reconnect_raised_ = false;
  kovobus::TimePoint last_measurement_at_ = kovobus::kZeroTime;
  kovobus::TimePoint subscribed_at_ = kovobus::kZeroTime;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<api::Client> api,
                                  std::shared_ptr<config::Service> cfg,
                                  std::shared_ptr<plinth::lifecycle::Lifecycle> lc,
                                  std::shared_ptr<plinth::telemetry::Telemetry> tel,
                                  ClientOptions options) {
  return std::make_shared<StreamClient>(std::move(api), std::move(cfg), std::move(lc),
                                        std::move(tel), std::move(options));
}

}  // namespace enmira::stream
