/*
 * Three formatters each turn an Entry into one newline-terminated line, appended to the caller's
 * buffer. The compact and text forms print the message and then the fields in key order, taken
 * from SortedFields. The JSON form merges the fields with level, msg and time into one object
 * sorted by key. FormatterFor chooses the formatter from a configured name.
 */
#include "kovobus/util/log_format.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "kovobus/util/text.h"
#include "kovobus/util/time_format.h"

namespace kovobus::log {
namespace {

// Pointers avoid copying the fields, and the stable sort keeps fields with the same key in the
// order they were added.
std::vector<const Field*> SortedFields(const Fields& fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

void AppendJsonString(std::string& out, std::string_view s) {
  // With the replace handler, invalid UTF-8 in a message or field becomes a replacement character
  // instead of raising an exception.
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendJsonValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, std::string>) {
          AppendJsonString(out, x);
        } else {
          out += nlohmann::json(x).dump();
        }
      },
      v.Get());
}

// Values with blanks, quotes or other punctuation are quoted in the text form.
bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted, so that "key=" is never followed by nothing.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// These are ANSI foreground codes: white for debug and trace, yellow for warnings, red for errors
// and worse, and cyan for info.
int LevelColour(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kWarn:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    default:
      return 36;
  }
}

}  // namespace

void OstrevFormatter::Format(const Entry& entry, std::string& out) const {
  out += FormatLocalTime(entry.time, TimestampFormat);
  out += ' ';
  auto i = static_cast<std::size_t>(entry.level);
  // Every defined level, from 0 to 6, fits the table; for example kInfo (4) prints "I".
  out += i < LevelDesc.size() ? LevelDesc[i] : std::string_view("D");
  out += ' ';
  out += entry.message;
  for (const Field* f : SortedFields(*entry.fields)) {
    out += ' ';
    out += f->key;
    out += '=';
    out += f->value.Text();
  }
  out += '\n';
}

void JsonFormatter::Format(const Entry& entry, std::string& out) const {
  struct Item {
    std::string_view key;
    const Value* value;   // a field, or
    std::string builtin;  // the text of level, msg or time
  };
  std::vector<Item> items;
  items.reserve(entry.fields->size() + 3);
  for (const Field& f : *entry.fields) {
    // Fields that reuse a built-in key are dropped, so the object never holds a duplicate key.
    if (f.key == "level" || f.key == "msg" || f.key == "time") continue;
    items.push_back({f.key, &f.value, {}});
  }
  items.push_back({"level", nullptr, std::string(LevelName(entry.level))});
  items.push_back({"msg", nullptr, std::string(entry.message)});
  items.push_back({"time", nullptr, FormatLogTime(entry.time, ' ')});
  // The built-in keys sort together with the fields; for example, the fields "error" and "id" give
  // the order error, id, level, msg, time.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });
  out += '{';
  bool first = true;
  for (const Item& item : items) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, item.key);
    out += ':';
    if (item.value) {
      AppendJsonValue(out, *item.value);
    } else {
      AppendJsonString(out, item.builtin);
    }
  }
  out += "}\n";
}

void TextFormatter::Format(const Entry& entry, std::string& out) const {
  std::string level(LevelName(entry.level));
  // Level names are all lowercase letters, so this shift uppercases them; the resize then turns
  // "warning" into "WARN", while "info" stays "INFO".
  for (char& c : level) c = static_cast<char>(c - 'a' + 'A');
  level.resize(std::min<std::size_t>(level.size(), 4));
  const int colour = LevelColour(entry.level);
  std::string_view message = entry.message;
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44} ", colour, level, FormatLogTime(entry.time, 'T'),
                     message);
  for (const Field* f : SortedFields(*entry.fields)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, f->key);
    std::string text = f->value.Text();
    // Only string values can be quoted; numbers and booleans always print bare.
    out += std::holds_alternative<std::string>(f->value.Get()) && NeedsQuoting(text) ? Quote(text)
                                                                                     : text;
  }
  out += '\n';
}

std::shared_ptr<const Formatter> NewOstrevFormatter() {
  return std::make_shared<OstrevFormatter>();
}

std::shared_ptr<const Formatter> FormatterFor(std::string_view format) {
  if (format == "json") return std::make_shared<JsonFormatter>();
  if (format == "ostrev") return NewOstrevFormatter();
  // Any other name, including an empty one, falls back to the text format.
  return std::make_shared<TextFormatter>();
}

}  // namespace kovobus::log
