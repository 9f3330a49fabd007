#include "internal/stream/manager.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "framework/telemetry/telemetry.h"
#include "internal/config/config.h"
#include "internal/stream/client.h"
#include "kovobus/util/channel.h"
#include "kovobus/util/log.h"
#include "kovobus/util/timer.h"

namespace enmira::stream {
namespace {

namespace log = kovobus::log;
using SubscriptionQueue = kovobus::Channel<std::string>;

// The measurement as a log field: the home and every quantity it carries.
std::string MeasurementText(const HomeMeasurement& m) {
  static constexpr std::string_view kNames[] = {
      "PowerConsumption", "PowerProduction", "EnergyConsumption", "EnergyProduction",
      "VoltageL1",        "VoltageL2",       "VoltageL3",         "CurrentL1",
      "CurrentL2",        "CurrentL3",       "SignalStrength"};
  std::string out = fmt::format("{{HomeID:{}", m.HomeID);
  for (std::size_t i = 0; i < kQuantities.size(); ++i) {
    const Measurement& q = m.*kQuantities[i];
    if (q.HasValue()) out += fmt::format(" {}:{}", kNames[i], q.Val);
  }
  out += "}";
  return out;
}

class StreamManager final : public Manager {
 public:
  StreamManager(std::shared_ptr<Client> client, std::shared_ptr<config::Service> cfg,
                plinth::telemetry::TelemetryPtr tel, ManagerOptions options)
      : client_(std::move(client)),
        cfg_(std::move(cfg)),
        tel_(std::move(tel)),
        options_(std::move(options)) {}

  ~StreamManager() override {
    std::lock_guard task_lock(task_mu_);
    if (loop_.joinable()) {
      client_->SetMeasurementListener(nullptr);
      loop_.request_stop();
      loop_.join();
    }
  }

  void Register(const std::string& home_id, std::shared_ptr<Handler> handler) override {
    std::shared_ptr<SubscriptionQueue> queue;
    {
      std::unique_lock lock(lock_);
      log::Debugf("Register home '{}'", home_id);
      if (homes_.contains(home_id)) {
        lock.unlock();
        log::Warnf("home '{}' is already registered", home_id);
        return;
      }
      auto home = std::make_shared<Home>(
          std::move(handler),
          plinth::NewStreamBackoff(cfg_->StreamInitialBackoff(), cfg_->StreamRepeatedBackoff(),
                                   cfg_->StreamFinalBackoff(), cfg_->StreamInitialFailureCount(),
                                   cfg_->StreamRepeatedFailureCount(), options_.random,
                                   *options_.clock));
      {
        std::lock_guard routes_lock(routes_mu_);
        routes_.emplace(home_id, home);
      }
      homes_.emplace(home_id, std::move(home));
      EnsureClientStarted();
      queue = subscriptions_;
    }
    if (queue) GuardedSend(*queue, home_id, {});
  }

  void Unregister(const std::string& home_id) override {
    std::lock_guard lock(lock_);
    log::Debugf("Unregister home '{}'", home_id);
    if (!homes_.contains(home_id)) {
      log::Warnf("Home '{}' was not registered", home_id);
      return;
    }
    if (auto done = client_->Unsubscribe(home_id); !done) {
      log::With({{"error", done.error()}}).Warnf("Unsubscribe home '{}' in client", home_id);
    }
    homes_.erase(home_id);
    {
      std::lock_guard routes_lock(routes_mu_);
      routes_.erase(home_id);
    }
    if (homes_.empty()) {
      log::Debugf("Empty homes list, stopping client");
      client_->Stop();
    }
  }

  // Also asked on the I/O loop (by a meter report): not behind `lock_`.
  bool Connected(const std::string& home_id) const override {
    std::lock_guard lock(routes_mu_);
    auto it = routes_.find(home_id);
    return it != routes_.end() && it->second->isSubscribed;
  }

  void TriggerReconnect() override { client_->TriggerReconnect(); }

  kovobus::Result<> Start() override {
    std::lock_guard task_lock(task_mu_);
    if (loop_.joinable()) {
      log::Warnf("Manager is already running");
      return {};
    }
    loop_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    // Also takes up, on the loop, what came while the manager was stopped.
    client_->SetMeasurementListener([this] { HandleMeasurements(); });
    return {};
  }

  kovobus::Result<> Stop() override {
    std::lock_guard task_lock(task_mu_);
    if (!loop_.joinable()) {
      log::Warnf("Manager is not running");
      return {};
    }
    client_->SetMeasurementListener(nullptr);
    loop_.request_stop();
    loop_.join();
    return {};
  }

  std::uint64_t OperationsHandled() const override {
    return operations_handled_.load(std::memory_order_relaxed);
  }

