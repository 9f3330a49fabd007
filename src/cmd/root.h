// Starting the adapter: wiring the shared objects into the root application
// and running it until the service stops.
#pragma once

#include <string>

#include "framework/root/app.h"
#include "internal/config/config.h"
#include "kovobus/util/error.h"

namespace enmira::cmd {

// Builds and runs the adapter until a stop signal or a fatal error. Errors:
// "build app err: <cause>", "start app err: <cause>". An exception escaping
// it is logged with its stack and passed on.
kovobus::Result<> Execute(const std::string& packageName, const std::string& version);

// Initialises logging from `record` (a failure is logged and ignored), logs
// the start lines and builds the root application with every route, task
// and the stream service.
kovobus::Result<plinth::root::AppPtr> Build(const config::Config& record,
                                            const std::string& packageName,
                                            const std::string& version);

}  // namespace enmira::cmd
