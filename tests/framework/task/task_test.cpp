#include "framework/task/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/task/voters.h"
#include "kovobus/util/clock.h"
#include "support/log_capture.h"

namespace plinth::task {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing_support::LogCapture;

// Counts events of the tasks under test and lets the test wait for them.
class Counter {
 public:
  int Add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
    return count_;
  }
  int Get() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool WaitFor(int n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

TEST(TaskManagerTest, RunOnceTasksRunOncePerStart) {
  Counter runs;
  auto manager =
      NewManager(Combine({{New([&] { runs.Add(); }, 0s)},
                          {New([&] { runs.Add(); }, 0s), New([&] { runs.Add(); }, 0s)}}));
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitFor(3));

  auto again = manager->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "task manager: cannot be started as it is already running");
  ASSERT_TRUE(manager->Stop());
  auto stopped = manager->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "task manager: cannot be stopped as it is already not running");
  EXPECT_EQ(runs.Get(), 3);

  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitFor(6)) << "a new start runs them again";
  ASSERT_TRUE(manager->Stop());
}

TEST(TaskManagerTest, VotersGuardEachRun) {
  std::atomic<int> votes{0};
  std::atomic<int> asked_after_no{0};
  Counter runs;
  int first_run_vote = 0;
  auto say_no_once = std::make_shared<VoterFn>([&] { return ++votes > 1; });
  auto later = std::make_shared<VoterFn>([&] {
    if (votes == 1) ++asked_after_no;
    return true;
  });
  auto manager = NewManager({New(
      [&] {
        if (runs.Add() == 1) first_run_vote = votes;
      },
      20ms, {say_no_once, later})});
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_TRUE(manager->Stop());
  EXPECT_EQ(first_run_vote, 2) << "skipped at start, run at the first tick that agrees";
  EXPECT_EQ(asked_after_no, 0) << "voters after a no are not asked";
}

TEST(TaskManagerTest, OverlongRunsFollowBackToBackAndMissedTicksAreLost) {
  // Period 100 ms; the first two runs take 210 ms. Ticks fall at 100, 200,
  // 300, 400, 500 ms: one of the ticks during each long run stays pending, so
  // runs start at about 0, 210 and 420 ms; the next one waits for the tick at
  // 500 ms instead of using up the ticks missed before.
  struct Run {
    Steady::time_point start, end;
  };
  std::mutex mu;
  std::vector<Run> runs;
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  Counter started;
  auto manager = NewManager({New(
      [&] {
        if (in_flight.fetch_add(1) != 0) ++overlaps;
        auto start = Steady::now();
        std::size_t n;
        {
          std::lock_guard lock(mu);
          n = runs.size();
        }
        if (n < 2) std::this_thread::sleep_for(210ms);  // the work of a long run
        {
          std::lock_guard lock(mu);
          runs.push_back({start, Steady::now()});
        }
        in_flight.fetch_sub(1);
        started.Add();
      },
      100ms)});
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(started.WaitFor(4));
  ASSERT_TRUE(manager->Stop());

  std::lock_guard lock(mu);
  EXPECT_EQ(overlaps, 0);
  EXPECT_LT(runs[1].start - runs[0].end, 50ms) << "back to back after an overlong run";
  EXPECT_LT(runs[2].start - runs[1].end, 50ms) << "back to back after an overlong run";
  EXPECT_GE(runs[3].start - runs[2].start, 40ms) << "the ticks missed meanwhile are lost";
}

TEST(TaskManagerTest, StopEndsAWaitingTaskPromptly) {
  Counter runs;
  auto manager = NewManager({New([&] { runs.Add(); }, 1h)});
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitFor(1));
  auto before = Steady::now();
  ASSERT_TRUE(manager->Stop());
  EXPECT_LT(Steady::now() - before, 1s);
  EXPECT_EQ(runs.Get(), 1);
}

