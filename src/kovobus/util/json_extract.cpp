/*
 * Checks one JSON object in a single pass and keeps views of its top-level members, then reads
 * values lazily from that checked text. Checker::Run walks the text with a bitset stack of open
 * containers and hands each outermost member's raw key and value to Object::Parse, which stores
 * them. Get then finds a member by key, and RawValue's conversions turn its bytes into strings and
 * numbers. The detail helpers skip and unescape without checks of their own, so they need text
 * that has passed the Checker.
 */
#include "kovobus/util/json_extract.h"

#include <bitset>
#include <charconv>
#include <cstring>
#include <system_error>

#include "kovobus/util/utf8.h"

namespace kovobus::json {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint32_t ReadHex4(std::string_view s, std::size_t pos) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(HexDigit(s[pos + i]));
  return v;
}

// The checker: one pass over the text with an explicit stack of open
// containers instead of recursion.
class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  // Checks the text and calls on_member(raw_key, raw_value) for each member of
  // the outermost object.
  template <typename OnMember>
  Result<void> Run(OnMember&& on_member);

 private:
  Error Bad(std::string_view what) const {
    if (pos_ >= s_.size()) return Errorf("invalid JSON: unexpected end of input");
    return Errorf("invalid JSON: {} at offset {}", what, pos_);
  }
  // Control bytes, DEL and non-ASCII bytes are shown in hex, so the error text holds only
  // printable ASCII from the input.
  Error Unexpected() const {
    if (pos_ >= s_.size()) return Bad("");
    char c = s_[pos_];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return Bad(fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(c)));
    }
    return Bad(fmt::format("unexpected character '{}'", c));
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  void Blanks() {
    while (!AtEnd() && IsBlank(s_[pos_])) ++pos_;
  }
  Result<void> Expect(char c) {
    if (Peek() != c) return Fail(Unexpected());
    ++pos_;
    return {};
  }
  Result<void> String();
  Result<void> Number();
  Result<void> Literal(std::string_view word);
  Result<void> Scalar();

  std::string_view s_;
  std::size_t pos_ = 0;
};

Result<void> Checker::String() {
  ++pos_;  // opening quote
  while (true) {
    if (AtEnd()) return Fail(Bad(""));
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return Fail(Bad("control byte in string"));
    if (c == '\\') {
      ++pos_;
      switch (Peek()) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u':
          ++pos_;
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (AtEnd() || HexDigit(s_[pos_]) < 0) return Fail(Bad("invalid \\u escape"));
          }
          break;
        default:
          return Fail(Bad("invalid escape"));
      }
    } else if (c >= 0x80) {
      // A multi-byte character is taken whole; a length of 0 marks bytes that do not form a UTF-8
      // sequence.
      std::size_t n = Utf8SequenceLength(s_.substr(pos_));
      if (n == 0) return Fail(Bad("invalid UTF-8"));
      pos_ += n;
    } else {
      ++pos_;
    }
  }
}

// Follows the JSON number grammar: optional minus, a lone 0 or a run of digits, an optional
// fraction with at least one digit, and an optional exponent. In "01" the number ends after the 0,
// and Run then fails on the 1.
Result<void> Checker::Number() {
  if (Peek() == '-') ++pos_;
  if (Peek() == '0') {
    ++pos_;
  } else if (IsDigit(Peek())) {
    while (IsDigit(Peek())) ++pos_;
  } else {
    return Fail(Unexpected());
  }
  if (Peek() == '.') {
    ++pos_;
    if (!IsDigit(Peek())) return Fail(Unexpected());
    while (IsDigit(Peek())) ++pos_;
  }
  if (Peek() == 'e' || Peek() == 'E') {
    ++pos_;
    if (Peek() == '+' || Peek() == '-') ++pos_;
    if (!IsDigit(Peek())) return Fail(Unexpected());
    while (IsDigit(Peek())) ++pos_;
  }
  return {};
}

Result<void> Checker::Literal(std::string_view word) {
  for (char c : word) {
    if (Peek() != c) return Fail(Unexpected());
    ++pos_;
  }
  return {};
}