 private:
  // A registered home. Changed only under `lock_`; the I/O loop reads it
  // through `routes_`.
  struct Home {
    Home(std::shared_ptr<Handler> h, std::unique_ptr<plinth::Stateful> b)
        : handler(std::move(h)), backoff(std::move(b)) {}
    const std::shared_ptr<Handler> handler;
    const std::unique_ptr<plinth::Stateful> backoff;  // thread-safe
    std::atomic<bool> isSubscribed{false};
  };

  // A resubscription waiting for its delay; `done` once its thread has ended.
  struct Delayed {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void Run(std::stop_token stop) {
    plinth::telemetry::RecoverAndEmit(tel_, "manager_run", true, [&] { Loop(stop); });
  }

  // Waits for whichever queue has something; a pass takes at most one item
  // from each, so that no queue starves the others. Measurements are not
  // among them: they are handled on the client's I/O loop, as they come.
  void Loop(std::stop_token stop) {
    auto& unsubscriptions = client_->UnsubscriptionC();
    auto& states = client_->ConnectedC();
    kovobus::Waker waker;
    unsubscriptions.Watch(&waker);
    states.Watch(&waker);
    std::shared_ptr<SubscriptionQueue> watched;  // the subscription queue, as the loop knows it

    while (waker.Wait(stop)) {
      bool busy = true;
      while (busy && !stop.stop_requested()) {
        busy = false;
        if (auto home = unsubscriptions.TryTake()) {
          HandleUnsubscription(*home, stop);
          Count(busy);
        }
        if (auto connected = states.TryTake()) {
          HandleClientState(*connected, stop);
          Count(busy);
        }
        // The queue of the current connection, taken afresh for every pass:
        // a state just handled may have replaced it, and a loop started
        // again finds the one of a connection that came up before it.
        std::shared_ptr<SubscriptionQueue> current;
        {
          std::lock_guard lock(lock_);
          current = subscriptions_;
        }
        if (current != watched) {
          if (watched) watched->Unwatch(&waker);
          watched = std::move(current);
          if (watched) watched->Watch(&waker);
        }
        if (watched) {
          if (auto home = watched->TryTake()) {
            HandleSubscription(*home, stop);
            Count(busy);
          }
        }
      }
    }

    unsubscriptions.Unwatch(&waker);
    states.Unwatch(&waker);
    if (watched) watched->Unwatch(&waker);
    for (auto& d : delayed_) d.thread.request_stop();
    delayed_.clear();  // joins
  }

  void Count(bool& busy) {
    operations_handled_.fetch_add(1, std::memory_order_relaxed);
    busy = true;
  }

  void HandleClientState(bool connected, std::stop_token stop) {
    std::lock_guard lock(lock_);
    log::Tracef("Handleclient state '{}'", connected);
    if (connected) {
      log::Debugf("Manager connected");
      // The "disconnected" notice of the previous connection may have been
      // lost (the client's queue was full): its queue and its subscriptions
      // are gone all the same.
      DropConnectionLocked();
      subscriptions_ = std::make_shared<SubscriptionQueue>(homes_.size() + 1);
      for (const auto& [home_id, home] : homes_) {
        if (!subscriptions_->Put(home_id, stop)) return;
      }
    } else {
      log::Debugf("Manager disconnected");
      DropConnectionLocked();
    }
  }

  // Forgets what the connection gone served: every home is unsubscribed, and
  // its subscription queue is closed.
  void DropConnectionLocked() {
    for (auto& [home_id, home] : homes_) home->isSubscribed = false;
    if (subscriptions_) subscriptions_->Close();
    subscriptions_.reset();
  }

  void HandleSubscription(const std::string& home_id, std::stop_token stop) {
    std::lock_guard lock(lock_);
    log::Tracef("Handle subscription for home '{}'", home_id);
    auto it = homes_.find(home_id);
    if (it == homes_.end()) {
      log::Tracef("Discarded home '{}' subscription", home_id);
      return;
    }
    // Marked before the frame goes out: the first reading may be handled on
    // the I/O loop before this thread is back, and its meter report asks.
    it->second->isSubscribed = true;
    if (auto done = client_->Subscribe(home_id); done) {
      log::Debugf("Subscribed home '{}'", home_id);
    } else {
      it->second->isSubscribed = false;
      log::Warnf("Subscribe home '{}' error: {}", home_id, done.error());
      if (subscriptions_) {
        StartDelayedResubscription(home_id, it->second->backoff->Next(), subscriptions_, stop);
      }
    }
  }

  void HandleUnsubscription(const std::string& home_id, std::stop_token stop) {
    log::Tracef("Unsubscription for home '{}'", home_id);
    std::shared_ptr<SubscriptionQueue> queue;
    kovobus::Nanos delay{};
    {
      std::lock_guard lock(lock_);
      auto it = homes_.find(home_id);
      if (it == homes_.end()) {
        log::Tracef("Discarded home '{}' resubscription", home_id);
        return;
      }
      it->second->isSubscribed = false;
      queue = subscriptions_;
      delay = it->second->backoff->Next();
    }
    if (queue) StartDelayedResubscription(home_id, delay, std::move(queue), stop);
  }

