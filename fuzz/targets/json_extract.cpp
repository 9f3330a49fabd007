// The JSON field extractor that reads every envelope, against a reference
// reader (nlohmann::json).
//
// Input: any text; as JSON it should be one object.
#include "kovobus/util/json_extract.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_target.h"
#include "kovobus/util/json_parse.h"

namespace {

using kovobus::Result;
using kovobus::json::Kind;
using kovobus::json::RawValue;
using Ref = nlohmann::ordered_json;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The four hex digits at `pos` as a number, or -1.
int Hex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    char c = s[i];
    int d = IsDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// End of the longest JSON number at `pos`, or `pos` when none starts there.
std::size_t NumberEnd(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  auto digit = [&](std::size_t k) { return k < s.size() && IsDigit(s[k]); };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return pos;
  }
  if (i < s.size() && s[i] == '.' && digit(i + 1)) {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (digit(k)) {
      while (digit(k)) ++k;
      i = k;
    }
  }
  return i;
}

// The text as the reference should read it, of the same length. Where the
// two readers legitimately differ, the text is changed to what ours means:
//  - ours reads a lone surrogate escape as U+FFFD, the reference refuses it;
//  - ours accepts any number and refuses one beyond a double only when it
//    is converted, the reference refuses the text: it reads such a number
//    as 0 here, and the conversions are checked on the text as it was;
//  - the reference ends the text at a NUL byte outside strings, and skips a
//    byte order mark at the start: both become a byte no reader accepts.
std::string ForReference(std::string_view text) {
  std::string out(text);
  if (out.starts_with("\xef\xbb\xbf")) out[0] = '\x01';
  bool in_string = false;
  std::size_t i = 0;
  while (i < out.size()) {
    char c = out[i];
    if (in_string) {
      if (c == '"') in_string = false;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= out.size() || out[i + 1] != 'u' || Hex4(out, i + 2) < 0) {
        i += 2;
        continue;
      }
      int cp = Hex4(out, i + 2);
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < out.size() && out[i + 6] == '\\' &&
          out[i + 7] == 'u') {
        int low = Hex4(out, i + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) out.replace(i, 6, "\\ufffd");
      i += 6;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '\0') {
      out[i++] = '\x01';
    } else if (std::size_t end = NumberEnd(out, i); end > i) {
      if (!std::isfinite(std::strtod(out.substr(i, end - i).c_str(), nullptr))) {
        // Blanks on both sides keep it from joining a neighbour ("2-1e999", "1e999.5").
        out.replace(i, end - i, " 0" + std::string(end - i - 2, ' '));
      }
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// The members of an object text in document order, duplicates included
// (the reference's own object keeps one of each key).
std::vector<std::pair<std::string, Ref>> Members(std::string_view object_text) {
  std::vector<std::pair<std::string, Ref>> out;
  Ref::parser_callback_t collect = [&](int depth, Ref::parse_event_t event, Ref& parsed) {
    if (depth != 1) return true;
    switch (event) {
      case Ref::parse_event_t::key:
        out.emplace_back(parsed.get<std::string>(), Ref());
        break;
      case Ref::parse_event_t::value:
      case Ref::parse_event_t::object_end:
      case Ref::parse_event_t::array_end:
        if (!out.empty()) out.back().second = parsed;
        break;
      default:
        break;
    }
    return true;
  };
  Ref whole = Ref::parse(object_text, collect, false);
  FUZZ_CHECK(!whole.is_discarded(), "the reference refuses {:?}", object_text);
  return out;
}

Kind KindOf(const Ref& v) {
  switch (v.type()) {
    case Ref::value_t::null:
      return Kind::kNull;
    case Ref::value_t::boolean:
      return Kind::kBool;
    case Ref::value_t::string:
      return Kind::kString;
    case Ref::value_t::array:
      return Kind::kArray;
    case Ref::value_t::object:
      return Kind::kObject;
    default:
      return Kind::kNumber;
  }
}

template <typename Int>
bool Fits(const Ref& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  }
  if (!v.is_number_integer()) return false;
  auto i = v.get<std::int64_t>();
  return i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max();
}

// An integer conversion succeeds only for an integer literal within the
// type's range, with the reference's value.
template <typename Int>
void CheckInt(const Result<Int>& got, const Ref& literal, std::string_view text) {
  bool fits = !literal.is_discarded() && Fits<Int>(literal);
  FUZZ_CHECK(got.has_value() == fits, "integer {:?}: {}", text,
             got ? "converted" : got.error().Text());
  if (got) FUZZ_CHECK(*got == literal.get<Int>(), "{:?} gave {}", text, *got);
}

void CheckConversions(const RawValue& v, const Ref& ref) {
  std::string_view text = v.text();
  Result<std::string> s = v.String();
  FUZZ_CHECK(s.has_value() == ref.is_string(), "String() of {:?}", text);
  if (s) FUZZ_CHECK(*s == ref.get<std::string>(), "{:?} gave {:?}", text, *s);
  Result<bool> b = v.Bool();
  FUZZ_CHECK(b.has_value() == ref.is_boolean(), "Bool() of {:?}", text);
  if (b) FUZZ_CHECK(*b == ref.get<bool>(), "{:?} gave {}", text, *b);

  Result<std::int64_t> i = v.Int64();
  Result<long> l = v.Long();
  Result<double> f = v.Float();
  if (v.kind() != Kind::kNumber) {
    FUZZ_CHECK(!i && !l && !f, "number conversion of {:?}", text);
    return;
  }
  // The literal itself: the reference refuses one beyond a double.
  Ref literal = Ref::parse(text, nullptr, false);
  CheckInt(i, literal, text);
  CheckInt(l, literal, text);
  if (literal.is_discarded()) {
    FUZZ_CHECK(!f, "{:?} gave {}", text, *f);
    return;
  }
  double want = literal.get<double>();
  if (!f) {
    // A literal too small for a double is out of range for ours, 0 for the reference.
    FUZZ_CHECK(want == 0 && f.error().Text().starts_with("value out of range"), "{:?}: {}", text,
               f.error().Text());
    return;
  }
  FUZZ_CHECK(*f == want, "{:?} gave {}, the reference {}", text, *f, want);
  if (literal.is_number_float()) {
    FUZZ_CHECK(std::bit_cast<std::uint64_t>(*f) == std::bit_cast<std::uint64_t>(want),
               "{:?} gave {}, the reference {}", text, *f, want);
  }
}

// Checks one value and, while the budget of bytes lasts, everything in it.
void CheckValue(const RawValue& v, const Ref& ref, long& budget) {
  std::string_view text = v.text();
  FUZZ_CHECK(v.kind() == KindOf(ref), "kind of {:?} for {}", text, ref.dump());
  Ref again = Ref::parse(ForReference(text), nullptr, false);
  FUZZ_CHECK(!again.is_discarded() && again == ref, "{:?} is not {}", text, ref.dump());
  CheckConversions(v, ref);

  std::vector<RawValue> elements;
  Result<void> walked = v.ForEachElement([&](RawValue e) -> Result<void> {
    elements.push_back(e);
    return {};
  });
  FUZZ_CHECK(walked.has_value() == ref.is_array(), "ForEachElement of {:?}", text);
  std::vector<std::pair<std::string, RawValue>> members;
  walked = v.ForEachMember([&](std::string key, RawValue m) -> Result<void> {
    members.emplace_back(std::move(key), m);
    return {};
  });
  FUZZ_CHECK(walked.has_value() == ref.is_object(), "ForEachMember of {:?}", text);

  budget -= static_cast<long>(text.size());
  if (budget < 0) return;
  if (ref.is_array()) {
    FUZZ_CHECK(elements.size() == ref.size(), "{:?}: {} elements", text, elements.size());
    for (std::size_t k = 0; k < elements.size(); ++k) CheckValue(elements[k], ref[k], budget);
  }
  if (ref.is_object()) {
    auto want = Members(ForReference(text));
    FUZZ_CHECK(members.size() == want.size(), "{:?}: {} members", text, members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      FUZZ_CHECK(members[k].first == want[k].first, "{:?}: member {} is {:?}, not {:?}", text, k,
                 members[k].first, want[k].first);
      CheckValue(members[k].second, want[k].second, budget);
    }
  }
  // The first error of the callback ends a walk and is given back.
  std::size_t count = std::max(elements.size(), members.size());
  if (count == 0) return;
  std::size_t stop = count / 2, calls = 0;
  auto stopping = [&]() -> Result<void> {
    if (calls++ == stop) return kovobus::Fail(kovobus::Error("stop"));
    return {};
  };
  walked = ref.is_array() ? v.ForEachElement([&](RawValue) { return stopping(); })
                          : v.ForEachMember([&](std::string, RawValue) { return stopping(); });
  FUZZ_CHECK(!walked && walked.error().Text() == "stop" && calls == stop + 1,
             "{:?}: {} calls to stop at {}", text, calls, stop);
}

}  // namespace

