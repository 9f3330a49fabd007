/*
 * Writes JSON pieces straight into a caller's string. AppendString copies well-formed UTF-8
 * unchanged and escapes the rest, while AppendFloat picks fixed or exponent form by magnitude.
 */
#include "kovobus/util/json_write.h"

#include <cmath>
#include <system_error>

#include "kovobus/util/text.h"
#include "kovobus/util/utf8.h"

namespace kovobus::json {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8SequenceLength(s.substr(i));
      // Each byte that starts no valid sequence becomes one U+FFFD, and scanning resumes at the
      // next byte.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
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
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

Result<void> AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return Failf("unsupported value: {}", FormatFloat(v));
  double a = std::fabs(v);
  // 0.5 stays 0.5, while 1e21 gives 1e+21 and 1e-7 gives 1e-07. With no precision given, to_chars
  // picks the shortest digits that read back.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed)
                 .ptr;
  out.append(buf, end);
  return {};
}

}  // namespace kovobus::json
