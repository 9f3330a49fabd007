// Small text helpers shared by error and log messages.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kovobus {

// A double-quoted string with backslash escapes ("%q" of a string):
// quotes, backslashes and control bytes are escaped, other bytes are kept.
std::string Quote(std::string_view s);

// A list as its elements separated by blanks inside square brackets ("%v" of
// a list): [a b c].
template <typename Range>
std::string FormatList(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace kovobus
