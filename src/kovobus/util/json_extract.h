// A JSON field extractor: reads single members of a JSON object and walks
// objects and arrays without building a tree.
//
//   auto doc = json::Object::Parse(bytes);        // checks the whole text once
//   Result<json::RawValue> v = doc->Get("val");
//   v->ForEachElement([](json::RawValue e) -> Result<void> {...});
//
// `Object::Parse` is the only place that reads untrusted text: it accepts one
// well-formed JSON object with UTF-8 strings and at most `kMaxDepth` levels of
// nesting, and it never recurses, so hostile input cannot exhaust the stack.
// Every `RawValue` it hands out is a view into that checked text: the text
// must outlive it. Nothing here allocates except the strings it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovobus/util/error.h"

namespace kovobus::json {

// Deeper documents are refused: the tree-building decoder and its consumers
// recurse once per level.
inline constexpr int kMaxDepth = 512;

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

namespace detail {
// End of the value starting at `pos` of checked text.
std::size_t SkipValue(std::string_view text, std::size_t pos);
// Position of the next non-blank byte at or after `pos`.
std::size_t SkipBlanks(std::string_view text, std::size_t pos);
Kind KindOf(char first);
// Unescapes the checked string literal `raw` (quotes included).
std::string Unescape(std::string_view raw);
}  // namespace detail

// One value of checked text: its kind and its exact bytes.
class RawValue {
 public:
  RawValue() = default;
  explicit RawValue(std::string_view text) : text_(text), kind_(detail::KindOf(text.front())) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Each conversion fails on a value of another kind ("value is not a
  // string: 12"); none converts between kinds.
  Result<std::string> String() const;
  // An integer literal (no fraction, no exponent) within the range of the type.
  Result<std::int64_t> Int64() const;
  Result<long> Long() const;
  // Any number within the range of a double.
  Result<double> Float() const;
  // Only the literals true and false.
  Result<bool> Bool() const;

  // Calls fn(RawValue) for each element in order; the first error fn gives
  // stops the walk and is returned. Fails when the value is not an array.
  template <typename Fn>
  Result<void> ForEachElement(Fn&& fn) const;

  // Calls fn(std::string key, RawValue) for each member in document order;
  // the first error fn gives stops the walk and is returned. Fails when the
  // value is not an object.
  template <typename Fn>
  Result<void> ForEachMember(Fn&& fn) const;

 private:
  Error NotA(std::string_view what) const;

  std::string_view text_ = "null";
  Kind kind_ = Kind::kNull;
};

// A checked JSON object with its top-level members indexed.
class Object {
 public:
  // Fails on anything but one well-formed JSON object (blanks around it are
  // allowed): truncated text, bytes after the object, invalid UTF-8 in a
  // string, control bytes in a string, nesting deeper than kMaxDepth.
  static Result<Object> Parse(std::string_view text);

  // The first member named `key` (compared after unescaping); "key not
  // found" when there is none.
  Result<RawValue> Get(std::string_view key) const;

  // Whether the member exists and is not null.
  bool HasValue(std::string_view key) const;

 private:
  struct Member {
    std::string_view raw_key;  // the literal with its quotes
    RawValue value;
  };
  std::vector<Member> members_;
};

// A short excerpt of a value for error texts.
std::string Excerpt(std::string_view text);

template <typename Fn>
Result<void> RawValue::ForEachElement(Fn&& fn) const {
  if (kind_ != Kind::kArray) return Fail(NotA("an array"));
  std::size_t pos = detail::SkipBlanks(text_, 1);
  while (text_[pos] != ']') {
    std::size_t end = detail::SkipValue(text_, pos);
    if (Result<void> r = fn(RawValue(text_.substr(pos, end - pos))); !r) return r;
    pos = detail::SkipBlanks(text_, end);
    if (text_[pos] == ',') pos = detail::SkipBlanks(text_, pos + 1);
  }
  return {};
}

template <typename Fn>
Result<void> RawValue::ForEachMember(Fn&& fn) const {
  if (kind_ != Kind::kObject) return Fail(NotA("an object"));
  std::size_t pos = detail::SkipBlanks(text_, 1);
  while (text_[pos] != '}') {
    std::size_t key_end = detail::SkipValue(text_, pos);
    std::string key = detail::Unescape(text_.substr(pos, key_end - pos));
    pos = detail::SkipBlanks(text_, detail::SkipBlanks(text_, key_end) + 1);  // past ':'
    std::size_t end = detail::SkipValue(text_, pos);
    if (Result<void> r = fn(std::move(key), RawValue(text_.substr(pos, end - pos))); !r) return r;
    pos = detail::SkipBlanks(text_, end);
    if (text_[pos] == ',') pos = detail::SkipBlanks(text_, pos + 1);
  }
  return {};
}

}  // namespace kovobus::json
