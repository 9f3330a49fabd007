/*
 * Tests the time formatters and the RFC 3339 parser under fixed time zones. Each test sets TZ
 * through the TimeZone guard, formats fixed instants and compares the exact text. The parser is
 * checked on good and bad input, on round trips of formatted text, and at the ends of the
 * nanosecond range, where it must report out of range.
 */
#include "kovobus/util/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace kovobus {
namespace {

using namespace std::chrono_literals;

// Runs the test body in a fixed time zone and restores the previous one.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv, which may reuse the storage getenv pointed into; had_
    // tells an empty TZ apart from an absent one.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ, so the local-time conversions that follow use the new
    // zone.
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // The variable is unset rather than set empty, since an empty TZ and an absent one need not
      // mean the same zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// 2024-05-01T10:30:45Z
const TimePoint kBase = TimePoint(1714559445s);

TEST(TimeFormatTest, CreationTimeTrimsFractionAndWritesZone) {
  {
    TimeZone tz("UTC");
    EXPECT_EQ(FormatCreationTime(kBase), "2024-05-01T10:30:45Z");
    // Fractions are cut to milliseconds with trailing zeros dropped: +120ms gives .12, 999999999ns
    // gives .999 rather than rounding up, and 400us leaves no fraction at all.
    EXPECT_EQ(FormatCreationTime(kBase + 120ms), "2024-05-01T10:30:45.12Z");
    EXPECT_EQ(FormatCreationTime(kBase + 999999999ns), "2024-05-01T10:30:45.999Z");
    EXPECT_EQ(FormatCreationTime(kBase + 400us), "2024-05-01T10:30:45Z");
  }
  {
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // In this POSIX zone, CET-1 is one hour east of UTC and the summer rule adds one more, so the
    // offset written is +02:00.
    EXPECT_EQ(FormatCreationTime(kBase + 120ms), "2024-05-01T12:30:45.12+02:00");
  }
  {
    TimeZone tz("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339(kBase), "2024-05-01T07:00:45-03:30");
  }
  {
    // A local mean time: the offset has seconds, the text only minutes.
    TimeZone tz("<-004430>0:44:30");
    // The wall time is shifted by the offset cut to 44 minutes, not 44:30, so 10:30:45 becomes
    // 09:46:45 and the text still names the same instant.
    EXPECT_EQ(FormatRFC3339(kBase), "2024-05-01T09:46:45-00:44");
  }
}

TEST(TimeFormatTest, RFC3339FormsAndZeroTime) {
  TimeZone tz("UTC");
  EXPECT_EQ(FormatRFC3339Nano(kBase + 123456789ns), "2024-05-01T10:30:45.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(kBase + 500ms), "2024-05-01T10:30:45.5Z");
  EXPECT_EQ(FormatRFC3339(kBase + 500ms), "2024-05-01T10:30:45Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(TimeFormatTest, LogStamps) {
  TimeZone tz("UTC");
  const TimePoint t = TimePoint(1709647629s) + 250ms;  // 2024-03-05T14:07:09.25Z
  EXPECT_EQ(FormatLogTime(t, ' '), "2024-03-05 14:07:09.25");
  EXPECT_EQ(FormatLogTime(t, 'T'), "2024-03-05T14:07:09.25");
  EXPECT_EQ(FormatLocalTime(t, "%y %m-%d %H:%M:%S"), "24 03-05 14:07:09");
  // The unsupported %x and a trailing lone % are copied as they stand, while %% gives one %.
  EXPECT_EQ(FormatLocalTime(t, "[%Y/%m/%d] %H%M%S %% %x%"), "[2024/03/05] 140709 % %x%");
  EXPECT_EQ(FormatDateTime(t), "2024-03-05 14:07:09");
  EXPECT_EQ(FormatDateTime(kZeroTime), "0001-01-01 00:00:00");
}

TEST(TimeFormatTest, ParsesRFC3339) {
  struct Case {
    const char* text;
    TimePoint want;
  };
  // Lowercase t and z are accepted, and a tenth fraction digit is dropped without rounding.
  const Case cases[] = {
      {"2024-05-01T10:30:45Z", kBase},
      {"2024-05-01T12:30:45+02:00", kBase},
      {"2024-05-01T07:00:45-03:30", kBase},
      {"2024-05-01t10:30:45.5z", kBase + 500ms},
      {"2024-05-01T10:30:45.123456789Z", kBase + 123456789ns},
      {"2024-05-01T10:30:45.1234567891Z", kBase + 123456789ns},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"1970-01-01T00:00:00Z", TimePoint{}},
      {"2024-02-29T10:30:45Z", kBase - 62 * 24h},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // One second after the zero time is rejected, as only the zero time itself lies below the range;
  // offsets need a colon, and century years not divisible by 400 have no February 29.
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T10:30:45", "2024-13-01T10:30:45Z", "2024-05-01T10:30:45.Z",
        "2024-05-01T10:30:45+0200", "2024-05-01T10:30:45Zjunk", "0001-01-01T00:00:01Z",
        "2024-04-31T10:30:45Z", "2023-02-29T10:30:45Z", "2100-02-29T10:30:45Z",
        "2024-05-00T10:30:45Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeFormatTest, RoundTripsInLocalZone) {
  TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  for (TimePoint t : {kBase, kBase + 1ns, kBase + 2160h + 17ms}) {
    auto back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

// Every instant the program can hold is written so that it reads back: the
// latest one (a deadline held at the end of time) and the earliest one that
// is not the zero time, in zones east and west of UTC, and past 2038 where a
// 32-bit time_t ends.
TEST(TimeFormatTest, TheExtremesRoundTripInEveryZone) {
  // TimePoint::min() is the zero time, which formats as year one, so the earliest ordinary instant
  // is one nanosecond later.
  const TimePoint kFirst = TimePoint::min() + 1ns;
  for (const char* zone :
       {"UTC", "<+14>-14", "<-12>12", "CET-1CEST,M3.5.0,M10.5.0/3", "<-004430>0:44:30"}) {
    TimeZone tz(zone);
    for (TimePoint t : {TimePoint::max(), TimePoint::max() - 1ns, kFirst, kFirst + 1s,
                        TimePoint(2147483648s), TimePoint(4102444800s) + 1ns}) {
      const std::string text = FormatRFC3339Nano(t);
      auto back = ParseRFC3339(text);
      ASSERT_TRUE(back.has_value()) << zone << " " << text << ": " << back.error().Text();
      EXPECT_EQ(*back, t) << zone << " " << text;
    }
  }
  TimeZone tz("UTC");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339Nano(kFirst), "1677-09-21T00:12:43.145224193Z");
  EXPECT_EQ(FormatRFC3339(TimePoint(4102444800s)), "2100-01-01T00:00:00Z");
  EXPECT_EQ(FormatLocalTime(TimePoint(4102444800s), "%y %m-%d %H:%M:%S"), "00 01-01 00:00:00");
  // One nanosecond further is out of range, not wrapped around.
  for (const char* beyond : {"2262-04-11T23:47:16.854775808Z", "2262-04-12T01:47:17+02:00",
                             "1677-09-21T00:12:43.145224192Z", "9999-12-31T23:59:59Z"}) {
    auto got = ParseRFC3339(beyond);
    ASSERT_FALSE(got.has_value()) << beyond;
    // The second case is one second past the latest instant, written in a +02:00 zone; each error
    // quotes the whole input.
    EXPECT_EQ(got.error().Text(), std::string("time out of range: \"") + beyond + "\"");
  }
}

}  // namespace
}  // namespace kovobus
