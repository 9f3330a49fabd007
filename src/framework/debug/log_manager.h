// The log manager: configures the process-wide logger (level, line format,
// rotating log file) from the framework settings and changes them at run time.
//
// A raised level (debug, trace) gets a revert deadline: it stays in force
// while the service runs, and the first start after the deadline comes up at
// info again. The deadline is looked at only when the manager is initialised.
//
//   if (auto err = debug::InitializeLogger(store); !err) log::Errorf(...);
//   routes = Combine({..., debug::Route("enmira")});
//
// One manager serves the process; `InitializeLogger` creates it (a later call
// replaces it, which is how tests start afresh) and must run before any other
// thread uses it. After that every method may be called from any thread: the
// manager's mutex serialises the changes, the logger's level is atomic, and
// an output swap never tears or loses a line being written.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/debug/store.h"
#include "framework/router/routing.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"
#include "kovobus/util/log.h"

namespace plinth::debug {

// How long a raised level lasts when no revert timeout is stored: 7 days.
inline constexpr kovobus::Nanos kDefaultRevertTimeout = std::chrono::hours(168);

// Log file rotation: a new file at 5 MB, at most 4 rotated copies.
inline constexpr std::size_t kLogFileMaxBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kLogFileMaxBackups = 4;

class logManagerT {
 public:
  // `store` and `clock` must outlive the manager.
  logManagerT(std::shared_ptr<Store> store, const kovobus::Clock& clock);
  logManagerT(const logManagerT&) = delete;
  logManagerT& operator=(const logManagerT&) = delete;

  // Parses `text` (letter case ignored, "warn" and "warning" alike) and makes
  // it the level. A raised level first stores its revert deadline, now + the
  // stored revert timeout (7 days when none is stored); any other level
  // clears the deadline. A failed store leaves the logger's level as it was.
  kovobus::Result<> SetLevel(std::string_view text);

  // Stores a new revert timeout (must be positive) and, when a deadline is
  // set, moves it to now + `timeout`.
  kovobus::Result<> SetRevertTimeout(kovobus::Nanos timeout);

  // Applies the line format ("json", "ostrev", anything else: text) and
  // stores it.
  kovobus::Result<> SetFormat(std::string_view format);

  // Switches the output to a rotating writer on `path` and stores the path.
  // When the switch fails, nothing changes.
  kovobus::Result<> SetFile(std::string_view path);

  // The stored settings.
  std::string Level() const { return store_->Level(); }
  std::string Format() const { return store_->Format(); }
  std::string File() const { return store_->LogFile(); }
  kovobus::Nanos RevertTimeout() const { return store_->LogRevertTimeout(); }

 private:
  friend kovobus::Result<> InitializeLogger(std::shared_ptr<Store>, const kovobus::Clock&);

  void applyFormat(std::string_view format);
  // Sets the stored level, reverting a raised one to info when its deadline
  // has passed. An unparsable stored level gives info and an error.
  kovobus::Result<> applyPersistedLevel();
  // Makes a rotating writer on `path` the logger's output and closes the
  // previous one (a failure to close is logged). Called under mu_.
  kovobus::Result<> setLogOutput(const std::string& path);

  std::shared_ptr<kovobus::log::Output> logOutput_;  // guarded by mu_
  const std::shared_ptr<Store> store_;
  const kovobus::Clock& clock_;
  std::mutex mu_;
};

// Creates the process's manager from the stored settings: applies the format,
// then the level (its error is only logged), then opens the stored log file
// and returns that step's error. `clock` must outlive the manager.
kovobus::Result<> InitializeLogger(std::shared_ptr<Store> store,
                                   const kovobus::Clock& clock = kovobus::SystemClock());

// The process's manager; null before `InitializeLogger`.
std::shared_ptr<logManagerT> LogManager();

// The eight log command routes of `service`, bound to the current manager.
// Calling it before `InitializeLogger` is a programming error that ends the
// process.
Routes Route(std::string service);

// The check of "cmd.log.set_file": a plain file name, not a path, and
// neither "." nor "..".
bool IsPlainFileName(std::string_view name);

}  // namespace plinth::debug
