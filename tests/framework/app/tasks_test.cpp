/*
 * Tests TaskApp, which turns an app's Initialize and Check capabilities into scheduled tasks,
 * along with the handlers behind those tasks, run under a manual clock and a task manager. An
 * initializable app gets a one-shot Initialize at start and a retry that calls Initialize again,
 * each interval, only while health is STARTUP_ERROR. A checkable app gets a task that calls Check
 * at its interval only while health is RUNNING. FailFirstInitializationUntil holds the first
 * Initialize on a promise, so that a test can see every task asleep before the failure is
 * reported.
 */
#include "framework/app/tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/app/fake_app.h"
#include "kovobus/util/clock.h"
#include "support/log_capture.h"

namespace plinth::app {
namespace {

using namespace std::chrono_literals;
using kovobus::Nanos;
using kovobus::Result;
using testing::FakeApp;
using testing_support::LogCapture;

using testing::BasicApp;
using testing::kWait;

class InitializableOnlyApp : public BasicApp, public InitializableApp {
 public:
  Result<> Initialize() override { return {}; }
};

class CheckableOnlyApp : public BasicApp, public CheckableApp {
 public:
  // The interval is given from outside, so zero and negative intervals can be tested.
  explicit CheckableOnlyApp(Nanos interval) : interval_(interval) {}
  Result<> Check() override { return {}; }
  Nanos CheckInterval() override { return interval_; }

