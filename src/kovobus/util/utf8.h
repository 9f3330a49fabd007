// UTF-8 byte sequences, for the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovobus {

// Length of the well-formed UTF-8 sequence at the start of `s`, whose first
// byte is 0x80 or above, or 0 when there is none there: overlong forms,
// surrogates and code points above U+10FFFF are not well-formed.
std::size_t Utf8SequenceLength(std::string_view s);

// Appends the code point (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp);

}  // namespace kovobus
