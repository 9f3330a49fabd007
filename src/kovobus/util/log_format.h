// The three line formats of the logger.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "kovobus/util/log.h"

namespace kovobus::log {

// The program's own compact format:
//   24 03-05 14:07:09 I Start manager address=12
// fields in ascending byte order of their names, each as name=value.
class OstrevFormatter final : public Formatter {
 public:
  // Layout of the entry's local time (see FormatLocalTime).
  std::string TimestampFormat = "%y %m-%d %H:%M:%S";
  // Letters by level number; the eighth entry is the spare "?".
  std::array<std::string_view, 8> LevelDesc = {"PANIC", "FATAL", "E", "W", "I", "D", "T", "?"};

  void Format(const Entry& entry, std::string& out) const override;
};

// One JSON object per line with the keys "level", "msg", "time" and the
// fields, sorted by name; time as 2024-03-05 14:07:09.25.
class JsonFormatter final : public Formatter {
 public:
  void Format(const Entry& entry, std::string& out) const override;
};

// Human-readable text with colours always on and full timestamps
// (2024-03-05T14:07:09.25).
class TextFormatter final : public Formatter {
 public:
  void Format(const Entry& entry, std::string& out) const override;
};

std::shared_ptr<const Formatter> NewOstrevFormatter();

// The formatter for a configured format name: "json", "ostrev", or the text
// form for any other value (exact comparison).
std::shared_ptr<const Formatter> FormatterFor(std::string_view format);

}  // namespace kovobus::log