// Any first byte other than a quote, t, f or n goes to Number, which reports it as unexpected, as
// with a ']' after a trailing comma.
Result<void> Checker::Scalar() {
  switch (Peek()) {
    case '"':
      return String();
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default:
      return Number();
  }
}

// Each pass of the outer loop starts at a value. An opening bracket is pushed, and for an object
// the first key and colon are read as well; a scalar or an empty container is read whole. The
// inner loop then handles what follows a value: it reports an outermost member, takes a comma, or
// pops containers. For {"a":[1,{}]} depth runs 1, 2, 3, 2, 1, and on_member receives "a" with its
// quotes and [1,{}] once the ] returns depth to 1.
template <typename OnMember>
Result<void> Checker::Run(OnMember&& on_member) {
  // The open containers, innermost last: true for an object.
  std::bitset<kMaxDepth> is_object;
  std::size_t depth = 0;
  std::string_view key;
  std::size_t value_start = 0;

  Blanks();
  if (Peek() != '{') {
    if (AtEnd()) return Fail(Bad(""));
    return Fail(Errorf("invalid JSON: not an object"));
  }
  while (true) {
    // At the start of a value.
    if (depth == 1) value_start = pos_;
    char c = Peek();
    bool closed_at_once = false;
    if (c == '{' || c == '[') {
      // The outermost object takes slot 0, so at most kMaxDepth containers can be open, and the
      // next opening bracket fails.
      if (depth == is_object.size()) {
        return Fail(Bad(fmt::format("nesting deeper than {} levels", kMaxDepth)));
      }
      is_object[depth++] = c == '{';
      ++pos_;
      Blanks();
      if (Peek() == (c == '{' ? '}' : ']')) {
        ++pos_;
        --depth;
        closed_at_once = true;
      } else if (c == '{') {
        if (Peek() != '"') return Fail(Unexpected());
        std::size_t k = pos_;
        if (auto r = String(); !r) return r;
        if (depth == 1) key = s_.substr(k, pos_ - k);
        Blanks();
        if (auto r = Expect(':'); !r) return r;
        Blanks();
        continue;
      } else {
        continue;
      }
    }
    if (!closed_at_once) {
      if (auto r = Scalar(); !r) return r;
    }
    // A value has ended; close containers until one needs another element.
    while (true) {
      if (depth == 0) {
        Blanks();
        if (!AtEnd()) return Fail(Bad("unexpected data after the object"));
        return {};
      }
      // The member is reported as soon as its value ends, before the following comma or brace is
      // checked, so on_member may run for text that Run then rejects.
      if (depth == 1) on_member(key, s_.substr(value_start, pos_ - value_start));
      Blanks();
      if (Peek() == ',') {
        ++pos_;
        Blanks();
        // Inside an object the next key and colon are read here, so that the next outer pass
        // starts at a value.
        if (is_object[depth - 1]) {
          if (Peek() != '"') return Fail(Unexpected());
          std::size_t k = pos_;
          if (auto r = String(); !r) return r;
          if (depth == 1) key = s_.substr(k, pos_ - k);
          Blanks();
          if (auto r = Expect(':'); !r) return r;
          Blanks();
        }
        break;
      }
      if (Peek() != (is_object[depth - 1] ? '}' : ']')) return Fail(Unexpected());
      ++pos_;
      --depth;
    }
  }
}

// from_chars stops at a '.' or 'e', so "1.5" and "1e3" leave end short of the text and count as
// not an integer; "9223372036854775808" read as int64 is out of range.
Result<void> CheckRange(std::errc ec, const char* end, std::string_view text) {
  if (ec == std::errc::result_out_of_range) {
    return Failf("value out of range: {}", Excerpt(text));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Failf("value is not an integer: {}", Excerpt(text));
  }
  return {};
}

template <typename Int>
Result<Int> ReadInt(const RawValue& v, auto not_a) {
  if (v.kind() != Kind::kNumber) return Fail(not_a());
  std::string_view t = v.text();
  Int out{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (auto r = CheckRange(ec, end, t); !r) return Fail(r.error());
  return out;
}

}  // namespace