FUZZ_TARGET(json_extract) {
  std::string_view text = fuzz::AsText(data, size);
  Result<kovobus::json::Object> doc = kovobus::json::Object::Parse(text);

  // Accepted exactly when the reference accepts one object, no deeper than
  // the limit.
  std::string for_ref = ForReference(text);
  std::size_t start = text.find_first_not_of(" \t\n\r");
  bool object = start != std::string_view::npos && text[start] == '{';
  bool want = object && kovobus::json::NestingWithinBound(text) && Ref::accept(for_ref);
  FUZZ_CHECK(doc.has_value() == want, "{:?}: {}", text,
             doc ? "accepted, the reference refuses" : doc.error().Text());
  if (!doc) {
    FUZZ_CHECK(doc.error().Text().starts_with("invalid JSON: "), "{:?}", doc.error().Text());
    return 0;
  }

  // Each key gives its first member.
  auto members = Members(for_ref);
  for (const auto& [key, value] : members) {
    const Ref* first = nullptr;
    for (const auto& [k, v] : members) {
      if (k == key) {
        first = &v;
        break;
      }
    }
    Result<RawValue> got = doc->Get(key);
    FUZZ_CHECK(got.has_value(), "{:?}: no member {:?}", text, key);
    Ref again = Ref::parse(ForReference(got->text()), nullptr, false);
    FUZZ_CHECK(!again.is_discarded() && again == *first, "{:?}: member {:?} is {:?}, not {}", text,
               key, got->text(), first->dump());
    FUZZ_CHECK(doc->HasValue(key) == !first->is_null(), "{:?}: HasValue({:?})", text, key);
  }
  // No key read from JSON is ill-formed UTF-8.
  FUZZ_CHECK(!doc->Get("\xff"), "{:?}", text);

  // The whole object, walked member by member and value by value.
  std::size_t end = text.find_last_not_of(" \t\n\r");
  RawValue whole(text.substr(start, end + 1 - start));
  long budget = 1 << 20;
  CheckValue(whole, Ref::parse(for_ref), budget);
  return 0;
}
