#include "kovobus/util/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "kovobus/util/log_format.h"
#include "kovobus/util/text.h"

namespace kovobus::log {

namespace internal {
std::atomic<int> level{static_cast<int>(Level::kInfo)};
}  // namespace internal

namespace {

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

class StderrWriter final : public Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

class RotatingFileWriter final : public Output {
 public:
  explicit RotatingFileWriter(std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink)
      : sink_(std::move(sink)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::local, std::string("\n")));
  }
  void Write(std::string_view line) override {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    try {
      spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{},
                                   spdlog::level::info,
                                   spdlog::string_view_t(line.data(), line.size()));
      sink_->log(msg);
      sink_->flush();
    } catch (const std::exception&) {
      // A full disk or a vanished directory must not take the process down;
      // the line is lost.
    }
  }

 private:
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink_;
};

struct Sinks {
  std::mutex mu;
  std::shared_ptr<const Formatter> formatter = std::make_shared<TextFormatter>();
  std::shared_ptr<Output> output = StderrOutput();
  const Clock* clock = nullptr;
};

Sinks& State() {
  static Sinks* sinks = new Sinks;  // never destroyed: threads may log during exit
  return *sinks;
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<std::size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "warn") return Level::kWarn;
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return Fail(Error("not a valid log level: " + Quote(text)));
}

std::string Value::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

std::shared_ptr<Output> StderrOutput() {
  static std::shared_ptr<Output> out = std::make_shared<StderrWriter>();
  return out;
}

Result<std::shared_ptr<Output>> NewRotatingFileOutput(const std::string& path,
                                                      std::size_t max_bytes,
                                                      std::size_t max_files) {
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, max_bytes, max_files);
    return std::shared_ptr<Output>(std::make_shared<RotatingFileWriter>(std::move(sink)));
  } catch (const std::exception& e) {
    return Failf("open log file={} err: {}", path, e.what());
  }
}

void SetLevel(Level level) {
  internal::level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() { return static_cast<Level>(internal::level.load(std::memory_order_relaxed)); }

void SetFormatter(std::shared_ptr<const Formatter> formatter) {
  Sinks& s = State();
  std::lock_guard lock(s.mu);
  s.formatter = std::move(formatter);
}

std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> output) {
  Sinks& s = State();
  std::lock_guard lock(s.mu);
  std::swap(s.output, output);
  return output;
}

void SetClock(const Clock* clock) {
  Sinks& s = State();
  std::lock_guard lock(s.mu);
  s.clock = clock;
}

const Fields& NoFields() {
  static const Fields none;
  return none;
}

void Write(Level level, std::string_view message, const Fields& fields) {
  std::shared_ptr<const Formatter> formatter;
  std::shared_ptr<Output> output;
  const Clock* clock;
  {
    Sinks& s = State();
    std::lock_guard lock(s.mu);
    formatter = s.formatter;
    output = s.output;
    clock = s.clock;
  }
  Entry entry{(clock ? *clock : SystemClock()).Now(), level, message, &fields};
  thread_local std::string line;
  line.clear();
  formatter->Format(entry, line);
  output->Write(line);
}

}  // namespace kovobus::log
