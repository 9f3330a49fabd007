// Captures the process logger's entries for one test, as structured lines,
// and restores the text format and the previous output afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kovobus/util/log.h"

namespace testing_support {

class LogCapture {
 public:
  struct Line {
    kovobus::log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;  // values in their text form
  };

  // Captures from `level` (and more severe) on.
  explicit LogCapture(kovobus::log::Level level = kovobus::log::Level::kTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const;
  // The lines whose message is exactly `message`.
  std::vector<Line> WithMessage(const std::string& message) const;

  // Waits until `count` lines satisfy `match`; false after `timeout`.
  bool WaitFor(std::size_t count, const std::function<bool(const Line&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Line> lines;
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<kovobus::log::Output> previous_output_;
  kovobus::log::Level previous_level_;
};

}  // namespace testing_support
