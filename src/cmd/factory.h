// The adapter's shared objects, each built on first use and the same object
// afterwards, so the order of construction follows the order of first use.
//
// The getters are not guarded: they are called on the main thread only,
// while the process wires itself, before anything they build is started.
// A getter that cannot build its object logs at fatal level and ends the
// process with status 1 (see Fatal).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/adapter/adapter.h"
#include "framework/config/default_store.h"
#include "framework/event/event.h"
#include "framework/hub/info.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/root/app.h"
#include "framework/router/routing.h"
#include "framework/task/task.h"
#include "framework/telemetry/telemetry.h"
#include "internal/api/client.h"
#include "internal/api/graphql.h"
#include "internal/app/app.h"
#include "internal/config/config.h"
#include "internal/stream/client.h"
#include "internal/stream/manager.h"
#include "kovobus/mqtt_transport.h"
#include "kovobus/util/error.h"

namespace enmira::cmd {

// The adapter's resource name, resource type and instance address.
inline constexpr const char* kResourceName = "enmira";
inline constexpr const char* kResourceType = "ad";
inline constexpr const char* kAddress = "1";

// Ends the process at once with `status`, from any thread, after flushing
// the output: destructors do not run, since other threads may still use the
// shared objects.
[[noreturn]] void EndProcess(int status);

// Logs `message` at fatal level with the field `error` and ends the process
// with status 1 (EndProcess).
[[noreturn]] void Fatal(std::string_view message, const kovobus::Error& error);

std::shared_ptr<config::Service> getConfigService();
std::shared_ptr<plinth::config::DefaultStore> getDefaultStore();
const plinth::Info& getInfo();
std::shared_ptr<kovobus::MqttTransport> getMQTT();
std::shared_ptr<plinth::lifecycle::Lifecycle> getLifecycle();
// Null when telemetry could not be built; decided on the first call, so that
// every part sees the same outcome.
plinth::telemetry::TelemetryPtr getTelemetry();
std::shared_ptr<api::GqlClient> getGqlClient();
std::shared_ptr<api::Client> getEnmiraClient();
std::shared_ptr<stream::Client> getStreamClient();
std::shared_ptr<stream::Manager> getStreamManager();
std::shared_ptr<plinth::adapter::ThingFactory> getThingFactory();
std::shared_ptr<plinth::event::Manager> getEventManager();
plinth::adapter::AdapterPtr getAdapter();
const app::ManifestLoader& getManifestLoader();
std::shared_ptr<app::App> getApplication();
std::shared_ptr<plinth::MessageHandlerLocker> getConfigurationLocker();

// The stream manager as a service of the root application: starts its event
// loop and, when stopping, stops it and then the stream client.
std::shared_ptr<plinth::root::Service> getStreamService();

plinth::Routes newRouting();
std::vector<plinth::task::TaskPtr> newTasks();

}  // namespace enmira::cmd
