/*
 * Table tests for three text helpers, EscapeControls, FormatFloat and TrimSpace, where each case
 * pairs an input with the exact expected output.
 */
#include "kovobus/util/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovobus {
namespace {

// Only \n, \r and \t get letter escapes; other control bytes, NUL and DEL included, become \x and
// two lowercase hex digits, while quotes, backslashes and UTF-8 bytes pass through.
TEST(TextTest, EscapeControlsEscapesOnlyControlBytes) {
  // The NUL case gives the length 14 explicitly, since a C string would end at the NUL.
  const std::pair<std::string, const char*> cases[] = {
      {"plain text, \"quoted\", back\\slash, caf\xc3\xa9",
       "plain text, \"quoted\", back\\slash, caf\xc3\xa9"},
      {"line\nbreak", "line\\nbreak"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0 esc\x1b del\x7f", 14), "nul\\x00 esc\\x1b del\\x7f"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControls(in), want) << Quote(in);
}

// The exponent picks the form as with six significant digits, so 999999.5 stays fixed while 1e6
// and 0.00001 turn exponential, but the digits shown are as many as the value needs to read back:
// 0.1 + 0.2 shows seventeen.
TEST(TextTest, FormatFloatLikeTheDefaultTextForm) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat(v), want);
}

// A lone \xc2 begins the two-byte forms of U+00A0 and U+0085, yet on its own it is kept.
TEST(TextTest, TrimSpaceRemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" \t\n\v\f\ra b\r\n", "a b"},
      {"\u00a0Main St 1\u3000", "Main St 1"},
      {"\u2028\u0085x\u205f\u202f", "x"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},  // letters above ASCII stay
      {"\xc2", "\xc2"},                    // a cut sequence is no space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

}  // namespace
}  // namespace kovobus
