// The telemetry configuration poll: the cloud decides whether a service's
// telemetry is on and what it suppresses. It publishes that decision as a
// configuration report and answers requests for it. The poll applies every
// report it receives and asks for one itself when none came for a while: at
// the time the last report named (at most a day ahead), else every six
// hours, always with a random spread so that many hubs do not ask at once.
//
// Threads: one listening task (subscribes, then applies reports) and the
// poll timer's callback. Start and Stop may be called from any thread but
// those two.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "framework/backoff/backoff.h"
#include "framework/telemetry/types.h"
#include "framework/utils/timer_slot.h"
#include "kovobus/message_bus.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/error.h"

namespace plinth::telemetry::config_poll {

// Reports arrive here; requests name it as their response topic.
inline constexpr std::string_view kConfigTopic = "pt:j1/mt:evt/rt:cloud/rn:telemetry/ad:config";
inline constexpr std::string_view kRequestType = "cmd.telemetry.get_config";
inline constexpr std::string_view kReportType = "evt.telemetry.config_report";
inline constexpr std::string_view kRegistrationName = "telemetry-config-poll";
// Reports come one at a time and rarely; a few places cover a burst of
// pushed ones while the previous is applied.
inline constexpr std::size_t kQueueCapacity = 8;

// The value of a configuration report:
// {"enabled":true,"suppressed":{"<service>":{"domains":[…],"events":[…]}},
//  "next_update":"<RFC 3339, may be empty>"}.
struct ConfigReport {
  bool Enabled = false;
  SuppressedMap Suppressed;
  std::string NextUpdate;
};

template <typename Json>
void from_json(const Json& j, ConfigReport& r) {
  storage::ReadKey(j, "enabled", r.Enabled);
  storage::ReadKey(j, "suppressed", r.Suppressed);
  storage::ReadKey(j, "next_update", r.NextUpdate);
}

// Applies a received configuration; runs on the listening task.
using ApplyConfigFn = std::function<void(bool enabled, const SuppressedMap& suppressed)>;

// The poll's fixed times, random source and retry rule; tests shorten them.
struct Options {
  Nanos firstPoll = std::chrono::hours(6);  // after Start
  // The furthest a report's next_update is followed.
  Nanos maxNextUpdateDelay = std::chrono::hours(24);
  // Bound of the random spread added to the delay after a report.
  Nanos spread = std::chrono::minutes(30);
  // A report younger than this makes a due poll skip its request.
  Nanos recentReport = std::chrono::minutes(30);
  Backoff subscribeBackoff = ConfigPollBackoff();
  RandomSource random = StrongRandomBytes;
};

class Config {
 public:
  // `clock` must outlive the poll. Nothing runs before Start.
  Config(std::shared_ptr<kovobus::MessageBus> mqtt, std::string sourceRn, Nanos fallbackPoll,
         std::string requestTopic, ApplyConfigFn applyConfig,
         const kovobus::Clock& clock = kovobus::SystemClock(), Options options = {});
  // Stops a started poll.
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Registers the queue with the transport, starts the listening task (which
  // subscribes to the configuration topic, retrying with the backoff) and
  // schedules the first poll. A started poll stays as it is.
  kovobus::Result<> Start();

  // Ends the listening task and its registration and stops the timer; waits
  // for both. The subscription stays. The poll may be started again.
  void Stop();

 private:
  void Listen(std::stop_token stop, std::shared_ptr<kovobus::MessageCh> ch);
  bool Subscribe(std::stop_token stop);
  void HandleReport(const kovobus::KovoMessage& msg);
  Nanos NextDelay(const std::string& nextUpdate) const;
  [[nodiscard]] std::unique_ptr<kovobus::Timer> ScheduleLocked(Nanos delay);
  void OnTimer(TimerSlot::Id id);
  void SendRequest(TimerSlot::Id id);

  const std::shared_ptr<kovobus::MessageBus> mqtt_;
  const std::string sourceRn_;
  const Nanos fallbackPoll_;
  const std::string requestTopic_;
  const ApplyConfigFn applyConfig_;
  const kovobus::Clock& clock_;
  const Options options_;

  std::mutex startStopMu_;  // serialises Start and Stop; taken before mu_

  std::mutex mu_;  // guards the members below
  TimerSlot timer_;
  bool stopped_ = false;
  // Steady reading of the last applied report: unlike the wall clock it
  // does not jump when the hub first sets its time.
  std::optional<kovobus::SteadyPoint> lastReceivedAt_;
  std::jthread listener_;
};

}  // namespace plinth::telemetry::config_poll
