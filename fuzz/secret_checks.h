// Whether a text that goes into a log line or an error text gives a secret
// away.
#pragma once

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace fuzz {

// Whether `text` shows `secret` (ASCII, as tokens are), as it stands or read
// once as JSON string text: "\u0074ok" and "a\/b" are "tok" and "a/b" to
// anyone who reads them.
inline bool ShowsSecret(std::string_view text, std::string_view secret) {
  if (text.find(secret) != std::string_view::npos) return true;
  std::string read;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      read += text[i];
      continue;
    }
    const char e = text[++i];
    if (e == 'u') {
      const char* digits = text.data() + i + 1;
      const char* end = text.data() + std::min(i + 5, text.size());
      unsigned code = 0;
      const auto [stop, ec] = std::from_chars(digits, end, code, 16);
      if (ec == std::errc() && stop == digits + 4 && code < 0x80) {
        read += static_cast<char>(code);
        i += 4;
      } else {
        read += '\x01';  // nothing a token holds
      }
    } else {
      read += std::string_view("bfnrt").find(e) == std::string_view::npos ? e : '\x01';
    }
  }
  return read.find(secret) != std::string::npos;
}

}  // namespace fuzz
