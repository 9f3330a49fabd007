/*
 * Keeps a service's telemetry configuration current by applying configuration reports from the bus
 * and requesting one when none has come recently. Start registers a filtered queue and launches a
 * listening thread that subscribes with backoff, then hands each report to HandleReport.
 * HandleReport calls the apply callback and reschedules the single poll timer from the report's
 * next_update. When the timer fires, OnTimer either defers because a report came recently, or
 * SendRequest publishes a request and rearms at the fallback interval. mu_ guards the timer slot,
 * the stopped flag and the last report time, and a timer replaced under it is released only after
 * the lock drops.
 */
#include "framework/telemetry/config_poll/config_poll.h"

#include <algorithm>
#include <utility>

#include "kovobus/util/duration.h"
#include "kovobus/util/log.h"
#include "kovobus/util/text.h"
#include "kovobus/util/time_arith.h"
#include "kovobus/util/time_format.h"
#include "kovobus/util/timer.h"

namespace plinth::telemetry::config_poll {

namespace log = kovobus::log;
using kovobus::Result;
using kovobus::Timer;

Config::Config(std::shared_ptr<kovobus::MessageBus> mqtt, std::string sourceRn, Nanos fallbackPoll,
               std::string requestTopic, ApplyConfigFn applyConfig, const kovobus::Clock& clock,
               Options options)
    : mqtt_(std::move(mqtt)),
      sourceRn_(std::move(sourceRn)),
      fallbackPoll_(fallbackPoll),
      requestTopic_(std::move(requestTopic)),
      applyConfig_(std::move(applyConfig)),
      clock_(clock),
      options_(std::move(options)),
      timer_(clock) {}

// Only mu_ is taken to check whether anything was started, and it is released before calling Stop,
// because Stop takes mu_ itself and std::mutex cannot be locked twice by one thread.
Config::~Config() {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = timer_.Running() || listener_.joinable();
  }
  if (started) Stop();
}

Result<> Config::Start() {
  // Both checks run before any lock or registration, so a rejected Start leaves nothing registered
  // or running.
  if (fallbackPoll_ <= Nanos::zero()) {
    return kovobus::Failf("telemetry: config poll: fallback poll interval must be positive");
  }
  if (requestTopic_.empty()) {
    return kovobus::Failf("telemetry: config poll: request topic must not be empty");
  }
  std::lock_guard startStop(startStopMu_);
  std::unique_ptr<Timer> replaced;
  std::lock_guard lock(mu_);
  if (timer_.Running()) return {};
  // Cleared so that, after an earlier Stop, reports and timer callbacks of this run schedule
  // again.
  stopped_ = false;
  auto ch = kovobus::NewMessageCh(kQueueCapacity);
  mqtt_->RegisterChannelWithFilter(
      std::string(kRegistrationName), ch,
      kovobus::KovoFilter{std::string(kConfigTopic), "*", std::string(kReportType)});
  // The thread owns a shared pointer to the queue, and its stop token is the one Stop requests
  // through listener_.
  listener_ = std::jthread([this, ch](std::stop_token stop) { Listen(stop, ch); });
  // The first poll waits options_.firstPoll (six hours by default), not the fallback interval.
  replaced = ScheduleLocked(options_.firstPoll);
  return {};
}

void Config::Stop() {
  std::lock_guard startStop(startStopMu_);
  std::jthread listener;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    // stopped_ is set under the same lock that HandleReport, OnTimer and SendRequest check, so
    // none of them arms a new timer after this point.
    stopped_ = true;
    listener = std::move(listener_);
    listener.request_stop();
    timer = timer_.Stop();
  }
  log::Infof("[plinth] Telemetry config poll stopped");
  // Both are waited for here, outside the lock their callbacks take.
}

void Config::Listen(std::stop_token stop, std::shared_ptr<kovobus::MessageCh> ch) {
  // The guard unregisters on every exit, including a Subscribe cut short by a stop request.
  struct Unregister {
    kovobus::MessageBus& mqtt;
    ~Unregister() { mqtt.UnregisterChannel(std::string(kRegistrationName)); }
  } unregister{*mqtt_};
  if (!Subscribe(stop)) return;
  // Messages are rechecked against topic and type, and ones without a payload are skipped before
  // decoding.
  while (auto msg = ch->Take(stop)) {
    if (msg->Payload && msg->Topic == kConfigTopic && msg->Payload->Interface == kReportType) {
      HandleReport(*msg->Payload);
    }
  }
}

