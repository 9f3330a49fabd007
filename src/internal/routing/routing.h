// The adapter's complete list of bus routes and the router's statistics
// callback.
//
//   auto routes = routing::New(cfg, lifecycle, lock, application, adapter, telemetry);
//   router.WithOptions({plinth::WithStatsCallback(routing::LogStats)});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/adapter/adapter.h"
#include "framework/app/routes.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/router/router.h"
#include "framework/router/routing.h"
#include "framework/telemetry/telemetry.h"
#include "internal/app/app.h"
#include "internal/config/config.h"
#include "kovobus/message.h"

namespace enmira::routing {

// The adapter's resource name and the service of all its own routes.
inline constexpr std::string_view kServiceName = "enmira";

// The routes in this order: the bootstrap routes (configuration report with
// the public configuration taken afresh per request, log and telemetry
// commands), the twenty single-setting routes, the app and authentication
// routes (uninstall first destroys every thing), the adapter's routes and
// the meter service routes. The router offers each message to all of them
// in this order.
//
// The access token is never shown on the bus: its get route answers
// "<redacted>" when a token is stored and "" when none, and its set route
// refuses exactly "<redacted>", so that a report sent back cannot overwrite
// the stored token with the placeholder.
plinth::Routes New(std::shared_ptr<config::Service> cfg,
                   std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle,
                   plinth::app::LockPtr lock, std::shared_ptr<app::App> application,
                   plinth::adapter::AdapterPtr adapter, plinth::telemetry::TelemetryPtr telemetry);

// The router's statistics callback: "KVB <src> -> <serv> <type> <val>" at
// info level for the received message and "KVB <- <serv> <type> <val>" at
// debug level for the reply. The value of a message type that carries a
// credential (kovobus::IsRedactedMessageType) is "<redacted>"; an object
// value prints as "<nil>". Keeps no state; safe on any worker.
void LogStats(const plinth::Stats& stats);

// The value of `msg` as LogStats prints it.
std::string LoggedValue(const kovobus::KovoMessage& msg);

}  // namespace enmira::routing
