#include "framework/root/app.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>

#include "framework/config/list.h"
#include "framework/discovery/discovery.h"
#include "framework/root/signal_listener.h"
#include "framework/root/state_report.h"
#include "framework/utils/directories.h"
#include "framework/utils/stack_filter.h"
#include "kovobus/util/log.h"
#include "kovobus/util/stack.h"
#include "kovobus/util/thread_dump.h"

namespace plinth::root {
namespace {

namespace fs = std::filesystem;
namespace log = kovobus::log;
using kovobus::Fail;
using kovobus::Result;
using kovobus::Wrap;

// The lifecycle subscriber id and queue of the authentication-loss watcher.
constexpr const char* kAuthWatcherID = "auth_lost";
constexpr std::size_t kAuthWatcherQueue = 5;

// Hands the result of a Stop or Reset to the Waits that are waiting at that
// moment, as an unbuffered channel does: an offer nobody waits for is lost.
// A Wait enrols while it holds the app's lock and Stop and Reset offer under
// that lock, so a Wait that found the app running cannot miss the next
// result. Lock order: the app's lock, then the hand-off's.
class ResultHandoff {
 public:
  void Enrol() {
    std::lock_guard lock(mu_);
    ++enrolled_;
  }

  // Waits for a result; only after Enrol.
  Result<> Await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty(); });
    Result<> result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

