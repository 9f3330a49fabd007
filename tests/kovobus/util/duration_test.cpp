/*
 * Checks conversion between duration text and Nanos. ParseDuration reads an optionally signed run
 * of number-and-unit pairs, with optional fractions, and returns a Result whose error text is
 * compared exactly. FormatDuration writes one canonical form, so reading keeps whatever unit split
 * was given while writing normalises it.
 */
#include "kovobus/util/duration.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kovobus {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesEveryUnitSignAndFraction) {
  struct Case {
    const char* text;
    Nanos want;
  };
  // A bare zero, with or without a sign, is the only number that needs no unit; repeated units add
  // up, as 1h1h is two hours.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5ms", 1500us},
      {"1.5h", 90min},
      {"-5m", -5min},
      {"+2h", 2h},
      {"10ns", 10ns},
      {"7us", 7us},
      {"7\xC2\xB5s", 7us},  // micro sign
      {"7\xCE\xBCs", 7us},  // Greek mu
      {".5s", 500ms},
      {"1.s", 1s},
      {"72h3m0.5s", 72h + 3min + 500ms},
      {"1h1h", 2h},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", Nanos::max()},
      {"-9223372036854775808ns", Nanos::min()},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A unit runs until the next number, so in 1h 2m the unit is h with its space; 3000000h is
  // 1.08e19 ns, past the 64-bit limit of about 9.22e18, and is refused like the other overflows.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1h 2m", "time: unknown unit \"h \" in duration \"1h 2m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

TEST(DurationTest, WritesCanonicalForm) {
  struct Case {
    Nanos d;
    const char* want;
  };
  // Below a second the largest fitting unit takes a fraction, as 1100ns becomes 1.1µs; from a
  // second up the form is hours, minutes and seconds, with zero parts after the leading one kept.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {168h, "168h0m0s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-5min, "-5m0s"},
      {-1500us, "-1.5ms"},
      {Nanos::min(), "-2562047h47m16.854775808s"},
      {Nanos::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, ReadingDoesNotNormaliseButWritingDoes) {
  // 90m reads as 5400 seconds and writes back as 1h30m0s; text already in canonical form then
  // survives a round trip unchanged.
  auto d = ParseDuration("90m");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(FormatDuration(*d), "1h30m0s");
  for (const char* text : {"1h30m0s", "1.5ms", "-72h3m0.5s", "1ns"}) {
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(FormatDuration(*back), text);
  }
}

}  // namespace
}  // namespace kovobus
