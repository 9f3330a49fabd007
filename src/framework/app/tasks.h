// The app's own periodic work: initialisation at start with its retry, and
// the health check, chosen by what the application offers.
//
// Tasks run on the task manager's threads, alongside the bus handlers and
// each other; the application guards its own data.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "framework/app/app.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/task/task.h"
#include "kovobus/util/duration.h"

namespace plinth::app {

inline constexpr kovobus::Nanos kInitializationRetryInterval = std::chrono::minutes(10);
inline constexpr kovobus::Nanos kDefaultCheckInterval = std::chrono::minutes(30);

struct TaskIntervals {
  // Between initialisation retries while the app health is "STARTUP_ERROR";
  // not positive: kInitializationRetryInterval.
  kovobus::Nanos initializationRetry = kInitializationRetryInterval;
  // The check period when the application's CheckInterval() is not positive.
  kovobus::Nanos defaultCheck = kDefaultCheckInterval;
};

// The initialisation tasks when the application is an InitializableApp,
// then the check task when it is a CheckableApp; empty for neither.
std::vector<task::TaskPtr> TaskApp(std::shared_ptr<App> application,
                                   std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                   TaskIntervals intervals = {});

// Calls Initialize(). On failure (a returned error or an exception, which is
// then passed on to the task manager) the app health becomes "STARTUP_ERROR"
// and "App init failed, retry in <retryInterval>" is logged. On success the
// application has set its own states.
std::function<void()> HandleInitialization(std::shared_ptr<InitializableApp> application,
                                           std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                           kovobus::Nanos retryInterval);

// Two tasks with the initialisation handler: one run at start, and a retry
// every `retryInterval` that works only while the app health is
// "STARTUP_ERROR". An interval that is not positive means
// kInitializationRetryInterval (the task manager would run the retry only
// once).
std::vector<task::TaskPtr> TaskInitialization(std::shared_ptr<InitializableApp> application,
                                              std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                              kovobus::Nanos retryInterval);

// Calls Check() and logs its failure; nothing else.
std::function<void()> HandleCheck(std::shared_ptr<CheckableApp> application);

// The check every `interval` while the app health is "RUNNING". An interval
// that is not positive means kDefaultCheckInterval (the task manager would
// run the check only once).
task::TaskPtr TaskCheck(std::shared_ptr<CheckableApp> application, kovobus::Nanos interval,
                        std::shared_ptr<lifecycle::Lifecycle> lifecycle);

}  // namespace plinth::app
