// The process-wide levelled logger with structured fields.
//
// Every thread may log at any time. The level is an atomic and is checked
// before any formatting, so a disabled line costs one load. The line format
// (`Formatter`) and the destination (`Output`) can be swapped at run time:
// each entry goes, whole, to the output that is current when it is written.
//
//   log::Infof("[kovobus] '{}' connected to the broker", id);
//   log::With({{"error", err}}).Warnf("[plinth] failed to clear log revert state");
//
// Fatal and panic lines are only written; ending the process is the caller's
// decision.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kovobus/util/clock.h"
#include "kovobus/util/error.h"

namespace kovobus::log {

enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Reads a level name, letter case ignored; "warn" and "warning" are one level.
Result<Level> ParseLevel(std::string_view text);

// A structured field value: text, integer, float or boolean. Errors are kept
// as their text.
class Value {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(const Error& e) : v_(e.Text()) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }

  const Storage& Get() const { return v_; }
  // The default text form: a string unchanged, a number in its shortest form.
  std::string Text() const;

 private:
  Storage v_;
};

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

struct Entry {
  TimePoint time;
  Level level;
  std::string_view message;
  const Fields* fields;  // never null
};

// Turns an entry into one line ending in '\n'. Must be thread-safe.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(const Entry& entry, std::string& out) const = 0;
};

// Receives whole lines. Must be thread-safe; a line is written at once.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
  // Releases what the output holds (a file); later lines are dropped. Gives
  // what went wrong on the way, such as lines that could not be written out.
  // Standard error is never closed.
  virtual Result<> Close() { return {}; }
};

// Standard error, the output before anything else is set.
std::shared_ptr<Output> StderrOutput();

// A size-rotating file: a new file when the current one would pass
// `max_bytes`, at most `max_files` rotated copies kept.
Result<std::shared_ptr<Output>> NewRotatingFileOutput(const std::string& path,
                                                      std::size_t max_bytes, std::size_t max_files);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level);

void SetFormatter(std::shared_ptr<const Formatter> formatter);
// Makes `output` current and gives back the previous one once the entries
// already being written to it have finished there, so that it can be closed
// without losing a line. Must not be called from a Formatter or an Output.
std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> output);

// The clock that stamps entries (tests may set their own; null restores the
// system clock). Must outlive its use.
void SetClock(const Clock* clock);

// Writes one entry; the level is not checked here.
void Write(Level level, std::string_view message, const Fields& fields);

namespace internal {
extern std::atomic<int> level;
}  // namespace internal

inline bool Enabled(Level level) {
  return static_cast<int>(level) <= internal::level.load(std::memory_order_relaxed);
}

// A set of fields to attach to the next line.
class With {
 public:
  With(Fields fields) : fields_(std::move(fields)) {}
  With(std::initializer_list<Field> fields) : fields_(fields) {}

  template <typename... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(level)) Write(level, fmt::format(f, std::forward<A>(a)...), fields_);
  }
  template <typename... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kPanic, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kFatal, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kWarn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kDebug, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kTrace, f, std::forward<A>(a)...);
  }

 private:
  Fields fields_;
};

const Fields& NoFields();

template <typename... A>
void Logf(Level level, fmt::format_string<A...> f, A&&... a) {
  if (Enabled(level)) Write(level, fmt::format(f, std::forward<A>(a)...), NoFields());
}
template <typename... A>
void Panicf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kPanic, f, std::forward<A>(a)...);
}
template <typename... A>
void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kFatal, f, std::forward<A>(a)...);
}
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kError, f, std::forward<A>(a)...);
}
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kWarn, f, std::forward<A>(a)...);
}
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kInfo, f, std::forward<A>(a)...);
}
template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kDebug, f, std::forward<A>(a)...);
}
template <typename... A>
void Tracef(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::kTrace, f, std::forward<A>(a)...);
}

}  // namespace kovobus::log
