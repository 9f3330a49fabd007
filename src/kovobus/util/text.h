// Small text helpers shared by error and log messages.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kovobus {

// A double-quoted string with backslash escapes ("%q" of a string):
// quotes, backslashes and control bytes are escaped, other bytes are kept.
std::string Quote(std::string_view s);

// `s` with its control bytes escaped as Quote escapes them, and nothing else
// changed: outside text (a bus field, a peer's text) written into a log line
// cannot start a line of its own making.
std::string EscapeControls(std::string_view s);

// `s` without leading and trailing white space: the characters of Unicode's
// White_Space property in UTF-8, that is the ASCII blanks and control spaces
// (tab to carriage return), next line, no-break space, ideographic space, the
// typographic spaces, and the line and paragraph separators. The one helper
// for every "remove surrounding white space".
std::string_view TrimSpace(std::string_view s);

// A float in its default text form ("%v" of a float): the shortest digits
// that read back as the same value, in exponent form when the exponent is
// below -4 or at least 6: 1.5, 100, 123456, 1e+06, 1.5e-05, NaN, +Inf, -Inf.
std::string FormatFloat(double v);

// A list as its elements separated by blanks inside square brackets ("%v" of
// a list): [a b c].
template <typename Range>
std::string FormatList(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace kovobus
