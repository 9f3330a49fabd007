// Routes the process logger into memory for the life of the object, so a
// test can check the exact lines a component logs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kovobus/util/log.h"

namespace testing_support {

class LogCapture {
 public:
  // Captures lines at `level` and above; restores the previous level, output
  // and the default line format when destroyed.
  explicit LogCapture(kovobus::log::Level level = kovobus::log::Level::kTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each "<level name> <message>" (fields left out).
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<kovobus::log::Output> previous_output_;
  kovobus::log::Level previous_level_;
};

}  // namespace testing_support