  // On the client's I/O loop. Takes no lock that is held while waiting for
  // the client. A fault in a handler ends the process, as it did when the
  // manager's own thread handled measurements: reported, then terminate.
  void HandleMeasurements() noexcept {
    std::lock_guard lock(measuring_mu_);
    plinth::telemetry::RecoverAndEmit(tel_, "manager_run", true, [&] {
      auto& measurements = client_->MeasurementC();
      while (auto m = measurements.TryTake()) {
        HandleMeasurement(**m);
        operations_handled_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  void HandleMeasurement(const HomeMeasurement& m) {
    log::Tracef("Handle measurement for home '{}'", m.HomeID);
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(routes_mu_);
      auto it = routes_.find(m.HomeID);
      if (it == routes_.end()) {
        log::Tracef("Home '{}' not found for measurement", m.HomeID);
        return;
      }
      // A home that delivers data starts its resubscription delays afresh.
      it->second->backoff->Reset();
      handler = it->second->handler;
    }
    if (auto handled = handler->HandleMeasurement(m); !handled) {
      log::With({{"error", handled.error()}, {"value", MeasurementText(m)}})
          .Errorf("failed to handle measurement");
    }
  }

  // Runs on the loop thread; the loop joins these threads when it ends.
  void StartDelayedResubscription(const std::string& home_id, kovobus::Nanos delay,
                                  std::shared_ptr<SubscriptionQueue> queue,
                                  std::stop_token loop_stop) {
    std::erase_if(delayed_, [](const Delayed& d) { return d.done->load(); });
    if (loop_stop.stop_requested()) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread(
        [this, home_id, delay, queue = std::move(queue), done](std::stop_token stop) {
          log::Debugf("Home '{}' on delay {}", home_id, kovobus::FormatDuration(delay));
          if (kovobus::SleepFor(stop, delay, *options_.clock)) {
            bool same;
            {
              std::lock_guard lock(lock_);
              same = subscriptions_ == queue;
            }
            // After a reconnection the new queue already holds every home.
            if (same) {
              GuardedSend(*queue, home_id, stop);
            } else {
              log::Tracef("Home '{}' resubscription dropped, the connection was renewed", home_id);
            }
          }
          done->store(true);
        });
    delayed_.push_back(Delayed{std::move(done), std::move(thread)});
  }

  void GuardedSend(SubscriptionQueue& queue, const std::string& home_id, std::stop_token stop) {
    if (queue.PutFor(home_id, options_.send_timeout, stop)) return;
    if (queue.IsClosed()) {
      log::Warnf("Channel closed while sending home '{}'", home_id);
    } else if (!stop.stop_requested()) {
      log::Errorf("Timeout queueing subscription for home '{}'", home_id);
    }
  }

  // Called with `lock_` held.
  void EnsureClientStarted() {
    if (client_->Connected()) {
      log::Tracef("Manager already connected");
      return;
    }
    {
      std::lock_guard start_lock(client_start_lock_);
      if (is_client_starting_) return;
      log::Tracef("Start manager");
      is_client_starting_ = true;
    }
    if (!homes_.empty()) client_->Start();
    std::lock_guard start_lock(client_start_lock_);
    is_client_starting_ = false;
  }

  const std::shared_ptr<Client> client_;
  const std::shared_ptr<config::Service> cfg_;
  const plinth::telemetry::TelemetryPtr tel_;
  const ManagerOptions options_;

  std::atomic<std::uint64_t> operations_handled_{0};

  // Serialises Start and Stop, so that a stopped loop is gone before the next
  // one starts; the loop runs while `loop_` is joinable.
  std::mutex task_mu_;
  std::jthread loop_;  // guarded by task_mu_

  // Held while calling the client, also across its writes.
  mutable std::mutex lock_;
  std::shared_ptr<SubscriptionQueue> subscriptions_;  // only while connected
  std::map<std::string, std::shared_ptr<Home>> homes_;

  // The same homes as the I/O loop finds them (measurements, Connected);
  // taken after `lock_` and never held while calling anything else.
  mutable std::mutex routes_mu_;
  std::map<std::string, std::shared_ptr<Home>> routes_;
  std::mutex measuring_mu_;  // one measurement at a time, whoever calls the listener

  std::mutex client_start_lock_;
  bool is_client_starting_ = false;

  std::vector<Delayed> delayed_;  // the loop thread's own
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<Client> client,
                                    std::shared_ptr<config::Service> cfg,
                                    std::shared_ptr<plinth::telemetry::Telemetry> tel,
                                    ManagerOptions options) {
  return std::make_shared<StreamManager>(std::move(client), std::move(cfg), std::move(tel),
                                         std::move(options));
}

}  // namespace enmira::stream
