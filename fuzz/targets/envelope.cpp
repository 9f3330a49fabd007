// Bus envelopes as any client of the hub's broker may publish them.
//
// Input: the payload of one message.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "fuzz_target.h"
#include "kovobus/message.h"
#include "kovobus/util/json_extract.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"

namespace {

using kovobus::KovoMessage;
using kovobus::Result;
using kovobus::Value;

// The log lines of the current input, to see what they show of a credential.
class LogLines : public kovobus::log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

LogLines& Logs() {
  static const std::shared_ptr<LogLines> lines = [] {
    auto l = std::make_shared<LogLines>();
    kovobus::log::SetOutput(l);
    kovobus::log::SetLevel(kovobus::log::Level::kTrace);
    return l;
  }();
  return *lines;
}

// The writer gives the shortest text that reads back as the same double, and
// the reader keeps the sign of zero: doubles must come back bit for bit.
bool SameDouble(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool SameValue(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, double>) {
          return SameDouble(x, y);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return std::ranges::equal(x, y, SameDouble);
        } else if constexpr (std::is_same_v<T, kovobus::FloatMap>) {
          return std::ranges::equal(x, y, [](const auto& p, const auto& q) {
            return p.first == q.first && SameDouble(p.second, q.second);
          });
        } else {
          return x == y;
        }
      },
      a);
}

bool SameStorage(const std::optional<kovobus::Storage>& a,
                 const std::optional<kovobus::Storage>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Strategy == b->Strategy && a->SubValue == b->SubValue);
}

// The first field in which two envelopes differ, or "" when none does.
std::string_view FirstDifference(const KovoMessage& a, const KovoMessage& b) {
  if (a.Interface != b.Interface) return "type";
  if (a.Service != b.Service) return "serv";
  if (a.ValueType != b.ValueType) return "val_t";
  if (!SameValue(a.Value, b.Value)) return "val";
  if (a.ValueObj != b.ValueObj) return "val (object)";
  if (a.Tags != b.Tags) return "tags";
  if (a.Properties != b.Properties) return "props";
  if (!SameStorage(a.Storage, b.Storage)) return "storage";
  if (a.Version != b.Version) return "ver";
  if (a.CorrelationID != b.CorrelationID) return "corid";
  if (a.ResponseToTopic != b.ResponseToTopic) return "resp_to";
  if (a.Source != b.Source) return "src";
  if (a.CreationTime != b.CreationTime) return "ctime";
  if (a.UID != b.UID) return "uid";
  if (a.Topic != b.Topic) return "topic";
  return "";
}

// A getter succeeds exactly when the value holds its type, and gives that value.
template <typename T>
void CheckGetter(const Result<T>& got, const Value& value, std::string_view name) {
  const T* held = std::get_if<T>(&value);
  FUZZ_CHECK(got.has_value() == (held != nullptr), "{} getter on {} (variant index {})", name,
             kovobus::ValueText(value), value.index());
  if (got) {
    FUZZ_CHECK(*got == *held, "{} getter on {}", name, kovobus::ValueText(value));
  } else {
    FUZZ_CHECK(got.error().Text().starts_with("invalid value="), "{} getter: {}", name,
               got.error().Text());
  }
}

void CheckGetters(const KovoMessage& m) {
  (void)kovobus::ValueText(m.Value);
  CheckGetter(m.GetStringValue(), m.Value, "string");
  CheckGetter(m.GetBoolValue(), m.Value, "bool");
  CheckGetter(m.GetStrArrayValue(), m.Value, "str_array");
  CheckGetter(m.GetStrMapValue(), m.Value, "str_map");

  // Only an object message keeps its raw value, and then it has no other.
  const bool object = m.ValueType == kovobus::vtype::kObject;
  FUZZ_CHECK(object != m.ValueObj.empty(), "val_t {:?} raw object {:?}", m.ValueType, m.ValueObj);
  FUZZ_CHECK(!object || std::holds_alternative<std::monostate>(m.Value), "object with a value {}",
             kovobus::ValueText(m.Value));
  nlohmann::json decoded;
  Result<void> any = m.GetObjectValue(decoded);
  FUZZ_CHECK(any || !any.error().Text().empty(), "");
  if (any) FUZZ_CHECK(object, "decoded {:?} of val_t {:?}", m.ValueObj, m.ValueType);
  // Conversions to other types fail as errors, not exceptions.
  std::map<std::string, int> ints;
  (void)m.GetObjectValue(ints);
  std::vector<std::string> strings;
  (void)m.GetObjectValue(strings);
}

// The value of a credential message is never shown in an error or a log
// line about it. The seeds mark such values with a word to look for.
void CheckHidden(std::string_view input, std::string_view error, const std::string& logs) {
  constexpr std::string_view kMark = "SECRET";
  auto doc = kovobus::json::Object::Parse(input);
  if (!doc) return;
  auto type = doc->Get("type");
  auto val = doc->Get("val");
  if (!type || !val) return;
  Result<std::string> name = type->String();
  if (!name || !kovobus::IsRedactedMessageType(*name)) return;
  if (val->text().find(kMark) == std::string_view::npos) return;
  if (error.starts_with("val=")) {
    FUZZ_CHECK(error.find(kMark) == std::string_view::npos, "{:?} error {:?}", input, error);
  }
  std::string_view rest = logs;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.find(" val err: ") == std::string_view::npos &&
        line.find(" VType") == std::string_view::npos) {
      continue;
    }
    FUZZ_CHECK(line.find(kMark) == std::string_view::npos, "{:?} logged {:?}", input, line);
  }
}

}  // namespace

FUZZ_TARGET(envelope) {
  std::string_view input = fuzz::AsText(data, size);
  LogLines& logs = Logs();
  logs.Take();
  Result<kovobus::KovoMessagePtr> parsed = kovobus::NewMessageFromBytes(input);
  std::string lines = logs.Take();
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Text().empty(), "for {:?}", input);
    CheckHidden(input, parsed.error().Text(), lines);
    return 0;
  }
  CheckHidden(input, "", lines);
  const KovoMessage& first = **parsed;
  CheckGetters(first);

  // What was read is written, reads back as the same envelope and is
  // written as the same text again.
  Result<std::string> text = first.SerializeToJson();
  FUZZ_CHECK(text.has_value(), "{:?}: {}", input, text.error());
  // The raw object is written back as it came: the reference reader refuses
  // lone surrogate escapes and numbers beyond a double, which ours keeps.
  if (first.ValueObj.empty() || nlohmann::json::accept(first.ValueObj)) {
    FUZZ_CHECK(nlohmann::json::accept(*text), "{:?} -> {:?}", input, *text);
  }
  Result<kovobus::KovoMessagePtr> again = kovobus::NewMessageFromBytes(*text);
  logs.Take();
  FUZZ_CHECK(again.has_value(), "{:?} -> {:?}: {}", input, *text, again.error());
  const KovoMessage& second = **again;
  std::string_view diff = FirstDifference(first, second);
  FUZZ_CHECK(diff.empty(), "{} differs: {:?} -> {:?}", diff, input, *text);
  CheckGetters(second);
  Result<std::string> text2 = second.SerializeToJson();
  FUZZ_CHECK(text2.has_value(), "{:?} -> {:?}: {}", input, *text, text2.error());
  FUZZ_CHECK(*text2 == *text, "{:?} -> {:?} -> {:?}", input, *text, *text2);
  return 0;
}
