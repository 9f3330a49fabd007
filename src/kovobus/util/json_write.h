// Pieces of JSON text for writers that build their output by hand (the
// envelope, whose key order and omission rules are fixed).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include "kovobus/util/error.h"

namespace kovobus::json {

// Appends `s` as a JSON string literal. Quotes, backslashes and control bytes
// are escaped; a byte that is not part of well-formed UTF-8 is written as
// U+FFFD, so the output is always valid JSON.
void AppendString(std::string& out, std::string_view s);

// Appends the shortest text that reads back as the same double: plain
// decimals for magnitudes from 1e-6 up to 1e21, exponent form otherwise.
// NaN and the infinities have no JSON form and give an error.
Result<void> AppendFloat(std::string& out, double v);

template <std::integral I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

inline void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace kovobus::json
