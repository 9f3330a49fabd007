/*
 * Implements the service's telemetry on the settings kept in the configuration store: whether it
 * is on, when the current enabling began, its validity window and its suppression entry. Enabling
 * arms a validity timer that switches telemetry off when the window ends. Start first resumes a
 * stored window and then starts the configuration poll, whose reports feed Enable and
 * SetSuppressed. Emitting reads the settings on each call and publishes outside the lock. mu_
 * serialises every read-modify-write of the settings and the timer, and a timer replaced under it
 * is released only after the lock drops.
 */
#include "framework/telemetry/telemetry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "kovobus/util/duration.h"
#include "kovobus/util/log.h"
#include "kovobus/util/stack.h"
#include "kovobus/util/text.h"
#include "kovobus/util/time_arith.h"
#include "kovobus/util/timer.h"

namespace plinth::telemetry {

namespace log = kovobus::log;
using config::SuppressedEntry;
using config::TelemetryConfig;
using kovobus::Result;
using kovobus::Timer;
using kovobus::Wrap;

namespace {

// A list that is absent contains nothing.
bool Contains(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

// An absent list and an empty one count alike.
bool IsEmpty(const std::optional<std::vector<std::string>>& list) { return !list || list->empty(); }

// Example: with Domains ["net"] and no Events, ("net", "x") is suppressed and ("disk", "x") is
// not. An entry whose lists are both empty or absent suppresses every event, and no entry
// suppresses none.
bool IsSuppressed(const TelemetryConfig& settings, std::string_view domain,
                  std::string_view event) {
  if (!settings.Suppressed) return false;
  const SuppressedEntry& entry = *settings.Suppressed;
  if (IsEmpty(entry.Domains) && IsEmpty(entry.Events)) return true;
  return Contains(entry.Domains, domain) || Contains(entry.Events, event);
}

class TelemetryT final : public Telemetry {
 public:
  // options.clock is dereferenced here; New replaces a null clock before it gets this far.
  TelemetryT(std::shared_ptr<kovobus::MessageBus> mqtt, std::string sourceRn,
             std::shared_ptr<config::DefaultStore> store, const Options& options)
      : mqtt_(std::move(mqtt)),
        sourceRn_(std::move(sourceRn)),
        store_(std::move(store)),
        clock_(*options.clock),
        defaultValidity_(options.defaultValidity),
        timer_(clock_) {}

  // The poll goes first: its destruction stops its listening task, whose callback calls into this
  // object, before the rest is torn down.
  ~TelemetryT() override {
    pullCfg_.reset();  // stops it when started
    StopValidityTimer();
  }

  // Resumes the window and starts the poll; on failure leaves nothing running.
  Result<> Start(const Options& options) {
    // The window is resumed before the poll exists, so no report can change the settings while it
    // is being checked.
    ResumeValidity();
    pullCfg_ = std::make_unique<config_poll::Config>(
        mqtt_, sourceRn_, options.fallbackPoll, std::string(kConfigRequestTopic),
        [this](bool enabled, const SuppressedMap& suppressed) {
          applyConfigFromCloud(enabled, suppressed);
        },
        clock_, options.poll);
    if (auto started = pullCfg_->Start(); !started) {
      StopValidityTimer();
      return started;
    }
    return {};
  }

  // Example: Enable(true) stamps the start with now, saves it with rollback, and arms the timer
  // for the full window, so enabling telemetry that is already on restarts its window.
  // Enable(false) clears the start and stops the timer before it tries to save.
  Result<> Enable(bool enabled) override {
    std::unique_ptr<Timer> replaced;
    std::lock_guard lock(mu_);
    const TelemetryConfig previous = Settings();
    TelemetryConfig settings = previous;
    settings.Enabled = enabled;
    settings.EnabledAt = enabled ? clock_.Now() : kovobus::kZeroTime;
    if (!enabled) {
      // An opt-out holds even when it cannot be saved: off in memory (the
      // store keeps the change for its next save), and no timer.
      replaced = timer_.Stop();
      if (auto saved = store_->SetTelemetry(settings); !saved) {
        return kovobus::Fail(Wrap(saved.error(), "telemetry: persist enable={}: {}", enabled));
      }
      return {};
    }
    // Persist restores the previous settings on failure, and then no timer is armed.
    if (auto saved = Persist(settings, previous); !saved) {
      return kovobus::Fail(Wrap(saved.error(), "telemetry: persist enable={}: {}", enabled));
    }
    replaced = StartValidityTimerLocked(ValidityOf(settings));
    return {};
  }

  // The store is read without mu_; the value may change right after.
  bool IsEnabled() const override { return Settings().Enabled; }

  const std::string& ServiceName() const override { return sourceRn_; }

  void SetEvtTopic(std::string topic) override {
    std::lock_guard lock(mu_);
    topic_ = std::move(topic);
  }

  // Example: for the map {"svcA": {domains: ["net"]}, "svcB": {...}} and the service "svcA", only
  // svcA's entry is stored. If the map has no entry for this service, suppression is cleared. An
  // entry whose lists are all empty is stored as a fresh SuppressedEntry, which IsSuppressed reads
  // as suppressing everything.
  Result<> SetSuppressed(const SuppressedMap& suppressed) override {
    std::lock_guard lock(mu_);
    TelemetryConfig settings = Settings();
    auto own = suppressed.find(sourceRn_);
    if (own == suppressed.end()) {
      settings.Suppressed.reset();
    } else if (IsEmpty(own->second.Domains) && IsEmpty(own->second.Events)) {
      settings.Suppressed = SuppressedEntry{};
    } else {
      settings.Suppressed = own->second;
    }
    if (auto saved = store_->SetTelemetry(std::move(settings)); !saved) {
      return kovobus::Fail(Wrap(saved.error(), "telemetry: persist suppressed: {}"));
    }
    return {};
  }

  // Only this service's entry comes back, keyed by its name, or an empty map when none is stored.
  SuppressedMap Suppressed() const override {
    TelemetryConfig settings = Settings();
    if (!settings.Suppressed) return {};
    return {{sourceRn_, *settings.Suppressed}};
  }

  // Example: telemetry enabled 10 days ago and given a 7-day validity ends now, is switched off
  // and logged. Given a 30-day validity, the timer is rearmed for the 20 days left. When it is
  // off, only the validity is stored and no timer runs. A non-positive validity is rejected before
  // the lock is taken.
  Result<> SetValidity(Nanos validity) override {
    if (validity <= Nanos::zero()) return kovobus::Failf("telemetry: validity must be positive");
    std::unique_ptr<Timer> replaced;
    std::lock_guard lock(mu_);
    const TelemetryConfig previous = Settings();
    TelemetryConfig settings = previous;
    // A window counts as running only when telemetry is on and has a stored start.
    const bool running = settings.Enabled && !kovobus::IsZeroTime(settings.EnabledAt);
    Nanos elapsed = running ? Elapsed(settings.EnabledAt) : Nanos::zero();
    const bool ended = running && elapsed >= validity;
    settings.Validity = validity;
    if (ended) {
      settings.Enabled = false;
      settings.EnabledAt = kovobus::kZeroTime;
    }
    if (auto saved = Persist(settings, previous); !saved) {
      return kovobus::Fail(Wrap(saved.error(), "telemetry: persist validity: {}"));
    }
    // Once saved, the old timer is always stopped, and a new one is armed only while the window
    // still runs.
    replaced = timer_.Stop();
    if (ended) {
      log::Infof("[plinth] Telemetry validity ended: validity={} elapsed={}",
                 kovobus::FormatDuration(validity), kovobus::FormatDuration(elapsed));
    } else if (running) {
      replaced = StartValidityTimerLocked(validity - elapsed);
    }
    return {};
  }

  Nanos Validity() const override { return ValidityOf(Settings()); }

  // The configuration poll stops before the validity timer. The telemetry keeps its settings and
  // can still emit.
  void Stop() override {
    // Not under the lock: the poll's listening task may be applying a
    // report, which takes it.
    if (pullCfg_) pullCfg_->Stop();
    StopValidityTimer();
  }

  Result<> Flush(Nanos timeout) override { return mqtt_->Flush(timeout); }

 private:
  // The enabled and suppression checks come first, so a call with an empty event name still
  // succeeds when telemetry is off or the event is suppressed. The topic is copied under the lock,
  // and publishing happens outside it.
  Result<> emit(std::string_view domain, std::string_view event, nlohmann::json data) override {
    TelemetryConfig settings = Settings();
    if (!settings.Enabled || IsSuppressed(settings, domain, event)) return {};
    if (event.empty()) return kovobus::Failf("telemetry: event name is required");

    nlohmann::json value = Event{std::string(event), std::string(domain), std::move(data)};
    auto msg = kovobus::NewObjectMessage("evt.telemetry.report", sourceRn_, std::move(value), {},
                                         {}, nullptr);
    msg->Source = sourceRn_;
    std::string topic;
    {
      std::lock_guard lock(mu_);
      topic = topic_;
    }
    if (auto published = mqtt_->PublishToTopic(topic, *msg); !published) {
      return kovobus::Fail(Wrap(published.error(), "telemetry: publish event: {}"));
    }
    return {};
  }

  // Example: with minInterval at one minute, calls at 0 s, 30 s and 70 s for the same key pass at
  // 0 s and 70 s. The time is recorded before emit, so a call that emit then skips or fails still
  // starts the interval.
  Result<> emitOnChange(std::string_view domain, std::string_view event, nlohmann::json data,
                        Nanos minInterval) override {
    {
      std::lock_guard lock(mu_);
      std::string key = std::string(domain) + "/" + std::string(event);
      // Steady time: a wall clock set back must not hold events back.
      kovobus::SteadyPoint now = clock_.SteadyNow();
      auto last = emitTimestamps_.find(key);
      if (last != emitTimestamps_.end() && now - last->second < minInterval) return {};
      emitTimestamps_[std::move(key)] = now;
    }
    return emit(domain, event, std::move(data));
  }

  // Stores `settings`. When the save fails, puts `previous` back in memory
  // (the store keeps a failed change there for its next save): telemetry
  // turned on in memory without a saved start would outlive its validity.
  // Called under mu_.
  Result<> Persist(const TelemetryConfig& settings, const TelemetryConfig& previous) {
    auto saved = store_->SetTelemetry(settings);
    if (!saved) (void)store_->SetTelemetry(previous);  // the first failure is the one to report
    return saved;
  }

  // The stored settings; none counts as off.
  TelemetryConfig Settings() const { return store_->Telemetry().value_or(TelemetryConfig{}); }

  // A stored validity that is zero or negative falls back to the configured default (720 hours
  // unless set).
  Nanos ValidityOf(const TelemetryConfig& settings) const {
    return settings.Validity > Nanos::zero() ? settings.Validity : defaultValidity_;
  }

  // Time since `since`; zero when that lies ahead. Saturates: a start read
  // from the file may lie centuries back.
  Nanos Elapsed(kovobus::TimePoint since) const {
    return std::max(Nanos::zero(), kovobus::SaturatingSub(clock_.Now(), since));
  }

  // Example: with a 30-day window, a start 40 days back ends the window, which is saved as off,
  // and no timer is armed. A start 5 days back arms the timer for 25 days. A missing or future
  // start is reset to now, giving the full window. A failed save is only logged.
  void ResumeValidity() {
    std::unique_ptr<Timer> replaced;
    std::lock_guard lock(mu_);
    TelemetryConfig settings = Settings();
    if (!settings.Enabled) return;
    const Nanos validity = ValidityOf(settings);
    const kovobus::TimePoint now = clock_.Now();
    const kovobus::TimePoint storedStart = settings.EnabledAt;
    if (kovobus::IsZeroTime(settings.EnabledAt) || settings.EnabledAt > now) {
      settings.EnabledAt = now;
    }
    const Nanos elapsed = kovobus::SaturatingSub(now, settings.EnabledAt);
    const bool ended = elapsed >= validity;
    if (ended) {
      settings.Enabled = false;
      settings.EnabledAt = kovobus::kZeroTime;
    }
    // The store is written only when the start was reset or the window ended.
    if (settings.EnabledAt != storedStart || ended) {
      if (auto saved = store_->SetTelemetry(settings); !saved) {
        log::With({{"error", saved.error()}}).Errorf("[plinth] Telemetry: persist resume");
      }
    }
    if (settings.Enabled) {
      replaced = StartValidityTimerLocked(validity - elapsed);
      log::Infof("[plinth] Telemetry enabled (source={}, validity={})", sourceRn_,
                 kovobus::FormatDuration(validity));
    } else {
      log::Infof("[plinth] Telemetry disabled: validity expired before startup");
    }
  }

  // The caller holds mu_ and releases the returned previous timer after unlocking.
  [[nodiscard]] std::unique_ptr<Timer> StartValidityTimerLocked(Nanos delay) {
    return timer_.Start(delay, [this](TimerSlot::Id id) { OnValidityTimer(id); });
  }

  // stopped is declared before the lock, so a stopped timer is released after the unlock.
  void StopValidityTimer() {
    std::unique_ptr<Timer> stopped;
    std::lock_guard lock(mu_);
    stopped = timer_.Stop();
  }

  // A timer that has since been replaced or stopped is ignored. On expiry, telemetry is switched
  // off and its start is cleared, while the stored validity and suppression stay. A failed save is
  // only logged.
  void OnValidityTimer(TimerSlot::Id id) {
    std::lock_guard lock(mu_);
    if (!timer_.IsCurrent(id)) return;
    timer_.Forget();
    TelemetryConfig settings = Settings();
    settings.Enabled = false;
    settings.EnabledAt = kovobus::kZeroTime;
    if (auto saved = store_->SetTelemetry(settings); !saved) {
      log::With({{"error", saved.error()}}).Errorf("[plinth] Telemetry: persist disable");
    }
    log::Infof("[plinth] Telemetry disabled: {}", "validity expired");
  }

  // The two steps are independent: a failed Enable does not prevent the suppression update. This
  // runs on the poll's listening task and takes mu_ through both calls.
  void applyConfigFromCloud(bool enabled, const SuppressedMap& suppressed) {
    if (auto r = Enable(enabled); !r) {
      log::Errorf("[plinth] Telemetry enable={} err: {}", enabled, r.error());
    }
    if (auto r = SetSuppressed(suppressed); !r) {
      log::Errorf("[plinth] Telemetry set suppressed err: {}", r.error());
    }
  }

  const std::shared_ptr<kovobus::MessageBus> mqtt_;
  const std::string sourceRn_;
  const std::shared_ptr<config::DefaultStore> store_;
  const kovobus::Clock& clock_;
  const Nanos defaultValidity_;

  // Guards the members below and serialises read-modify-write of the
  // settings. Taken before the store's lock.
  mutable std::mutex mu_;
  std::string topic_{kDefaultEvtTopic};
  TimerSlot timer_;  // the validity timer
  // Steady time of the last accepted emitOnChange per "<domain>/<event>".
  std::map<std::string, kovobus::SteadyPoint> emitTimestamps_;

  // Set once by Start, before any other thread sees the telemetry.
  std::unique_ptr<config_poll::Config> pullCfg_;
};

}  // namespace

// The transport, service name and store are checked before anything is written. On the first
// start, the seed is on with its start at now, and its validity is left at the TelemetryConfig
// default; ValidityOf supplies the configured window whenever that is not positive.
Result<TelemetryPtr> New(std::shared_ptr<kovobus::MessageBus> mqtt, std::string sourceRn,
                         std::shared_ptr<config::DefaultStore> store, Options options) {
  if (!mqtt) return kovobus::Failf("telemetry: mqtt transport is nil");
  if (sourceRn.empty()) return kovobus::Failf("telemetry: source is not set");
  if (!store) return kovobus::Failf("telemetry: store is required");
  // Options::clock defaults to the system clock, but a caller may have set it to null.
  if (!options.clock) options.clock = &kovobus::SystemClock();

  if (!store->Telemetry()) {
    TelemetryConfig seed;
    seed.Enabled = true;
    seed.EnabledAt = options.clock->Now();
    if (auto saved = store->SetTelemetry(seed); !saved) {
      return kovobus::Fail(Wrap(saved.error(), "telemetry: seed config: {}"));
    }
  }

  auto telemetry =
      std::make_shared<TelemetryT>(std::move(mqtt), std::move(sourceRn), std::move(store), options);
  // If Start fails, the error is returned and the only reference to the telemetry is dropped.
  if (auto started = telemetry->Start(options); !started) return kovobus::Fail(started.error());
  return telemetry;
}

// A null telemetry is ignored, and a failed emit is logged instead of returned, so callers never
// handle telemetry errors.
void Emit(const TelemetryPtr& telemetry, std::string_view domain, std::string_view event,
          nlohmann::json data) {
  if (!telemetry) return;
  if (auto r = telemetry->emit(domain, event, std::move(data)); !r) {
    log::With({{"error", r.error()}}).Warnf("[plinth] Emit event= {}", kovobus::Quote(event));
  }
}

// Same contract as Emit, with rate limiting per domain and event pair.
void EmitOnChange(const TelemetryPtr& telemetry, std::string_view domain, std::string_view event,
                  nlohmann::json data, Nanos minInterval) {
  if (!telemetry) return;
  if (auto r = telemetry->emitOnChange(domain, event, std::move(data), minInterval); !r) {
    log::With({{"error", r.error()}})
        .Warnf("[plinth] EmitOnChange event={}", kovobus::Quote(event));
  }
}

namespace internal {

// How long a terminating guard waits for its "panic" event to reach the broker.
constexpr auto kPanicDeliveryWait = std::chrono::seconds(3);

// The panic event goes through Emit, so it is subject to the same on and suppression checks as any
// other event.
void ReportPanic(const TelemetryPtr& telemetry, std::string_view name, bool terminate) {
  // Skips this function's frame: the stack starts in the guard.
  log::Errorf("[plinth] Panic in {}:\n{}", name, kovobus::CurrentStack(1));
  Emit(telemetry, "panic", name, {{"terminate", terminate}});
  // The process ends next, and with it the client's queue: the event leaves
  // first, or the wait gives up after a few seconds.
  if (terminate && telemetry && telemetry->IsEnabled()) {
    // The wait runs only when telemetry is on: telemetry that is off published nothing above, so
    // waiting would only delay the exit.
    if (auto flushed = telemetry->Flush(kPanicDeliveryWait); !flushed) {
      log::With({{"error", flushed.error()}}).Warnf("[plinth] Panic event not delivered");
    }
  }
}

}  // namespace internal
}  // namespace plinth::telemetry
