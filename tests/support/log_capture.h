// Routes the process logger into memory for the life of the object, so a
// test can check the exact entries a component logs and wait for an entry
// that another thread writes.
//
// Entries are kept structured (`Entries`) and as text lines "<level name>
// <message>" without time or fields (`Lines`), for example
// "error [kovobus] Main msg queue overflow". Only one capture may be alive at
// a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kovobus/util/log.h"

namespace testing_support {

class LogCapture {
 public:
  struct Line {
    kovobus::log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;  // values in their text form

    // "<level name> <message>".
    std::string Text() const;
  };

  // Captures entries at `level` and above; restores the previous level,
  // output and the default line format when destroyed.
  explicit LogCapture(kovobus::log::Level level = kovobus::log::Level::kTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Entries() const;
  // The entries as "<level name> <message>" lines.
  std::vector<std::string> Lines() const;
  void Clear();

  // The entries whose message is exactly `message`.
  std::vector<Line> WithMessage(const std::string& message) const;
  // Number of lines equal to `line`.
  std::size_t Count(std::string_view line) const;
  // Number of lines that begin with `prefix`.
  std::size_t CountPrefix(std::string_view prefix) const;

  // Waits until `count` entries satisfy `match`; false after `timeout`.
  bool WaitFor(std::size_t count, const std::function<bool(const Line&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `done` holds for the lines; false after `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout) const;
  // Waits until at least `n` lines begin with `prefix`.
  bool WaitForPrefix(std::string_view prefix, std::size_t n,
                     std::chrono::milliseconds timeout) const;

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