  void Offer(const Result<>& result) {
    {
      std::lock_guard lock(mu_);
      if (enrolled_ == 0) return;
      --enrolled_;
      results_.push_back(result);
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t enrolled_ = 0;  // waiting and not yet served
  std::deque<Result<>> results_;
};

// An absolute, clean form of `dir` without a trailing separator.
Result<std::string> Absolute(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return kovobus::Fail(kovobus::Error(ec.message()));
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

void logBootstrapDirs() {
  const std::string workDir = GetWorkingDirectory();
  if (auto abs = Absolute(workDir)) {
    log::Infof("Working dir={}", *abs);
  } else {
    log::Warnf("[plinth] Resolve working dir={} err: {}", workDir, abs.error());
  }
  const std::string configDir = GetConfigurationDirectory();
  if (auto abs = Absolute(configDir)) {
    log::Infof("Config dir={}", *abs);
  } else {
    log::Warnf("[plinth] Resolve config dir={} err: {}", configDir, abs.error());
  }
}

// Logs an exception escaping a thread that nothing above catches: the stack,
// then the failure; the caller throws it on, which ends the process.
void LogUncaught() {
  log::Errorf("{}", kovobus::CurrentStack());
  log::Errorf("{}", kovobus::CurrentExceptionText());
}

struct AppParts {
  std::shared_ptr<kovobus::MqttTransport> mqtt;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  telemetry::TelemetryPtr telemetry;
  std::string resourceName;
  std::vector<std::shared_ptr<Service>> services;
  std::vector<std::shared_ptr<Resetter>> resetters;
  std::shared_ptr<task::Manager> taskManager;
  AppOptions options;
};

class AppT final : public App {
 public:
  explicit AppT(AppParts parts)
      : mqtt_(std::move(parts.mqtt)),
        lifecycle_(std::move(parts.lifecycle)),
        telemetry_(std::move(parts.telemetry)),
        resourceName_(std::move(parts.resourceName)),
        services_(std::move(parts.services)),
        resetters_(std::move(parts.resetters)),
        taskManager_(std::move(parts.taskManager)),
        options_(parts.options) {}

  // Stops a running app: its threads and routes use it.
  ~AppT() override {
    {
      std::lock_guard lock(mu_);
      if (auto stopped = doStop(); !stopped) log::Errorf("[plinth] Stop err: {}", stopped.error());
      stopAuthWatcher();  // also after a failed stop
    }
    // A start that failed half-way, or a failed stop, leaves the router
    // running; its workers may still start a reset. Once they are done no
    // reset starts any more, and the ones started are waited for: a reset
    // stops the app through the router.
    (void)messageRouter_->Stop();
    std::list<ResetThread> resets;
    {
      std::lock_guard lock(resetMu_);
      resets.swap(resetThreads_);
    }
  }

  // Called once by the builder, before the app is shared.
  void prepareRouting(std::vector<std::string> topics, Routes routes,
                      const std::vector<Option>& routerOptions, const std::string& resourceType,
                      const std::string& packageName, const std::string& instanceID,
                      const std::string& version) {
    topics.emplace_back(kDiscoveryTopic);
    Routes discoveryRoutes = discovery::Route(resourceName_, resourceType, packageName, instanceID,
                                              version, lifecycle_.get());
    routes.insert(routes.end(), discoveryRoutes.begin(), discoveryRoutes.end());
    if (!resetters_.empty()) {
      topics.emplace_back(kGatewayEvtTopic);
      routes.push_back(factoryResetRoute());
    }
    topicSubscriptions_ = std::move(topics);
    messageRouter_ = NewRouter(*mqtt_, kRouterChannelID, std::move(routes));
    messageRouter_->WithOptions(routerOptions);
  }

  Result<> Start() override {
    std::lock_guard lock(mu_);
    return doStart();
  }

  Result<> Stop() override {
    std::lock_guard lock(mu_);
    Result<> result = doStop();
    errCh_.Offer(result);
    return result;
  }

  Result<> Reset() override {
    std::lock_guard lock(mu_);
    if (auto stopped = doStop(); !stopped) log::Errorf("Reset app err: {}", stopped.error());
    Result<> result = doReset();
    errCh_.Offer(result);
    return result;
  }

  Result<> Wait() override {
    {
      std::lock_guard lock(mu_);
      if (!running_) return {};
      errCh_.Enrol();
    }
    return errCh_.Await();
  }

  Result<> Run() override {
    return telemetry::RecoverAndEmit(telemetry_, "run", true, [this]() -> Result<> {
      if (auto started = Start(); !started) return started;
      // Waiting begins before the signal watcher can stop the app, so that
      // its result reaches this Run.
      bool waiting = false;
      {
        std::lock_guard lock(mu_);
        waiting = running_;
        if (waiting) errCh_.Enrol();
      }
      std::jthread watcher = startSignalWatcher();
      emitRestartMilestone();
      Result<> result = waiting ? errCh_.Await() : Result<>{};
      // An app stopped without a signal also ends the watcher here.
      watcher.request_stop();
      return result;
    });
  }

 private:
  Result<> doStart() {
    if (running_) return {};
    log::Infof("[plinth] Start app");
    logBootstrapDirs();
    if (lifecycle_) lifecycle_->SetAppHealth(std::string(lifecycle::kAppStateStarting));
    if (auto started = mqtt_->Start(options_.mqttStartTimeout); !started) {
      return Fail(Wrap(started.error(), "start MQTT err: {}"));
    }
    for (const auto& service : services_) {
      if (auto started = service->Start(); !started) {
        return Fail(Wrap(started.error(), "start service err: {}"));
      }
    }
    if (auto started = messageRouter_->Start(); !started) {
      return Fail(Wrap(started.error(), "start message router err: {}"));
    }
    for (const std::string& topic : config::Deduplicate(topicSubscriptions_)) {
      if (auto subscribed = mqtt_->Subscribe(topic); !subscribed) {
        return Fail(Wrap(subscribed.error(), "subscribe topic={} err: {}", topic));
      }
    }
    if (auto started = taskManager_->Start(); !started) {
      return Fail(Wrap(started.error(), "start task manager err: {}"));
    }
    startAuthWatcher();
    log::Infof("[plinth] App started");
    running_ = true;
    return {};
  }

  Result<> doStop() {
    if (!running_) return {};
    stopAuthWatcher();
    if (lifecycle_) lifecycle_->SetAppHealth(std::string(lifecycle::kAppStateTerminating));
    if (auto stopped = taskManager_->Stop(); !stopped) {
      return Fail(Wrap(stopped.error(), "stop task manager err: {}"));
    }
    for (const std::string& topic : config::Deduplicate(topicSubscriptions_)) {
      if (auto unsubscribed = mqtt_->Unsubscribe(topic); !unsubscribed) {
        return Fail(Wrap(unsubscribed.error(), "unsubscribe topic={} err: {}", topic));
      }
    }
    if (auto stopped = messageRouter_->Stop(); !stopped) {
      return Fail(Wrap(stopped.error(), "stop message router err: {}"));
    }
    for (const auto& service : services_ | std::views::reverse) {
      if (auto stopped = service->Stop(); !stopped) {
        return Fail(Wrap(stopped.error(), "stop service err: {}"));
      }
    }
    mqtt_->Stop();
    running_ = false;
    return {};
  }

  Result<> doReset() {
    log::Infof("[plinth] Factory reset of the app data");
    for (const auto& resetter : resetters_) {
      if (auto reset = resetter->Reset(); !reset) {
        return Fail(Wrap(reset.error(), "factory reset app data err: {}"));
      }
    }
    log::Infof("[plinth] Factory reset of the app data completed");
    return {};
  }

  // The authentication-loss watcher. Called under mu_.
  void startAuthWatcher() {
    if (!lifecycle_ || !mqtt_ || resourceName_.empty()) return;
    auto events = lifecycle_->Subscribe(kAuthWatcherID, kAuthWatcherQueue);
    authWatcher_ = std::jthread([this, events](std::stop_token stop) {
      if (lifecycle_->AuthState() == lifecycle::kAuthStateLost) {
        // A setter announces a change before the state can be read, so every
        // event queued now happened before this check: the loss they may
        // announce is the one reported here, once.
        while (events->TryTake()) {
        }
        reportAuthLoss("startup");
      }
      log::Debugf("[plinth] Auth loss watcher started");
      while (auto event = events->Take(stop)) {
        if (stop.stop_requested()) break;
        if (event->Type == lifecycle::kStateTypeAuth && event->State == lifecycle::kAuthStateLost) {
          reportAuthLoss("transition");
        }
      }
      lifecycle_->Unsubscribe(kAuthWatcherID);
    });
  }

  // Called under mu_; waits for the watcher to end.
  void stopAuthWatcher() {
    if (!authWatcher_.joinable()) return;
    authWatcher_.request_stop();
    authWatcher_.join();
    authWatcher_ = std::jthread();
  }

  void reportAuthLoss(const std::string& cause) {
    if (auto sent = sendAppStateReport(*mqtt_, resourceName_, resourceName_, *lifecycle_); !sent) {
      log::With({{"error", sent.error()}})
          .Errorf("[plinth] failed to publish app state report on auth loss ({})", cause);
    }
    telemetry::Emit(telemetry_, "auth", "logged_out", {{"cause", cause}});
  }

  // Starts catching SIGINT and SIGTERM here, on the caller's thread, so that
  // a signal sent once this returns is never lost; a thread waits for them.
  std::jthread startSignalWatcher() {
    auto listener = SignalListener::Listen({SIGINT, SIGTERM});
    if (!listener) {
      log::Errorf("[plinth] Listen for signals err: {}", listener.error());
      return {};
    }
    log::Debugf("[plinth] Signal watcher listening for SIGINT and SIGTERM");
    return std::jthread([this, listener = std::move(*listener)](std::stop_token stop) mutable {
      telemetry::RecoverAndEmit(telemetry_, "signal", true, [&] {
        if (!listener->Wait(stop)) return;  // stopped without a signal
        logThreadDump();
        if (auto stopped = Stop(); !stopped) log::Errorf("[plinth] Stop err: {}", stopped.error());
        listener.reset();  // stop listening
      });
    });
  }

  void logThreadDump() const {
    auto dump = kovobus::DumpAllThreadStacks(options_.threadDumpTimeout);
    if (!dump) {
      log::Warnf("[plinth] Thread dump err: {}", dump.error());
      return;
    }
    log::Warnf("{}\n", FilterStackDumpByKeywords(*dump, kDumpKeywords));
  }

  void emitRestartMilestone() const {
    if (!lifecycle_) return;
    const int count = lifecycle_->RestartsCount();
    if (count > 0 && count % 500 == 0) {
      telemetry::Emit(telemetry_, "reboot", "milestone", {{"count", count}});
    }
  }

  RoutingPtr factoryResetRoute() {
    auto processor = [this](const Message&) -> Result<kovobus::KovoMessagePtr> {
      startReset();
      return nullptr;
    };
    return NewRouting(NewMessageHandler(std::move(processor), {WithSilentErrors()}),
                      {ForTopic(kGatewayEvtTopic), ForType(kFactoryResetType)});
  }

  // Runs Reset on a thread of its own: it stops the router whose worker
  // asks for it. The resets that have ended since the last one are joined
  // here, so that a long-running app does not collect their threads.
  void startReset() {
    std::list<ResetThread> ended;
    std::lock_guard lock(resetMu_);
    for (auto it = resetThreads_.begin(); it != resetThreads_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), resetThreads_, it);
      it = next;
    }
    // The new thread marks its own entry, which stays where it is in the
    // list until the thread has been joined.
    ResetThread& entry = resetThreads_.emplace_back();
    entry.thread = std::jthread([this, &entry] {
      try {
        (void)Reset();
      } catch (...) {
        LogUncaught();
        throw;
      }
      std::lock_guard lock(resetMu_);
      entry.done = true;
    });
  }

  const std::shared_ptr<kovobus::MqttTransport> mqtt_;
  const std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  const telemetry::TelemetryPtr telemetry_;
  const std::string resourceName_;
  const std::vector<std::shared_ptr<Service>> services_;
  const std::vector<std::shared_ptr<Resetter>> resetters_;
  const std::shared_ptr<task::Manager> taskManager_;
  const AppOptions options_;
  // Set by prepareRouting, then only read.
  std::vector<std::string> topicSubscriptions_;

  ResultHandoff errCh_;

  std::mutex mu_;  // serialises Start, Stop and Reset; guards what follows
  bool running_ = false;
  std::jthread authWatcher_;

  // A reset's thread; `done` is set (under resetMu_) as the thread ends.
  struct ResetThread {
    std::jthread thread;
    bool done = false;
  };
  std::mutex resetMu_;
  std::list<ResetThread> resetThreads_;

  // Declared last, so destroyed first: its workers run the routes, which use
  // everything above. Set by prepareRouting.
  std::unique_ptr<Router> messageRouter_;
};

}  // namespace