TEST(TaskManagerTest, ARunningRunOnceTaskDelaysStopUntilItReturns) {
  Counter entered;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;         // the handler may return
  bool stop_returned = false;   // Stop has returned
  bool finished_first = false;  // the handler returned before Stop did
  auto manager = NewManager({New(
      [&] {
        entered.Add();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        finished_first = !stop_returned;
      },
      0s)});
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(entered.WaitFor(1));
  std::jthread stopper([&] {
    EXPECT_TRUE(manager->Stop());
    std::lock_guard lock(mu);
    stop_returned = true;
    // A Stop that did not wait lets the handler go only now, after itself.
    release = true;
    cv.notify_all();
  });
  {
    // Stop keeps waiting while the handler runs. A Stop that returned early
    // would be seen here at once; the bound only ends the wait of a correct one.
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, 200ms, [&] { return stop_returned; }))
        << "Stop returned while the task was still running";
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(finished_first);
  EXPECT_TRUE(stop_returned);
}

// A period of millions of hours is a valid setting: the task runs once and
// then sleeps until the end of time instead of overflowing into a tick in
// the past and running again at once.
TEST(TaskManagerTest, TheLongestPeriodMeansNoSecondRun) {
  kovobus::ManualClock clock(kovobus::TimePoint(1714559445s));
  clock.Advance(1h);  // a steady reading past zero, as on a running machine
  Counter runs;
  auto manager = NewManager({New([&] { runs.Add(); }, kovobus::Nanos::max())}, clock);
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_TRUE(clock.WaitForSleeper(
      [](kovobus::Nanos remaining) { return remaining == kovobus::Nanos::max() - 1h; }, 10s));
  ASSERT_TRUE(manager->Stop());
  EXPECT_EQ(runs.Get(), 1);
}

TEST(TaskManagerTest, PeriodicRunsFollowTheClock) {
  kovobus::ManualClock clock(kovobus::TimePoint(1714559445s));
  Counter runs;
  auto manager = NewManager({New([&] { runs.Add(); }, 1h)}, clock);
  ASSERT_TRUE(manager->Start());
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(runs.WaitFor(n));
    ASSERT_TRUE(
        clock.WaitForSleeper([](kovobus::Nanos remaining) { return remaining == 1h; }, 10s));
    EXPECT_EQ(runs.Get(), n);
    clock.Advance(1h);
  }
  ASSERT_TRUE(runs.WaitFor(4));
  ASSERT_TRUE(manager->Stop());
}

TEST(TaskManagerTest, FailuresAreLoggedWithAStackAndTheScheduleGoesOn) {
  LogCapture logs;
  Counter runs;
  auto manager = NewManager({
      New(
          [&] {
            runs.Add();
            throw std::runtime_error("boom");
          },
          5ms),
      New([] { throw 42; }, 0s),
      New(nullptr, 0s),
      nullptr,
  });
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitFor(3));
  auto is = [](std::string message) {
    return [message](const LogCapture::Line& l) {
      return l.message == message && l.level == kovobus::log::Level::kError &&
             !l.fields.at("stack").empty();
    };
  };
  EXPECT_TRUE(logs.WaitFor(3, is("task manager: panic occurred while running a task: boom")));
  EXPECT_TRUE(logs.WaitFor(
      1, is("task manager: panic occurred while running a task: exception of type int")));
  EXPECT_TRUE(logs.WaitFor(
      1, is("task manager: panic occurred while running a task: task handler is nil")));
  EXPECT_TRUE(logs.WaitFor(1, [](const LogCapture::Line& l) {
    return l.message == "[plinth] Task is nil" && l.level == kovobus::log::Level::kError;
  }));
  ASSERT_TRUE(manager->Stop());
}

TEST(VotersTest, FollowAppHealth) {
  auto lc = lifecycle::New(nullptr);
  auto running = WhenAppIsRunning(lc);
  auto not_running = WhenNot(WhenAppIsRunning(lc));
  auto startup_error = WhenAppEncounteredStartupError(lc);
  struct Case {
    std::string health;
    bool running, startup_error;
  };
  const Case cases[] = {
      {"STARTING", false, false},     {"RUNNING", true, false},
      {"STARTUP_ERROR", false, true}, {"NOT_CONFIGURED", false, false},
      {"TERMINATING", false, false},
  };
  for (const auto& c : cases) {
    lc->SetAppHealth(c.health);
    EXPECT_EQ(running->Vote(), c.running) << c.health;
    EXPECT_EQ(not_running->Vote(), !c.running) << c.health;
    EXPECT_EQ(startup_error->Vote(), c.startup_error) << c.health;
  }
}

}  // namespace
}  // namespace plinth::task
