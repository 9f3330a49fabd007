/*
 * Checks Error, Wrap and Result, plus the Quote and FormatList text helpers. Wrap formats the
 * cause's text into the last placeholder of its message and keeps the cause. Is matches the text
 * of any error along the chain, and Root returns the innermost one.
 */
#include "kovobus/util/error.h"

#include <gtest/gtest.h>

#include <vector>

#include "kovobus/util/text.h"

namespace kovobus {
namespace {

TEST(ErrorTest, WrapFormatsTheCauseIntoTheTextAndKeepsIt) {
  Error cause("connection_lost");
  Error wrapped = Wrap(cause, "start MQTT err: {}");
  EXPECT_EQ(wrapped.Text(), "start MQTT err: connection_lost");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "connection_lost");

  // The inner Wrap fills its first {} with int_map and its last with the cause, and the outer Wrap
  // wraps that result again.
  Error twice = Wrap(Wrap(Error("bad"), "val={} err: {}", "int_map"), "outer: {}");
  EXPECT_EQ(twice.Text(), "outer: val=int_map err: bad");
  EXPECT_TRUE(twice.Is("bad"));
  EXPECT_TRUE(twice.Is("val=int_map err: bad"));
  // Is compares whole texts of the chain, not substrings.
  EXPECT_FALSE(twice.Is("int_map"));
  EXPECT_EQ(twice.Root().Text(), "bad");
  EXPECT_EQ(Error("plain").Cause(), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    // Failf builds a failing Result from a format string, while a plain int converts into a
    // successful one.
    if (x % 2) return Failf("odd value={}", x);
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Text(), "odd value=3");
  EXPECT_EQ(fmt::format("err: {}", half(5).error()), "err: odd value=5");
}

TEST(TextTest, QuoteAndList) {
  // Quote escapes quotes, backslashes and control bytes, and leaves UTF-8 text as it is.
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote(std::string_view("\x01", 1)), R"("\x01")");
  EXPECT_EQ(Quote("µs"), "\"µs\"");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
}

}  // namespace
}  // namespace kovobus
