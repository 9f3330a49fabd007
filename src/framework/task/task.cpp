#include "framework/task/task.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kovobus/util/clock.h"
#include "kovobus/util/log.h"
#include "kovobus/util/stack.h"

namespace plinth::task {
namespace {

void RunTask(const TaskPtr& task) {
  if (!task) {
    kovobus::log::Errorf("[plinth] Task is nil");
    return;
  }
  try {
    for (const auto& voter : task->voters) {
      if (!voter) throw std::invalid_argument("task voter is nil");
      if (!voter->Vote()) return;
    }
    if (!task->handler) throw std::invalid_argument("task handler is nil");
    task->handler();
  } catch (...) {
    kovobus::log::With({{"stack", kovobus::CurrentStack()}})
        .Errorf("task manager: panic occurred while running a task: {}",
                kovobus::CurrentExceptionText());
  }
}

// Runs `task` at once and then at every tick of its period until `stop`.
// Ticks are held at the end of time rather than overflowing: a period of
// millions of hours (a valid setting) means "never again".
void RunContinuously(std::stop_token stop, const TaskPtr& task, const kovobus::Clock& clock) {
  const kovobus::Nanos period = task->duration;
  auto next = kovobus::SteadyDeadline(clock.SteadyNow(), period);
  for (;;) {
    RunTask(task);
    auto now = clock.SteadyNow();
    // Ticks that fell due during the run: the latest stays pending (the run
    // follows at once), the ones before it are lost.
    if (next < now) next = kovobus::SteadyDeadline(next, ((now - next) / period) * period);
    if (!clock.SleepUntil(stop, next)) return;
    next = kovobus::SteadyDeadline(next, period);
  }
}

void RunLoop(std::stop_token stop, const TaskPtr& task, const kovobus::Clock& clock) {
  try {
    if (task && task->duration > kovobus::Nanos::zero()) {
      RunContinuously(stop, task, clock);
    } else {
      RunTask(task);
    }
  } catch (...) {
    // Outside a task run: nothing sensible is left to do with this thread.
    kovobus::log::Errorf("{}", kovobus::CurrentStack());
    kovobus::log::Errorf("{}", kovobus::CurrentExceptionText());
    throw;
  }
}

class TaskManager final : public Manager {
 public:
  TaskManager(std::vector<TaskPtr> tasks, const kovobus::Clock& clock)
      : tasks_(std::move(tasks)), clock_(clock) {}
  ~TaskManager() override { (void)Stop(); }

  kovobus::Result<> Start() override {
    std::lock_guard lock(mu_);
    if (running_) return kovobus::Failf("task manager: cannot be started as it is already running");
    threads_.reserve(tasks_.size());
    for (const auto& task : tasks_) {
      threads_.emplace_back(
          [task, clock = &clock_](std::stop_token stop) { RunLoop(stop, task, *clock); });
    }
    running_ = true;
    return {};
  }

  kovobus::Result<> Stop() override {
    std::lock_guard lock(mu_);
    if (!running_) {
      return kovobus::Failf("task manager: cannot be stopped as it is already not running");
    }
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();  // joins every task thread
    running_ = false;
    return {};
  }

 private:
  const std::vector<TaskPtr> tasks_;
  const kovobus::Clock& clock_;
  std::mutex mu_;  // serialises Start and Stop
  bool running_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

TaskPtr New(std::function<void()> handler, kovobus::Nanos duration, std::vector<VoterPtr> voters) {
  return std::make_shared<Task>(Task{std::move(handler), duration, std::move(voters)});
}

std::vector<TaskPtr> Combine(std::initializer_list<std::vector<TaskPtr>> lists) {
  std::vector<TaskPtr> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

std::shared_ptr<Manager> NewManager(std::vector<TaskPtr> tasks, const kovobus::Clock& clock) {
  return std::make_shared<TaskManager>(std::move(tasks), clock);
}

}  // namespace plinth::task
