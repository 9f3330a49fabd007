#include "support/log_capture.h"

#include <algorithm>

#include "kovobus/util/log_format.h"

namespace testing_support {

namespace log = kovobus::log;

namespace {

class LevelAndMessage final : public log::Formatter {
 public:
  void Format(const log::Entry& entry, std::string& out) const override {
    out.append(log::LevelName(entry.level));
    out.push_back(' ');
    out.append(entry.message);
  }
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

struct LogCapture::Sink final : log::Output {
  void Write(std::string_view line) override {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    cv.notify_all();
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(log::Level level) : sink_(std::make_shared<Sink>()) {
  log::SetFormatter(std::make_shared<LevelAndMessage>());
  log::SetOutput(sink_);
  log::SetLevel(level);
}

LogCapture::~LogCapture() {
  log::SetOutput(log::StderrOutput());
  log::SetFormatter(log::FormatterFor("text"));
  log::SetLevel(log::Level::kInfo);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::size_t LogCapture::Count(std::string_view entry) const {
  std::lock_guard lock(sink_->mu);
  return static_cast<std::size_t>(std::count(sink_->lines.begin(), sink_->lines.end(), entry));
}

std::size_t LogCapture::CountPrefix(std::string_view prefix) const {
  std::lock_guard lock(sink_->mu);
  return static_cast<std::size_t>(
      std::count_if(sink_->lines.begin(), sink_->lines.end(),
                    [&](const auto& l) { return StartsWith(l, prefix); }));
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mu);
  return sink_->cv.wait_for(lock, timeout, [&] { return done(sink_->lines); });
}

bool LogCapture::WaitForPrefix(std::string_view prefix, std::size_t n,
                               std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&](const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(
                   std::count_if(lines.begin(), lines.end(),
                                 [&](const auto& l) { return StartsWith(l, prefix); })) >= n;
      },
      timeout);
}

}  // namespace testing_support
