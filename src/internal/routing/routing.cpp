/*
 * Assembles the adapter's bus routes and formats the router's per-message log lines. New wraps
 * each getter and setter of config::Service in the framework's typed config routes, using small
 * helper lambdas that bind member-function pointers to the shared service. It then joins them with
 * the bootstrap, app, adapter and meter routes. LogStats prints the incoming and outgoing
 * messages, relying on LoggedValue to hide credentials and on EscapeControls to keep bus text on
 * one line.
 */
#include "internal/routing/routing.h"

#include <cstdint>
#include <utility>
#include <variant>

#include "framework/adapter/routes.h"
#include "framework/adapter/service/numericmeter/numericmeter.h"
#include "framework/app/records.h"
#include "framework/bootstrap/default_route.h"
#include "framework/config/setting_routes.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"
#include "kovobus/util/text.h"

namespace enmira::routing {
namespace {

namespace pc = plinth::config;
using kovobus::Nanos;
using kovobus::Result;

}  // namespace

std::string LoggedValue(const kovobus::KovoMessage& msg) {
  // The message-type check comes first, so a credential type is masked whatever the shape of its
  // value.
  if (kovobus::IsRedactedMessageType(msg.Interface)) return std::string(kovobus::kRedacted);
  // A received object is kept as raw JSON only and one built here as a JSON
  // record: neither is a decoded value, so both print as none.
  if (std::holds_alternative<nlohmann::ordered_json>(msg.Value)) return "<nil>";
  // A string map may carry a credential under its key, as an object would.
  if (const auto* map = std::get_if<kovobus::StrMap>(&msg.Value)) {
    // Only the copy is masked, so the message handed to the stats callback keeps its real values.
    kovobus::StrMap shown = *map;
    for (auto& [key, value] : shown) {
      // Only values under credential keys are replaced; every other entry prints as it is.
      if (kovobus::IsCredentialKey(key)) value = kovobus::kRedacted;
    }
    return kovobus::ValueText(shown);
  }
  // Every other value variant is printed as ValueText formats it, without masking.
  return kovobus::ValueText(msg.Value);
}

void LogStats(const plinth::Stats& stats) {
  // With no input payload, no info line is written. The reply line below needs both the output
  // message and its payload.
  if (const auto& in = stats.InputMessage.Payload) {
    // Every field came off the bus: none may start a log line of its own.
    kovobus::log::Infof("KVB {} -> {} {} {}", kovobus::EscapeControls(in->Source),
                        kovobus::EscapeControls(in->Service),
                        kovobus::EscapeControls(in->Interface),
                        kovobus::EscapeControls(LoggedValue(*in)));
  }
  if (stats.OutputMessage && stats.OutputMessage->Payload) {
    const auto& out = *stats.OutputMessage->Payload;
    kovobus::log::Debugf("KVB <- {} {} {}", kovobus::EscapeControls(out.Service),
                         kovobus::EscapeControls(out.Interface),
                         kovobus::EscapeControls(LoggedValue(out)));
  }
}

plinth::Routes New(std::shared_ptr<config::Service> cfg,
                   std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle,
                   plinth::app::LockPtr lock, std::shared_ptr<app::App> application,
                   plinth::adapter::AdapterPtr adapter, plinth::telemetry::TelemetryPtr telemetry) {
  const std::string s(kServiceName);
  // The outer helpers capture `s` and `cfg` by reference and are used only inside New. The route
  // callbacks copy `cfg` and the member pointer, so each route keeps the service alive.
  auto getString = [&](std::string setting, std::string (config::Service::*get)() const) {
    // In (*cfg.*get), unary * applies first and gives the Service, then .* selects the member,
    // which the trailing () calls.
    return pc::RouteCmdConfigGetString(s, std::move(setting), [cfg, get] { return (*cfg.*get)(); });
  };
  auto setString = [&](std::string setting, Result<> (config::Service::*set)(std::string),
                       pc::RoutingOptions options = {}) {
    return pc::RouteCmdConfigSetString(
        s, std::move(setting), [cfg, set](std::string v) { return (*cfg.*set)(std::move(v)); },
        std::move(options));
  };
  auto getDuration = [&](std::string setting, Nanos (config::Service::*get)() const) {
    return pc::RouteCmdConfigGetDuration(s, std::move(setting),
                                         [cfg, get] { return (*cfg.*get)(); });
  };
  auto setDuration = [&](std::string setting, Result<> (config::Service::*set)(Nanos)) {
    return pc::RouteCmdConfigSetDuration(s, std::move(setting),
                                         [cfg, set](Nanos v) { return (*cfg.*set)(v); });
  };
  // Counts use the std::uint32_t instantiation of the framework's integer routes, matching the
  // getter and setter signatures.
  auto getCount = [&](std::string setting, std::uint32_t (config::Service::*get)() const) {
    return pc::RouteCmdConfigGetInt<std::uint32_t>(s, std::move(setting),
                                                   [cfg, get] { return (*cfg.*get)(); });
  };
  auto setCount = [&](std::string setting, Result<> (config::Service::*set)(std::uint32_t)) {
    return pc::RouteCmdConfigSetInt<std::uint32_t>(
        s, std::move(setting), [cfg, set](std::uint32_t v) { return (*cfg.*set)(v); });
  };

  using S = config::Service;
  // Each setting has a get route followed by a set route. A new setting needs a Service getter and
  // setter whose types match one helper: std::string, Nanos or std::uint32_t.
  plinth::Routes settings = {
      getDuration("polling_interval", &S::PollingInterval),
      setDuration("polling_interval", &S::SetPollingInterval),
      getString("enmira_gql_url", &S::EnmiraGqlURL),
      setString("enmira_gql_url", &S::SetEnmiraGqlURL),
      getString("client_id", &S::ClientID),
      setString("client_id", &S::SetClientID),
      pc::RouteCmdConfigGetString(s, "access_token",
                                  [cfg] {
                                    // The access token bypasses the helpers because its get
                                    // answers only whether a token is stored, and its set needs
                                    // the redacted-value option.
                                    return cfg->AccessToken().empty()
                                               ? std::string()
                                               : std::string(kovobus::kRedacted);
                                  }),
      pc::RouteCmdConfigSetString(
          s, "access_token",
          [cfg](std::string token) -> Result<> { return cfg->SetAccessToken(std::move(token)); },
          {pc::WithRedactedValue()}),
      getString("ws_subscription_url", &S::ShownWSSubscriptionURL),
      setString("ws_subscription_url", &S::SetWSSubscriptionURL),
      getDuration("stream_initial_backoff", &S::StreamInitialBackoff),
      setDuration("stream_initial_backoff", &S::SetStreamInitialBackoff),
      getDuration("stream_repeated_backoff", &S::StreamRepeatedBackoff),
      setDuration("stream_repeated_backoff", &S::SetStreamRepeatedBackoff),
      getDuration("stream_final_backoff", &S::StreamFinalBackoff),
      setDuration("stream_final_backoff", &S::SetStreamFinalBackoff),
      getCount("stream_initial_failure_count", &S::StreamInitialFailureCount),
      setCount("stream_initial_failure_count", &S::SetStreamInitialFailureCount),
      getCount("stream_repeated_failure_count", &S::StreamRepeatedFailureCount),
      setCount("stream_repeated_failure_count", &S::SetStreamRepeatedFailureCount),
  };

  // The telemetry handle is passed straight to the bootstrap routes. The lambda copies `cfg`, so
  // the report callback holds its own reference to the service.
  auto bootstrap = plinth::bootstrap::DefaultRoute(
      s, [cfg] { return plinth::storage::RecordJson(cfg->PublicConfig()); }, telemetry);
  // Config records for the app routes come from config::Service::Factory. The last lambda copies
  // the adapter pointer, so destroying every thing still works after New returns.
  auto appRoutes = plinth::app::RouteApp(
      s, lifecycle, cfg, plinth::app::RecordFactory<config::Config>(config::Service::Factory),
      std::move(lock), application, [adapter] { return adapter->DestroyAllThings(); });

  // The adapter's own routes and the meter service routes are both built from the same adapter
  // pointer.
  return plinth::Combine({bootstrap, settings, appRoutes, plinth::adapter::RouteAdapter(adapter),
                          plinth::adapter::numericmeter::RouteService(adapter)});
}

}  // namespace enmira::routing
