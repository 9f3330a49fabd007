// Telemetry: notable events of the service (a background loop that failed, a
// lost login, a restart milestone, a silent data feed) reported to the hub's
// cloud backend as bus messages, under the cloud's control.
//
// It is off unless enabled, and an enabling lasts one validity window (30
// days unless set), also across restarts: the settings live in the framework
// configuration store. The cloud switches it and sets its suppression through
// configuration reports, which the configuration poll receives and asks for;
// the hub does the same with the bus commands of `Route`.
//
// Locks: the telemetry's own lock, then the store's. Emitting takes the
// telemetry's lock only briefly and never while publishing.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/config/default_store.h"
#include "framework/router/routing.h"
#include "framework/telemetry/config_poll/config_poll.h"
#include "framework/telemetry/types.h"
#include "framework/utils/recover.h"
#include "kovobus/message_bus.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/error.h"

namespace plinth::telemetry {

// Topic of the events until SetEvtTopic.
inline constexpr std::string_view kDefaultEvtTopic =
    "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:telemetry";
// Where configuration requests go.
inline constexpr std::string_view kConfigRequestTopic =
    "pt:j1/mt:cmd/rt:cloud/rn:telemetry/ad:config";

struct Options {
  // Reads the time and paces the timers; must outlive the telemetry.
  const kovobus::Clock* clock = &kovobus::SystemClock();
  // The validity window when none is stored.
  Nanos defaultValidity = std::chrono::hours(720);
  // Interval of configuration requests when no report names a better time.
  Nanos fallbackPoll = std::chrono::hours(6);
  config_poll::Options poll{};
};

// Telemetry of the service `sourceRn`. On the first start (no settings in
// `store`) it is switched on for a default window; otherwise a window still
// running is resumed and one that ran out while the service was down is
// switched off. Starts the configuration poll. Errors: a missing transport,
// service name or store, a failed first save, a poll that does not start.
kovobus::Result<TelemetryPtr> New(std::shared_ptr<kovobus::MessageBus> mqtt, std::string sourceRn,
                                  std::shared_ptr<config::DefaultStore> store,
                                  Options options = {});

// The six telemetry setting commands of the service (set and get of
// "telemetry_enabled", "telemetry_validity", "telemetry_suppressed"); none
// without a telemetry.
Routes Route(const TelemetryPtr& telemetry);

namespace internal {
// Logs the failure being handled with the guard's stack and emits it as a
// "panic" event; with `terminate`, waits (a few seconds at most) until the
// event has reached the broker. Call only inside a catch block.
void ReportPanic(const TelemetryPtr& telemetry, std::string_view name, bool terminate);
}  // namespace internal

// Runs `fn`, the body of a background task named `name`, and gives back its
// result. An exception escaping it is logged at error level as "[plinth]
// Panic in <name>:" with the stack and emitted as the event `name` of the
// domain "panic" with the data {"terminate": terminate}. Then, with
// `terminate`, once the event has been delivered (or a few seconds have
// passed), it is thrown again (at the top of a thread that ends the
// process); else its text is logged at error level and a value-initialised
// result is given back, so the task ends quietly.
template <typename F>
std::invoke_result_t<F> RecoverAndEmit(const TelemetryPtr& telemetry, std::string_view name,
                                       bool terminate, F&& fn) {
  using R = std::invoke_result_t<F>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                "a guarded function's result must be default-constructible");
  try {
    return std::invoke(std::forward<F>(fn));
  } catch (...) {
    internal::ReportPanic(telemetry, name, terminate);
    if (terminate) throw;
    plinth::internal::LogFailure(std::current_exception());
    if constexpr (!std::is_void_v<R>) return R{};
  }
}

}  // namespace plinth::telemetry
