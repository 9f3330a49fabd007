#include "support/log_capture.h"

#include <algorithm>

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

std::vector<std::string> Texts(const std::vector<LogCapture::Line>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(l.Text());
  return out;
}

bool HasPrefix(const LogCapture::Line& l, std::string_view prefix) {
  return l.Text().starts_with(prefix);
}

}  // namespace

std::string LogCapture::Line::Text() const {
  return std::string(log::LevelName(level)) + " " + message;
}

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

std::vector<LogCapture::Line> LogCapture::Entries() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

std::vector<std::string> LogCapture::Lines() const { return Texts(Entries()); }

void LogCapture::Clear() {
  std::lock_guard lock(shared_->mu);
  shared_->lines.clear();
}

std::vector<LogCapture::Line> LogCapture::WithMessage(const std::string& message) const {
  auto lines = Entries();
  std::erase_if(lines, [&](const Line& l) { return l.message != message; });
  return lines;
}

std::size_t LogCapture::Count(std::string_view line) const {
  auto lines = Entries();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.Text() == line; }));
}

std::size_t LogCapture::CountPrefix(std::string_view prefix) const {
  auto lines = Entries();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const Line& l) { return HasPrefix(l, prefix); }));
}

bool LogCapture::WaitFor(std::size_t count, const std::function<bool(const Line&)>& match,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(shared_->lines.begin(), shared_->lines.end(), match)) >= count;
  });
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return done(Texts(shared_->lines)); });
}

bool LogCapture::WaitForPrefix(std::string_view prefix, std::size_t n,
                               std::chrono::milliseconds timeout) const {
  return WaitFor(n, [&](const Line& l) { return HasPrefix(l, prefix); }, timeout);
}

}  // namespace testing_support
