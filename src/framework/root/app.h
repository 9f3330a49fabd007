// The root application: the shell every service of the framework runs in.
//
// A Builder collects the MQTT transport, the service's identity for
// discovery, the lifecycle, telemetry, topic subscriptions, routes, router
// options, tasks, services and resetters; Build checks them and makes an App.
// The app starts everything in a fixed order (transport, services, router,
// subscriptions, tasks, authentication-loss watcher), answers discovery
// requests, reports a lost login, waits for SIGINT/SIGTERM or a stop request,
// and stops everything in the reverse order.
//
//   auto app = root::NewEdgeAppBuilder()
//                  .WithMQTT(transport)
//                  .WithServiceDiscovery("enmira", "ad", "enmira", "1", "3.2.5")
//                  .WithLifecycle(lc)
//                  .WithTelemetry(telemetry)
//                  .WithRouting(routes)
//                  .Build();
//   if (app) result = (*app)->Run();  // until a stop signal
//
// Threads: Start, Stop and Reset are serialised by the app's lock and may be
// called from any thread; Wait may be called from any thread, Run from one
// thread at a time. Threads owned by the app: the signal watcher (while Run
// runs), the authentication-loss watcher (while started) and the factory
// reset threads; everything else belongs to the parts it starts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/lifecycle/lifecycle.h"
#include "framework/router/router.h"
#include "framework/task/task.h"
#include "framework/telemetry/telemetry.h"
#include "kovobus/mqtt_transport.h"
#include "kovobus/util/error.h"

namespace plinth::root {

// The topic every service answers discovery requests on.
inline constexpr const char* kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";
// The hub's gateway announces a factory reset here.
inline constexpr const char* kGatewayEvtTopic = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";
inline constexpr const char* kFactoryResetType = "evt.gateway.factory_reset";
// The id of the router's channel at the transport.
inline constexpr const char* kRouterChannelID = "main_router";

class App {
 public:
  virtual ~App() = default;
  // Stops the app (a failed stop is logged and the reset goes on), then
  // calls every resetter in order; the first failure ends it with "factory
  // reset app data err: <cause>". Hands its result to a waiting Wait.
  virtual kovobus::Result<> Reset() = 0;
  // Starts the app, listens for SIGINT and SIGTERM, and waits until a Stop
  // or Reset hands over its result, which it returns; a start error is
  // returned at once. On a signal the filtered thread dump is logged and the
  // app stopped. An exception escaping it is logged, emitted as the
  // telemetry event "panic"/"run" and ends the process.
  virtual kovobus::Result<> Run() = 0;
  // Starts every part in order; success at once when running. A failure
  // names the step ("start MQTT err: <cause>", ...) and leaves the parts
  // started so far running.
  virtual kovobus::Result<> Start() = 0;
  // Stops every part in reverse order; success at once when stopped. A
  // failure names the step and leaves the app counted as running. Hands its
  // result to a waiting Wait.
  virtual kovobus::Result<> Stop() = 0;
  // Success at once when the app is not running; else waits for the result
  // of the next Stop or Reset.
  virtual kovobus::Result<> Wait() = 0;
};
using AppPtr = std::shared_ptr<App>;

// A long-running part started after the transport and stopped before it.
class Service {
 public:
  virtual ~Service() = default;
  virtual kovobus::Result<> Start() = 0;
  virtual kovobus::Result<> Stop() = 0;
};

// Clears a part's data for a factory reset.
class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual kovobus::Result<> Reset() = 0;
};

// The app's own waits; the defaults are the production values.
struct AppOptions {
  // Bound of each connect attempt of the transport (and of the wait for its
  // subscriptions).
  std::chrono::nanoseconds mqttStartTimeout = std::chrono::seconds(10);
  // How long the thread dump on a stop signal waits for the threads' stacks.
  std::chrono::milliseconds threadDumpTimeout = std::chrono::seconds(1);
};

class Builder {
 public:
  Builder& WithMQTT(std::shared_ptr<kovobus::MqttTransport> mqtt);
  Builder& WithServiceDiscovery(std::string resourceName, std::string resourceType,
                                std::string packageName, std::string instanceID,
                                std::string version);
  Builder& WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lc);
  Builder& WithTelemetry(telemetry::TelemetryPtr telemetry);
  // The With… steps below append to their lists.
  Builder& WithTopicSubscription(std::vector<std::string> topics);
  Builder& WithRouting(Routes routes);
  Builder& WithRouterOptions(std::vector<Option> options);
  Builder& WithTask(std::vector<task::TaskPtr> tasks);
  // Started in list order, stopped in reverse. Never null.
  Builder& WithServices(std::vector<std::shared_ptr<Service>> services);
  // With at least one resetter the app also obeys the gateway's factory reset
  // event. Never null.
  Builder& WithResetters(std::vector<std::shared_ptr<Resetter>> resetters);
  Builder& WithAppOptions(AppOptions options);

  // Checks the parts (the first missing one names the error, e.g. "builder:
  // it is required to provide MQTT broker instance") and makes a stopped app.
  kovobus::Result<AppPtr> Build() const;

 private:
  friend Builder NewEdgeAppBuilder();
  friend Builder NewCoreAppBuilder();
  explicit Builder(bool edgeApp) : edgeApp_(edgeApp) {}

  kovobus::Result<> check() const;
  AppPtr doBuild() const;

  bool edgeApp_;
  std::shared_ptr<kovobus::MqttTransport> mqtt_;
  std::string resourceName_;
  std::string resourceType_;
  std::string packageName_;
  std::string instanceID_;
  std::string version_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  telemetry::TelemetryPtr telemetry_;
  std::vector<std::string> topicSubscriptions_;
  Routes routes_;
  std::vector<Option> routerOptions_;
  std::vector<task::TaskPtr> tasks_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Resetter>> resetters_;
  AppOptions options_;
};

// A builder for an edge app, which must have a lifecycle.
Builder NewEdgeAppBuilder();
// A builder for a core app, which must not have one.
Builder NewCoreAppBuilder();

}  // namespace plinth::root
