// Captures the process-wide logger's lines while it lives, so that tests can
// check what was logged and wait for a line to appear.
//
// Each entry is kept as "<level> <message>" without time or fields, for
// example "error [kovobus] Main msg queue overflow". Only one capture may be
// alive at a time; it restores the standard error output, the default text
// format and the info level when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kovobus/util/log.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(kovobus::log::Level level = kovobus::log::Level::kTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Number of entries equal to `entry`.
  std::size_t Count(std::string_view entry) const;
  // Number of entries that begin with `prefix`.
  std::size_t CountPrefix(std::string_view prefix) const;

  // Waits until `done` holds for the captured entries; false after `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout) const;
  // Waits until at least `n` entries begin with `prefix`.
  bool WaitForPrefix(std::string_view prefix, std::size_t n,
                     std::chrono::milliseconds timeout) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