bool Config::Subscribe(std::stop_token stop) {
  // Each attempt is preceded by the backoff's next wait; a stop request during that wait returns
  // false without subscribing.
  Stateful backoff(options_.subscribeBackoff, clock_);
  for (;;) {
    if (!kovobus::SleepFor(stop, backoff.Next(), clock_)) return false;
    auto subscribed = mqtt_->Subscribe(kConfigTopic);
    if (subscribed) break;
    log::Warnf("[plinth] Telemetry config subscribe err: {}", subscribed.error());
  }
  log::Debugf("[plinth] Telemetry config poll subscribed");
  return true;
}

// A report that fails to decode is logged and leaves the current timer and last-report time
// untouched.
void Config::HandleReport(const kovobus::KovoMessage& msg) {
  ConfigReport report;
  if (auto decoded = DecodeObjectValue(msg, report); !decoded) {
    log::Warnf("[plinth] Telemetry config config parse err: {}", decoded.error());
    return;
  }
  // The callback runs without mu_ held, so it may take its own locks.
  applyConfig_(report.Enabled, report.Suppressed);
  Nanos delay = NextDelay(report.NextUpdate);

  std::unique_ptr<Timer> replaced;
  std::lock_guard lock(mu_);
  // The receive time is recorded even after Stop, but no timer is armed then.
  lastReceivedAt_ = clock_.SteadyNow();
  if (!stopped_) replaced = ScheduleLocked(delay);
}

// Example: next_update two hours ahead gives two hours plus a random spread bounded by
// options_.spread. Three days ahead is cut to maxNextUpdateDelay (24 hours by default) plus the
// spread. An empty, unparsable or past time gives fallbackPoll_ plus the spread. Saturating
// arithmetic keeps a far-off time from overflowing.
Nanos Config::NextDelay(const std::string& nextUpdate) const {
  Nanos spread = Jitter(options_.spread, options_.random);
  if (!nextUpdate.empty()) {
    auto at = kovobus::ParseRFC3339(nextUpdate);
    if (!at) {
      log::Warnf("[plinth] Parse next_update {} err: {}", kovobus::Quote(nextUpdate), at.error());
    } else if (auto now = clock_.Now(); *at > now) {
      return kovobus::SaturatingAdd(
          std::min<Nanos>(kovobus::SaturatingSub(*at, now), options_.maxNextUpdateDelay), spread);
    }
  }
  return kovobus::SaturatingAdd(fallbackPoll_, spread);
}

// Callers hold mu_ and must keep the returned previous timer until after they unlock.
std::unique_ptr<Timer> Config::ScheduleLocked(Nanos delay) {
  return timer_.Start(delay, [this](TimerSlot::Id id) { OnTimer(id); });
}

void Config::OnTimer(TimerSlot::Id id) {
  {
    // Declared before the lock: a replaced timer is let go of after it.
    std::unique_ptr<Timer> replaced;
    std::lock_guard lock(mu_);
    // A fired timer whose id has since been replaced or stopped does nothing.
    if (stopped_ || !timer_.IsCurrent(id)) return;
    // Example: with recentReport at 30 minutes and a report 10 minutes old, no request is sent and
    // the next check comes fallbackPoll_ later.
    if (lastReceivedAt_ && clock_.SteadyNow() - *lastReceivedAt_ < options_.recentReport) {
      replaced = ScheduleLocked(fallbackPoll_);
      return;
    }
  }
  // Runs after the lock is released, so publishing never happens under mu_.
  SendRequest(id);
}

void Config::SendRequest(TimerSlot::Id id) {
  auto request = kovobus::NewNullMessage(std::string(kRequestType), sourceRn_, {}, {}, nullptr);
  request->Source = sourceRn_;
  request->ResponseToTopic = kConfigTopic;
  // A failed publish is only logged; the rearm below serves as the retry.
  if (auto sent = mqtt_->PublishToTopic(requestTopic_, *request); !sent) {
    log::With({{"error", sent.error()}})
        .Warnf("[plinth] Telemetry config poll: send request failed, retrying in {}",
               kovobus::FormatDuration(fallbackPoll_));
  }
  std::unique_ptr<Timer> replaced;
  std::lock_guard lock(mu_);
  // A report handled meanwhile has set a newer timer, which stands.
  if (!stopped_ && timer_.IsCurrent(id)) replaced = ScheduleLocked(fallbackPoll_);
}

}  // namespace plinth::telemetry::config_poll
