// `Store`: what the log manager needs of the framework configuration store
// (config::DefaultStore implements it).
//
// Implementations guard themselves: every operation may be called from any
// thread. Each setter persists at once and returns the save's error; the new
// value is kept in memory either way.
#pragma once

#include <string>

#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace plinth::debug {

class Store {
 public:
  virtual ~Store() = default;

  virtual std::string Format() const = 0;
  virtual std::string Level() const = 0;
  virtual std::string LogFile() const = 0;
  // kovobus::kZeroTime when no revert deadline is set.
  virtual kovobus::TimePoint LogRevertAt() const = 0;
  virtual kovobus::Nanos LogRevertTimeout() const = 0;

  virtual kovobus::Result<> SetFormat(std::string format) = 0;
  virtual kovobus::Result<> SetLevel(std::string level) = 0;
  virtual kovobus::Result<> SetLogFile(std::string path) = 0;
  virtual kovobus::Result<> SetLogRevertAt(kovobus::TimePoint at) = 0;
  virtual kovobus::Result<> SetLogRevertTimeout(kovobus::Nanos timeout) = 0;
};

}  // namespace plinth::debug