namespace detail {

std::size_t SkipBlanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

Kind KindOf(char first) {
  switch (first) {
    case '"':
      return Kind::kString;
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

// Bounds are tested only for scalars, because checked text is known to hold the closing quote or
// bracket. Nested strings are skipped by recursion so that brackets inside them are not counted,
// and the -1 offsets the loop's ++pos. A scalar ends at a comma, a closer, a blank or the end of
// the text.
std::size_t SkipValue(std::string_view text, std::size_t pos) {
  char c = text[pos];
  if (c == '"') {
    for (++pos; text[pos] != '"'; ++pos) {
      if (text[pos] == '\\') ++pos;
    }
    return pos + 1;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (;; ++pos) {
      char d = text[pos];
      if (d == '"') {
        pos = SkipValue(text, pos) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return pos + 1;
      }
    }
  }
  while (pos < text.size()) {
    c = text[pos];
    if (c == ',' || c == ']' || c == '}' || IsBlank(c)) break;
    ++pos;
  }
  return pos;
}

// Without a backslash the body is returned as is; otherwise it is copied up to the first
// backslash, and each escape after that is decoded. Raw UTF-8 bytes pass through unchanged.
std::string Unescape(std::string_view raw) {
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::size_t bs = body.find('\\');
  if (bs == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  out.append(body.substr(0, bs));
  for (std::size_t i = bs; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    c = body[++i];
    switch (c) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = ReadHex4(body, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < body.size() && body[i + 1] == '\\' &&
            body[i + 2] == 'u') {
          std::uint32_t low = ReadHex4(body, i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        // A surrogate without its partner cannot be written as UTF-8.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      default:
        out.push_back(c);
        break;  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace detail

// A text of up to 40 bytes is kept whole. A longer one is cut at byte 40, moved back to the start
// of any UTF-8 sequence that byte continues, and then marked with "...".
std::string Excerpt(std::string_view text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  std::size_t cut = kMax;
  // Never split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

Error RawValue::NotA(std::string_view what) const {
  return Errorf("value is not {}: {}", what, Excerpt(text_));
}

Result<std::string> RawValue::String() const {
  if (kind_ != Kind::kString) return Fail(NotA("a string"));
  return detail::Unescape(text_);
}

Result<std::int64_t> RawValue::Int64() const {
  return ReadInt<std::int64_t>(*this, [this] { return NotA("a number"); });
}

Result<long> RawValue::Long() const {
  return ReadInt<long>(*this, [this] { return NotA("a number"); });
}

Result<double> RawValue::Float() const {
  if (kind_ != Kind::kNumber) return Fail(NotA("a number"));
  double out = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  if (ec == std::errc::result_out_of_range) return Failf("value out of range: {}", Excerpt(text_));
  if (ec != std::errc() || end != text_.data() + text_.size()) return Fail(NotA("a number"));
  return out;
}

Result<bool> RawValue::Bool() const {
  if (text_ == "true") return true;
  if (text_ == "false") return false;
  return Fail(NotA("a boolean"));
}

// Members are appended in document order, duplicates included; on a failure the partly filled
// object is dropped.
Result<Object> Object::Parse(std::string_view text) {
  Object obj;
  obj.members_.reserve(16);
  Checker checker(text);
  auto r = checker.Run([&](std::string_view key, std::string_view value) {
    obj.members_.push_back(Member{key, RawValue(value)});
  });
  if (!r) return Fail(r.error());
  return obj;
}

Result<RawValue> Object::Get(std::string_view key) const {
  for (const Member& m : members_) {
    std::string_view body = m.raw_key.substr(1, m.raw_key.size() - 2);
    if (body.find('\\') == std::string_view::npos ? body == key
                                                  : detail::Unescape(m.raw_key) == key) {
      return m.value;
    }
  }
  return Failf("key not found");
}

bool Object::HasValue(std::string_view key) const {
  Result<RawValue> v = Get(key);
  return v && !v->IsNull();
}

}  // namespace kovobus::json
