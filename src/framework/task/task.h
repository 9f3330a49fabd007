// Tasks and the task manager: periodic or one-shot work on threads of its
// own, each run guarded by voters that must all agree.
//
// Every task runs on its own thread, so runs of different tasks overlap and
// runs of one task never do. A periodic task runs at once when the manager
// starts and then at every tick of its period; the ticker keeps at most one
// tick pending, so a run longer than the period is followed by the next run
// straight away and the ticks missed meanwhile are lost. An exception that
// escapes a voter or a handler is logged with a stack trace and the task
// keeps its schedule.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace plinth::task {

class Voter {
 public:
  virtual ~Voter() = default;
  virtual bool Vote() = 0;
};
using VoterPtr = std::shared_ptr<Voter>;

// A voter from a function.
class VoterFn final : public Voter {
 public:
  explicit VoterFn(std::function<bool()> fn) : fn_(std::move(fn)) {}
  bool Vote() override { return fn_(); }

 private:
  std::function<bool()> fn_;
};

struct Task {
  std::function<void()> handler;
  // The period; zero (or less) runs the task once.
  kovobus::Nanos duration{0};
  // Asked in order before every run; the first no skips the run.
  std::vector<VoterPtr> voters;
};
using TaskPtr = std::shared_ptr<Task>;

TaskPtr New(std::function<void()> handler, kovobus::Nanos duration,
            std::vector<VoterPtr> voters = {});

// The lists joined in the given order.
std::vector<TaskPtr> Combine(std::initializer_list<std::vector<TaskPtr>> lists);

class Manager {
 public:
  virtual ~Manager() = default;
  // Starts one thread per task. Fails when already running.
  virtual kovobus::Result<> Start() = 0;
  // Signals every task and waits for their threads: a run in progress
  // finishes first, a waiting periodic task ends at once. Fails when not
  // running. The manager can be started again afterwards.
  virtual kovobus::Result<> Stop() = 0;
};

// A stopped manager over a fixed list of tasks. Start and Stop may be called
// from any thread; the manager stops itself when it goes. `clock` paces the
// periodic tasks and must outlive the manager.
std::shared_ptr<Manager> NewManager(std::vector<TaskPtr> tasks,
                                    const kovobus::Clock& clock = kovobus::SystemClock());

}  // namespace plinth::task
