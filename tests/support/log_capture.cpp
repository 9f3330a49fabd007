#include "support/log_capture.h"

#include <algorithm>
#include <string_view>

#include "kovobus/util/log_format.h"

namespace testing_support {
namespace {

namespace log = kovobus::log;

// Records each entry and writes nothing.
class CaptureFormatter final : public log::Formatter {
 public:
  explicit CaptureFormatter(std::shared_ptr<LogCapture::Shared> shared)
      : shared_(std::move(shared)) {}

  void Format(const log::Entry& entry, std::string&) const override {
    LogCapture::Line line{entry.level, std::string(entry.message), {}};
    for (const auto& field : *entry.fields) line.fields[field.key] = field.value.Text();
    {
      std::lock_guard lock(shared_->mu);
      shared_->lines.push_back(std::move(line));
    }
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<LogCapture::Shared> shared_;
};

class NullOutput final : public log::Output {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

LogCapture::LogCapture(log::Level level)
    : shared_(std::make_shared<Shared>()), previous_level_(log::GetLevel()) {
  log::SetFormatter(std::make_shared<CaptureFormatter>(shared_));
  previous_output_ = log::SetOutput(std::make_shared<NullOutput>());
  log::SetLevel(level);
}

LogCapture::~LogCapture() {
  log::SetLevel(previous_level_);
  log::SetOutput(previous_output_);
  log::SetFormatter(log::FormatterFor("text"));
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

std::vector<LogCapture::Line> LogCapture::WithMessage(const std::string& message) const {
  auto lines = Lines();
  std::erase_if(lines, [&](const Line& l) { return l.message != message; });
  return lines;
}

bool LogCapture::WaitFor(std::size_t count, const std::function<bool(const Line&)>& match,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(shared_->lines.begin(), shared_->lines.end(), match)) >= count;
  });
}

}  // namespace testing_support
