/*
 * Routes the kovobus logger into an in-memory Sink, using a formatter that writes only the level
 * name and the message. The Sink keeps lines under a mutex and wakes waiting threads on each Write
 * through a condition variable. The Sink is shared with the logger as its output. The destructor
 * restores the level and the output, but sets the "text" formatter rather than whatever formatter
 * was set before.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "kovobus/util/log_format.h"

namespace testing_support {
namespace {

using kovobus::log::Entry;

class LevelAndMessage final : public kovobus::log::Formatter {
 public:
  // An error entry with message "x" becomes "error x".
  void Format(const Entry& entry, std::string& out) const override {
    out.append(kovobus::log::LevelName(entry.level)).append(" ").append(entry.message);
  }
};

std::size_t CountWithPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    // A line shorter than the prefix yields itself from substr, which cannot equal the longer
    // prefix.
    return std::string_view(l).substr(0, prefix.size()) == prefix;
  }));
}

}  // namespace

class LogCapture::Sink final : public kovobus::log::Output {
 public:
  void Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    // Notified after the lock is released, so woken waiters do not block on it at once.
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller reads it while other threads go on logging.
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before the first wait and after each wake, so lines
    // already present count. `done` runs with the mutex held and must not log, since Write takes
    // the same mutex.
    return cv_.wait_for(lock, timeout, [&] { return done(lines_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(kovobus::log::Level level)
    : sink_(std::make_shared<Sink>()), previous_level_(kovobus::log::GetLevel()) {
  kovobus::log::SetFormatter(std::make_shared<LevelAndMessage>());
  // SetOutput gives back the output it replaces, which the destructor puts back.
  previous_output_ = kovobus::log::SetOutput(sink_);
  kovobus::log::SetLevel(level);
}

LogCapture::~LogCapture() {
  kovobus::log::SetLevel(previous_level_);
  kovobus::log::SetOutput(previous_output_);
  kovobus::log::SetFormatter(kovobus::log::FormatterFor("text"));
}

std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }

void LogCapture::Clear() { sink_->Clear(); }

// Only whole lines that are exactly equal are counted.
std::size_t LogCapture::Count(std::string_view line) const {
  auto lines = Lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::size_t LogCapture::CountPrefix(std::string_view prefix) const {
  return CountWithPrefix(Lines(), prefix);
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds timeout) const {
  return sink_->WaitUntil(done, timeout);
}

bool LogCapture::WaitForPrefix(std::string_view prefix, std::size_t n,
                               std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&](const std::vector<std::string>& lines) { return CountWithPrefix(lines, prefix) >= n; },
      timeout);
}

}  // namespace testing_support