 private:
  Nanos interval_;
};

TEST(AppTasks, TasksAreChosenByCapability) {
  auto everything = std::make_shared<FakeApp>();
  everything->checkInterval = 1h;
  struct Case {
    std::string name;
    std::shared_ptr<App> app;
    std::vector<Nanos> periods;  // of the tasks in order; 0: once at start
    TaskIntervals intervals = {};
  };
  // Defaults shown by these cases: a retry every 10min and a check every 30min. A retry interval
  // of zero or less, or an app check interval of zero or less, falls back to the default. A zero
  // defaultCheck falls back to 30min.
  const std::vector<Case> cases = {
      {"neither", std::make_shared<BasicApp>(), {}},
      {"initializable", std::make_shared<InitializableOnlyApp>(), {0s, 10min}},
      {"initializable, retry every 3m",
       std::make_shared<InitializableOnlyApp>(),
       {0s, 3min},
       {.initializationRetry = 3min}},
      // A zero period would make the retry a second one-shot run.
      {"initializable, zero retry interval",
       std::make_shared<InitializableOnlyApp>(),
       {0s, 10min},
       {.initializationRetry = 0s}},
      {"initializable, negative retry interval",
       std::make_shared<InitializableOnlyApp>(),
       {0s, 10min},
       {.initializationRetry = -1s}},
      {"checkable, no interval of its own", std::make_shared<CheckableOnlyApp>(0s), {30min}},
      {"checkable, negative interval", std::make_shared<CheckableOnlyApp>(-1s), {30min}},
      {"checkable, no interval of its own, default 7m",
       std::make_shared<CheckableOnlyApp>(0s),
       {7min},
       {.defaultCheck = 7min}},
      {"checkable, zero default",
       std::make_shared<CheckableOnlyApp>(0s),
       {30min},
       {.defaultCheck = 0s}},
      {"checkable, hourly", std::make_shared<CheckableOnlyApp>(1h), {1h}},
      {"both", everything, {0s, 10min, 1h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tasks = TaskApp(c.app, lifecycle::New(nullptr), c.intervals);
    std::vector<Nanos> periods;
    // Each task's duration is taken as its period.
    for (const auto& task : tasks) periods.push_back(task->duration);
    EXPECT_EQ(periods, c.periods);
  }
}

TEST(AppTasks, InitializationFailureSetsStartupError) {
  struct Case {
    std::string name;
    FakeApp::Hook initialize;
    std::string health;
    std::string error;  // of the logged line; empty: nothing logged
    bool throws = false;
  };
  // A failed Initialize moves health to STARTUP_ERROR and logs the error. An exception does the
  // same with a fixed error text, and then the exception is rethrown to the caller.
  const std::vector<Case> cases = {
      {"success", [] { return Result<>(); }, "STARTING", ""},
      {"error", [] { return Result<>(kovobus::Fail(kovobus::Error("registry unreadable"))); },
       "STARTUP_ERROR", "registry unreadable"},
      {"exception", []() -> Result<> { throw std::runtime_error("bad alloc"); }, "STARTUP_ERROR",
       "initialization ended abruptly", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto lifecycle = lifecycle::New(nullptr);
    auto app = std::make_shared<FakeApp>();
    app->On("Initialize", c.initialize);
    // The 10min retry interval is written as "10m0s" in the logged message.
    auto handler = HandleInitialization(app, lifecycle, 10min);
    if (c.throws) {
      EXPECT_THROW(handler(), std::runtime_error);
    } else {
      handler();
    }
    EXPECT_EQ(lifecycle->AppHealth(), c.health);
    auto lines = logs.WithMessage("App init failed, retry in 10m0s");
    ASSERT_EQ(lines.size(), c.error.empty() ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(lines[0].level, kovobus::log::Level::kError);
      EXPECT_EQ(lines[0].fields.at("error"), c.error);
    }
  }
}

// The first Initialize waits for `release` and then fails; later ones set
// the app running and succeed.
void FailFirstInitializationUntil(FakeApp& app, lifecycle::Lifecycle& lifecycle,
                                  std::promise<void>& release) {
  std::shared_future<void> released = release.get_future().share();
  app.On("Initialize", [&app, &lifecycle, released]() -> Result<> {
    if (app.Calls("Initialize") == 1) {
      released.wait();
      return kovobus::Fail(kovobus::Error("registry unreadable"));
    }
    // Later calls set health to RUNNING, which stops the retry from calling Initialize again.
    lifecycle.SetAppHealth("RUNNING");
    return {};
  });
}

TEST(AppTasks, FailedInitializationIsRetriedEveryIntervalWhileStartupError) {
  LogCapture logs;
  kovobus::ManualClock clock{kovobus::TimePoint{}};
  auto lifecycle = lifecycle::New(nullptr, clock);
  auto app = std::make_shared<FakeApp>();
  auto manager = task::NewManager(TaskInitialization(app, lifecycle, 10min), clock);
  // After the manager, so that a failed assertion breaks the promise (ending
  // the wait below) before the manager waits for the task.
  std::promise<void> release;
  FailFirstInitializationUntil(*app, *lifecycle, release);
  ASSERT_TRUE(manager->Start().has_value());
  const auto sleepsForTheInterval = [&] {
    // Waits until some task is sleeping with exactly 10min left.
    return clock.WaitForSleeper([](Nanos remaining) { return remaining == 10min; }, kWait);
  };

  // The retry has had its first turn at start (nothing to do yet) while the
  // first initialisation is still running.
  ASSERT_TRUE(app->WaitForCalls("Initialize", 1));
  ASSERT_TRUE(sleepsForTheInterval());
  release.set_value();
  ASSERT_TRUE(logs.WaitFor(
      1, [](const auto& line) { return line.message == "App init failed, retry in 10m0s"; }));
  EXPECT_EQ(lifecycle->AppHealth(), "STARTUP_ERROR");
  // The retry's turn at start found health still STARTING, so it did not call Initialize.
  EXPECT_EQ(app->Calls("Initialize"), 1);

  // The retry wakes, finds STARTUP_ERROR and calls Initialize a second time, which succeeds.
  clock.Advance(10min);
  ASSERT_TRUE(app->WaitForCalls("Initialize", 2));
  ASSERT_TRUE(sleepsForTheInterval());
  EXPECT_EQ(lifecycle->AppHealth(), "RUNNING");

  // Running again: the retry does no more work.
  clock.Advance(10min);
  ASSERT_TRUE(sleepsForTheInterval());
  ASSERT_TRUE(manager->Stop().has_value());
  EXPECT_EQ(app->Calls("Initialize"), 2);
}

TEST(AppTasks, AppTasksKeepTheGivenIntervalsUnderTheManager) {
  LogCapture logs;
  kovobus::ManualClock clock{kovobus::TimePoint{}};
  auto lifecycle = lifecycle::New(nullptr, clock);
  auto app = std::make_shared<FakeApp>();  // no check interval of its own
  auto manager = task::NewManager(
      TaskApp(app, lifecycle, {.initializationRetry = 3min, .defaultCheck = 7min}), clock);
  std::promise<void> release;  // after the manager: see above
  FailFirstInitializationUntil(*app, *lifecycle, release);
  const auto sleepsFor = [&](Nanos period) {
    return clock.WaitForSleeper([period](Nanos remaining) { return remaining == period; }, kWait);
  };
  ASSERT_TRUE(manager->Start().has_value());

  // At start the retry and the check find the app neither failed nor
  // running, and sleep for their own periods.
  ASSERT_TRUE(app->WaitForCalls("Initialize", 1));
  ASSERT_TRUE(sleepsFor(3min));
  // The retry and the check each sleep their own configured period, not the defaults.
  ASSERT_TRUE(sleepsFor(7min));
  release.set_value();
  ASSERT_TRUE(logs.WaitFor(
      1, [](const auto& line) { return line.message == "App init failed, retry in 3m0s"; }));
  EXPECT_EQ(lifecycle->AppHealth(), "STARTUP_ERROR");

  clock.Advance(3min);
  ASSERT_TRUE(app->WaitForCalls("Initialize", 2));
  ASSERT_TRUE(sleepsFor(3min));
  EXPECT_EQ(lifecycle->AppHealth(), "RUNNING");

  // Running: the retry's next turn does nothing, the check comes at 7m.
  clock.Advance(3min);
  ASSERT_TRUE(sleepsFor(3min));
  EXPECT_EQ(app->Calls("Check"), 0);
  // Both tasks started at time 0, so after 3+3+1 minutes the check's 7min period is up and, with
  // health RUNNING, Check runs.
  clock.Advance(1min);
  ASSERT_TRUE(app->WaitForCalls("Check", 1));
  ASSERT_TRUE(sleepsFor(7min));
  ASSERT_TRUE(manager->Stop().has_value());
  EXPECT_EQ(app->Calls("Initialize"), 2);
  EXPECT_EQ(app->Calls("Check"), 1);
}

TEST(AppTasks, CheckRunsAtItsIntervalOnlyWhileRunning) {
  LogCapture logs;
  kovobus::ManualClock clock{kovobus::TimePoint{}};
  auto lifecycle = lifecycle::New(nullptr, clock);
  lifecycle->SetAppHealth("RUNNING");
  auto app = std::make_shared<FakeApp>();
  app->FailWith("Check", "supplier unreachable");
  auto manager = task::NewManager({TaskCheck(app, 1h, lifecycle)}, clock);
  const auto sleepsForTheInterval = [&] {
    return clock.WaitForSleeper([](Nanos remaining) { return remaining == 1h; }, kWait);
  };
  ASSERT_TRUE(manager->Start().has_value());

  // Health is already RUNNING, so the check runs at once at start.
  ASSERT_TRUE(app->WaitForCalls("Check", 1));
  ASSERT_TRUE(sleepsForTheInterval());
  clock.Advance(59min);
  // After 59 of the 60 minutes, the task has 1min left and Check has not run again.
  ASSERT_TRUE(clock.WaitForSleeper([](Nanos remaining) { return remaining == 1min; }, kWait));
  EXPECT_EQ(app->Calls("Check"), 1);
  clock.Advance(1min);
  ASSERT_TRUE(app->WaitForCalls("Check", 2));
  ASSERT_TRUE(sleepsForTheInterval());

  // Any health other than RUNNING makes the next turn skip Check.
  lifecycle->SetAppHealth("NOT_CONFIGURED");
  clock.Advance(1h);
  ASSERT_TRUE(sleepsForTheInterval());
  ASSERT_TRUE(manager->Stop().has_value());
  EXPECT_EQ(app->Calls("Check"), 2);
  // Each failed check is logged as an error, and the failures leave health unchanged.
  EXPECT_EQ(logs.Count("error Check app status err: supplier unreachable"), 2u);
  EXPECT_EQ(lifecycle->AppHealth(), "NOT_CONFIGURED") << "a failed check changes nothing";
}

}  // namespace
}  // namespace plinth::app
