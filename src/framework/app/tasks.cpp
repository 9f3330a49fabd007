/*
 * Builds the scheduled tasks that start and watch an application. Initialization runs once at once
 * and again on a retry period through a task gated by task::WhenAppEncounteredStartupError. A
 * check task runs on an interval, gated by task::WhenAppIsRunning. TaskApp builds each set only
 * when the application implements the matching interface. The handlers report failure by logging,
 * and for initialization by setting the lifecycle's health, never by returning an error.
 */
#include "framework/app/tasks.h"

#include <utility>

#include "framework/task/voters.h"
#include "kovobus/util/log.h"

namespace plinth::app {

namespace log = kovobus::log;

std::function<void()> HandleInitialization(std::shared_ptr<InitializableApp> application,
                                           std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                           kovobus::Nanos retryInterval) {
  return [application = std::move(application), lifecycle = std::move(lifecycle),
          retry = kovobus::FormatDuration(retryInterval)] {
    auto failed = [&](const kovobus::Error& err) {
      // Marks the health as a startup error, the state the existing comment below ties the retry
      // to.
      lifecycle->SetAppHealth(std::string(lifecycle::kAppStateStartupError));
      log::With({{"error", err}}).Errorf("App init failed, retry in {}", retry);
    };
    kovobus::Result<> initialized;
    try {
      initialized = application->Initialize();
    } catch (...) {
      // Without this the health would stay "STARTING" and no retry would
      // ever come; the task manager logs the exception with its stack.
      failed(kovobus::Error("initialization ended abruptly"));
      // Rethrown after the health is marked, so the task manager still receives the exception.
      throw;
    }
    // Success leaves the health unchanged here.
    if (!initialized) failed(initialized.error());
  };
}

std::vector<task::TaskPtr> TaskInitialization(std::shared_ptr<InitializableApp> application,
                                              std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                              kovobus::Nanos retryInterval) {
  // A task without a positive period runs once: the retry would never come.
  if (retryInterval <= kovobus::Nanos::zero()) retryInterval = kInitializationRetryInterval;
  // `lifecycle` is copied into the handler before it is moved into the voter; reversing the order
  // would give the handler a null pointer.
  auto handler = HandleInitialization(std::move(application), lifecycle, retryInterval);
  auto retryVoter = task::WhenAppEncounteredStartupError(std::move(lifecycle));
  // Both tasks run the same handler. A zero period runs it once at start, and the second runs it
  // each period when its voter allows.
  return {
      task::New(handler, kovobus::Nanos::zero()),
      task::New(handler, retryInterval, {std::move(retryVoter)}),
  };
}

std::function<void()> HandleCheck(std::shared_ptr<CheckableApp> application) {
  return [application = std::move(application)] {
    // A failed check is only logged; the lifecycle is not touched.
    if (auto checked = application->Check(); !checked) {
      log::Errorf("Check app status err: {}", checked.error());
    }
  };
}

task::TaskPtr TaskCheck(std::shared_ptr<CheckableApp> application, kovobus::Nanos interval,
                        std::shared_ptr<lifecycle::Lifecycle> lifecycle) {
  // Same fallback as the initialization retry: a non-positive interval would leave the check
  // running only once.
  if (interval <= kovobus::Nanos::zero()) interval = kDefaultCheckInterval;
  return task::New(HandleCheck(std::move(application)), interval,
                   {task::WhenAppIsRunning(std::move(lifecycle))});
}

std::vector<task::TaskPtr> TaskApp(std::shared_ptr<App> application,
                                   std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                   TaskIntervals intervals) {
  std::vector<task::TaskPtr> tasks;
  if (auto initializable = std::dynamic_pointer_cast<InitializableApp>(application)) {
    // Assigned rather than appended, since `tasks` is still empty here.
    tasks = TaskInitialization(std::move(initializable), lifecycle, intervals.initializationRetry);
  }
  if (auto checkable = std::dynamic_pointer_cast<CheckableApp>(application)) {
    kovobus::Nanos interval = checkable->CheckInterval();
    // The application's own interval comes first, then the caller's default. If both are
    // non-positive, TaskCheck falls back to kDefaultCheckInterval.
    if (interval <= kovobus::Nanos::zero()) interval = intervals.defaultCheck;
    // `lifecycle` is moved only here, after TaskInitialization has received its copy.
    tasks.push_back(TaskCheck(std::move(checkable), interval, std::move(lifecycle)));
  }
  return tasks;
}

}  // namespace plinth::app