Builder NewEdgeAppBuilder() { return Builder(true); }
Builder NewCoreAppBuilder() { return Builder(false); }

Builder& Builder::WithMQTT(std::shared_ptr<kovobus::MqttTransport> mqtt) {
  mqtt_ = std::move(mqtt);
  return *this;
}

Builder& Builder::WithServiceDiscovery(std::string resourceName, std::string resourceType,
                                       std::string packageName, std::string instanceID,
                                       std::string version) {
  resourceName_ = std::move(resourceName);
  resourceType_ = std::move(resourceType);
  packageName_ = std::move(packageName);
  instanceID_ = std::move(instanceID);
  version_ = std::move(version);
  return *this;
}

Builder& Builder::WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lc) {
  lifecycle_ = std::move(lc);
  return *this;
}

Builder& Builder::WithTelemetry(telemetry::TelemetryPtr telemetry) {
  telemetry_ = std::move(telemetry);
  return *this;
}

namespace {
template <typename T>
void Append(std::vector<T>& to, std::vector<T> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

Builder& Builder::WithTopicSubscription(std::vector<std::string> topics) {
  Append(topicSubscriptions_, std::move(topics));
  return *this;
}

Builder& Builder::WithRouting(Routes routes) {
  Append(routes_, std::move(routes));
  return *this;
}

Builder& Builder::WithRouterOptions(std::vector<Option> options) {
  Append(routerOptions_, std::move(options));
  return *this;
}

Builder& Builder::WithTask(std::vector<task::TaskPtr> tasks) {
  Append(tasks_, std::move(tasks));
  return *this;
}

Builder& Builder::WithServices(std::vector<std::shared_ptr<Service>> services) {
  Append(services_, std::move(services));
  return *this;
}

Builder& Builder::WithResetters(std::vector<std::shared_ptr<Resetter>> resetters) {
  Append(resetters_, std::move(resetters));
  return *this;
}

Builder& Builder::WithAppOptions(AppOptions options) {
  options_ = options;
  return *this;
}

Result<AppPtr> Builder::Build() const {
  if (auto checked = check(); !checked) return Fail(checked.error());
  return doBuild();
}

Result<> Builder::check() const {
  if (!mqtt_) return kovobus::Failf("builder: it is required to provide MQTT broker instance");
  if (resourceName_.empty()) {
    return kovobus::Failf("builder: it is required to provide service discovery resource name");
  }
  if (resourceType_.empty()) {
    return kovobus::Failf("builder: it is required to provide service discovery resource type");
  }
  if (packageName_.empty()) {
    return kovobus::Failf("builder: it is required to provide service discovery resource package");
  }
  if (instanceID_.empty()) {
    return kovobus::Failf("builder: it is required to provide service discovery resource instance");
  }
  if (version_.empty()) {
    return kovobus::Failf("builder: it is required to provide service discovery resource version");
  }
  if (edgeApp_ && !lifecycle_) {
    return kovobus::Failf(
        "builder: it is required for an edge app to provide a lifecycle service instance");
  }
  if (!edgeApp_ && lifecycle_) {
    return kovobus::Failf(
        "builder: it is not allowed for a core app to provide a lifecycle service instance");
  }
  return {};
}

AppPtr Builder::doBuild() const {
  auto app =
      std::make_shared<AppT>(AppParts{mqtt_, lifecycle_, telemetry_, resourceName_, services_,
                                      resetters_, task::NewManager(tasks_), options_});
  app->prepareRouting(topicSubscriptions_, routes_, routerOptions_, resourceType_, packageName_,
                      instanceID_, version_);
  return app;
}

}  // namespace plinth::root
