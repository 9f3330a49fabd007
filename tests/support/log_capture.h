// Routes the process logger into memory for the life of the object, so a
// test can check the exact lines a component logs and wait for a line that
// another thread writes.
//
// Each entry is kept as "<level name> <message>" without time or fields, for
// example "error [kovobus] Main msg queue overflow". Only one capture may be
// alive at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

  // The lines so far.
  std::vector<std::string> Lines() const;
  void Clear();

  // Number of lines equal to `line`.
  std::size_t Count(std::string_view line) const;
  // Number of lines that begin with `prefix`.
  std::size_t CountPrefix(std::string_view prefix) const;

  // Waits until `done` holds for the lines; false after `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout) const;
  // Waits until at least `n` lines begin with `prefix`.
  bool WaitForPrefix(std::string_view prefix, std::size_t n,
                     std::chrono::milliseconds timeout) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<kovobus::log::Output> previous_output_;
  kovobus::log::Level previous_level_;
};

}  // namespace testing_support
