/*
 * Implements the text helpers declared in text.h: trimming of ASCII and Unicode white space,
 * double-quoting and control-byte escaping for log text, and the default float form. Quote and
 * EscapeControls share AppendControl, so a control byte reads the same in both.
 */
#include "kovobus/util/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace kovobus {
namespace {

// The Unicode white space characters above ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space character at the start (or end) of `s`; 0 when
// there is none.
std::size_t SpaceAt(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  // ASCII blanks are one byte; only when the edge byte is not one is the UTF-8 table tried, and
  // the first match gives that sequence's byte length.
  if (IsAsciiSpace(at_end ? s.back() : s.front())) return 1;
  auto matches = [&](std::string_view space) {
    return at_end ? s.ends_with(space) : s.starts_with(space);
  };
  for (auto space : kUnicodeSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = SpaceAt(s, true)) s.remove_suffix(n);
  return s;
}

namespace {

// Appends `c`, a control byte written as its escape.
void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // Other control bytes become two hex digits: 0x1b gives \x1b, and DEL gives \x7f.
      out += fmt::format("\\x{:02x}", c);
  }
}

// Bytes from 0x80 up do not count, so UTF-8 sequences pass through unchanged.
bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (IsControlByte(c)) {
      AppendControl(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  if (std::none_of(s.begin(), s.end(), [](unsigned char c) { return IsControlByte(c); })) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    if (IsControlByte(c)) {
      AppendControl(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  while (*p != 'e') ++p;
  bool negative = *++p == '-';
  int exp = 0;
  for (++p; p < sci; ++p) exp = exp * 10 + (*p - '0');
  if (negative) exp = -exp;
  // Example: 123456 gives 1.23456e+05, exponent 5, so fixed 123456 is written; 1e6 has exponent 6
  // and stays 1e+06.
  if (exp < -4 || exp >= 6) return std::string(buf, sci);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, fixed);
}

}  // namespace kovobus
