// The bus commands every service of the framework offers besides its own:
// the report of its configuration, the logging commands and the telemetry
// commands, in one list so that a service adds them with one call.
//
//   routes = Combine({bootstrap::DefaultRoute("enmira", publicConfig, telemetry), ...});
#pragma once

#include <functional>
#include <string>

#include "framework/config/setting_routes.h"
#include "framework/router/routing.h"
#include "framework/storage/record_json.h"
#include "framework/telemetry/telemetry.h"

namespace plinth::bootstrap {

// In this order: the "cmd.config.get_report" route of `serviceName`
// answering with what `reporter` gives (built with `options`), the eight log
// command routes of `serviceName`, and the six telemetry command routes (none
// without a telemetry). The log routes need the log manager to be
// initialised first (debug::InitializeLogger).
Routes DefaultRoute(std::string serviceName, std::function<storage::RecordJson()> reporter,
                    const telemetry::TelemetryPtr& telemetry, config::RoutingOptions options = {});

}  // namespace plinth::bootstrap
