#include "support/log_capture.h"

#include <mutex>

#include "kovobus/util/log_format.h"

namespace testing_support {
namespace {

using kovobus::log::Entry;

class LevelAndMessage final : public kovobus::log::Formatter {
 public:
  void Format(const Entry& entry, std::string& out) const override {
    out.append(kovobus::log::LevelName(entry.level)).append(" ").append(entry.message);
  }
};

}  // namespace

class LogCapture::Sink final : public kovobus::log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(kovobus::log::Level level)
    : sink_(std::make_shared<Sink>()), previous_level_(kovobus::log::GetLevel()) {
  kovobus::log::SetFormatter(std::make_shared<LevelAndMessage>());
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

}  // namespace testing_support
