// The app state report: the lifecycle's four states published as
// "evt.app.state_report" on the app's event topic.
#pragma once

#include <string_view>

#include "framework/lifecycle/lifecycle.h"
#include "kovobus/message_bus.h"
#include "kovobus/util/error.h"

namespace plinth::root {

// Publishes the lifecycle's AllStates as an "object" value with `serviceName`
// as `serv` on "pt:j1/mt:evt/rt:app/rn:<resourceName>/ad:1". Fails with
// "failed to publish app state report: <cause>" when the bus refuses it.
// Any thread may call it.
kovobus::Result<> sendAppStateReport(kovobus::MessageBus& mqtt, std::string_view resourceName,
                                     std::string_view serviceName, const lifecycle::Lifecycle& lc);

}  // namespace plinth::root
