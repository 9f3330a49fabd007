#include "kovobus/util/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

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

// What closing a file writer found: the file's buffered lines could not be
// written out, or an earlier write had already failed.
struct CloseCheck {
  std::mutex mu;
  bool closing = false;  // rotations close files too; only the last close counts
  int err = 0;           // errno, or -1 for an error without one
};

class RotatingFileWriter final : public Output {
 public:
  using Sink = spdlog::sinks::rotating_file_sink_st;

  RotatingFileWriter(std::string path, std::unique_ptr<Sink> sink,
                     std::shared_ptr<CloseCheck> check)
      : path_(std::move(path)), sink_(std::move(sink)), check_(std::move(check)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::local, std::string("\n")));
  }

  void Write(std::string_view line) override {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(mu_);
    if (!sink_) return;  // closed
    try {
      spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{},
                                   spdlog::level::info,
                                   spdlog::string_view_t(line.data(), line.size()));
      sink_->log(msg);
      sink_->flush();
    } catch (const std::exception&) {
      // A full disk or a vanished directory must not take the process down;
      // the line is lost, and Close tells why.
      if (write_err_ == 0) write_err_ = errno;
    }
  }

  Result<> Close() override {
    std::lock_guard lock(mu_);
    if (!sink_) return {};
    {
      std::lock_guard check(check_->mu);
      check_->closing = true;
    }
    sink_.reset();  // closes the file, through the check below
    std::lock_guard check(check_->mu);
    if (check_->err == 0) return {};
    const int err = check_->err > 0 ? check_->err : write_err_;
    return Failf("close log file={} err: {}", path_, err > 0 ? std::strerror(err) : "write error");
  }

 private:
  const std::string path_;
  std::mutex mu_;  // one line at a time; guards sink_ and write_err_
  std::unique_ptr<Sink> sink_;
  int write_err_ = 0;  // errno of the first line that could not be written
  const std::shared_ptr<CloseCheck> check_;
};

// The current output and the number of entries still being written to it.
struct OutputSlot {
  explicit OutputSlot(std::shared_ptr<Output> o) : output(std::move(o)) {}
  const std::shared_ptr<Output> output;
  std::atomic<int> writers{0};  // raised only under Sinks::mu, while current
};

struct Sinks {
  std::mutex mu;
  std::shared_ptr<const Formatter> formatter = std::make_shared<TextFormatter>();
  std::shared_ptr<OutputSlot> slot = std::make_shared<OutputSlot>(StderrOutput());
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
  auto check = std::make_shared<CloseCheck>();
  spdlog::file_event_handlers events;
  // The writer flushes every line, so what is left to fail at the close is
  // a flush that failed before (a full disk) and fails again.
  events.before_close = [check](const spdlog::filename_t&, std::FILE* file) {
    std::lock_guard lock(check->mu);
    if (!check->closing) return;
    errno = 0;
    if (std::fflush(file) != 0 || std::ferror(file) != 0) check->err = errno != 0 ? errno : -1;
  };
  try {
    auto sink = std::make_unique<RotatingFileWriter::Sink>(path, max_bytes, max_files, false,
                                                           std::move(events));
    return std::shared_ptr<Output>(
        std::make_shared<RotatingFileWriter>(path, std::move(sink), std::move(check)));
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
  std::shared_ptr<OutputSlot> previous;
  {
    std::lock_guard lock(s.mu);
    previous = std::exchange(s.slot, std::make_shared<OutputSlot>(std::move(output)));
  }
  // No entry picks the previous output any more; wait for those that did.
  for (int n = previous->writers.load(); n != 0; n = previous->writers.load()) {
    previous->writers.wait(n);
  }
  return previous->output;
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
  std::shared_ptr<OutputSlot> slot;
  const Clock* clock;
  {
    Sinks& s = State();
    std::lock_guard lock(s.mu);
    formatter = s.formatter;
    slot = s.slot;
    slot->writers.fetch_add(1);
    clock = s.clock;
  }
  struct Done {
    OutputSlot& slot;
    ~Done() {
      if (slot.writers.fetch_sub(1) == 1) slot.writers.notify_all();
    }
  } done{*slot};
  Entry entry{(clock ? *clock : SystemClock()).Now(), level, message, &fields};
  thread_local std::string line;
  line.clear();
  formatter->Format(entry, line);
  slot->output->Write(line);
}

}  // namespace kovobus::log
