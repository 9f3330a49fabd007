/*
 * Assembles a service's standard bus routes by combining its configuration report route, its log
 * routes and the telemetry routes.
 */
#include "framework/bootstrap/default_route.h"

#include <utility>

#include "framework/debug/log_manager.h"

namespace plinth::bootstrap {

Routes DefaultRoute(std::string serviceName, std::function<storage::RecordJson()> reporter,
                    const telemetry::TelemetryPtr& telemetry, config::RoutingOptions options) {
  // Built before the call because serviceName is moved into the configuration route below.
  Routes logRoutes = debug::Route(serviceName);
  return Combine({
      {config::RouteCmdConfigGetReport(std::move(serviceName), std::move(reporter),
                                       std::move(options))},
      logRoutes,
      telemetry::Route(telemetry),
  });
}

}  // namespace plinth::bootstrap
