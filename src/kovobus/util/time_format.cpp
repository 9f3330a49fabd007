#include "kovobus/util/time_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>

#include "kovobus/util/text.h"

namespace kovobus {
namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

struct Local {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;  // fraction of the second
  long offset = 0;         // seconds east of UTC
};

// Seconds east of UTC at `secs` since the epoch, from the process's zone. A
// time that time_t cannot hold (it is 32 bits on the hub: 1901 to 2038)
// takes the offset of the nearest one it can; zone rules that far out are
// guesses anyway, and the text stays exact because it carries its offset.
// Cut to whole minutes, as the text writes it: the local mean times of old
// had seconds (Monrovia's -0:44:30 until 1972), and a text with its offset
// cut but its clock time not would name another instant.
long OffsetAt(std::int64_t secs) {
  constexpr std::int64_t kFirst = std::numeric_limits<std::time_t>::min();
  constexpr std::int64_t kLast = std::numeric_limits<std::time_t>::max();
  const auto tt = static_cast<std::time_t>(std::clamp(secs, kFirst, kLast));
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff - tm.tm_gmtoff % 60;
}

// The calendar fields in 64-bit arithmetic, valid for every TimePoint.
Local ToLocal(TimePoint t) {
  using namespace std::chrono;
  const std::int64_t since = t.time_since_epoch().count();
  std::int64_t secs = since / 1000'000'000;
  std::int64_t nanos = since % 1000'000'000;
  if (nanos < 0) {
    nanos += 1000'000'000;
    secs -= 1;
  }
  Local l;
  l.nanos = nanos;
  l.offset = OffsetAt(secs);
  const std::int64_t local = secs + l.offset;
  std::int64_t days = local / 86400;
  std::int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  l.year = static_cast<int>(date.year());
  l.month = static_cast<unsigned>(date.month());
  l.day = static_cast<unsigned>(date.day());
  l.hour = static_cast<unsigned>(rest / 3600);
  l.minute = static_cast<unsigned>(rest / 60 % 60);
  l.second = static_cast<unsigned>(rest % 60);
  return l;
}

// ".123" style fraction with at most `digits` digits, trailing zeros dropped.
void AppendFraction(std::string& out, std::int64_t nanos, int digits) {
  for (int i = digits; i < 9; ++i) nanos /= 10;
  if (nanos == 0) return;
  std::string frac = fmt::format("{:0{}}", nanos, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += '.';
  out += frac;
}

void AppendZone(std::string& out, long offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  long abs = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
}

std::string Format(TimePoint t, char sep, int digits, bool zone) {
  Local l = ToLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", l.year, l.month, l.day, sep,
                                l.hour, l.minute, l.second);
  AppendFraction(out, l.nanos, digits);
  if (zone) AppendZone(out, l.offset);
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool ReadDigits(std::string_view s, std::size_t& pos, int n, int& value) {
  value = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    value = value * 10 + (s[pos] - '0');
  }
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// `secs` seconds and `nanos` (0 to 999999999) nanoseconds since the epoch,
// when 64-bit nanoseconds hold them: from 1677-09-21T00:12:43.145224193Z to
// 2262-04-11T23:47:16.854775807Z. The instant before the first is the zero
// time, which is read from its own text only.
std::optional<std::chrono::nanoseconds> SinceEpoch(std::int64_t secs, std::int64_t nanos) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kSecond = 1000'000'000;
  // The last second whole and the nanoseconds of the one after it; the same
  // below zero, where the nanoseconds count up from the second before.
  constexpr std::int64_t kMaxSecs = kMax / kSecond;             // 9223372036
  constexpr std::int64_t kMaxNanos = kMax % kSecond;            // 854775807
  constexpr std::int64_t kMinSecs = kMin / kSecond - 1;         // -9223372037
  constexpr std::int64_t kMinNanos = kSecond + kMin % kSecond;  // 145224192
  if (secs > kMaxSecs || (secs == kMaxSecs && nanos > kMaxNanos)) return std::nullopt;
  if (secs < kMinSecs || (secs == kMinSecs && nanos <= kMinNanos)) return std::nullopt;
  if (secs < 0 && nanos > 0) {
    // Keeps secs * kSecond inside the range at the low end.
    secs += 1;
    nanos -= kSecond;
  }
  return std::chrono::nanoseconds(secs * kSecond + nanos);
}

}  // namespace

std::string FormatCreationTime(TimePoint t) { return Format(t, 'T', 3, true); }

std::string FormatRFC3339Nano(TimePoint t) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  return Format(t, 'T', 9, true);
}

std::string FormatRFC3339(TimePoint t) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  return Format(t, 'T', 0, true);
}

std::string FormatLogTime(TimePoint t, char sep) { return Format(t, sep, 3, false); }

std::string FormatDateTime(TimePoint t) {
  if (IsZeroTime(t)) return "0001-01-01 00:00:00";
  return Format(t, ' ', 0, false);
}

std::string FormatLocalTime(TimePoint t, std::string_view layout) {
  const Local l = ToLocal(t);
  const std::int64_t year = l.year;
  std::string out;
  out.reserve(layout.size() + 8);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        fmt::format_to(std::back_inserter(out), "{:04}", year);
        break;
      case 'y':
        fmt::format_to(std::back_inserter(out), "{:02}", (year % 100 + 100) % 100);
        break;
      case 'm':
        fmt::format_to(std::back_inserter(out), "{:02}", l.month);
        break;
      case 'd':
        fmt::format_to(std::back_inserter(out), "{:02}", l.day);
        break;
      case 'H':
        fmt::format_to(std::back_inserter(out), "{:02}", l.hour);
        break;
      case 'M':
        fmt::format_to(std::back_inserter(out), "{:02}", l.minute);
        break;
      case 'S':
        fmt::format_to(std::back_inserter(out), "{:02}", l.second);
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += layout[i];
    }
  }
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(Error("cannot parse " + Quote(text) + " as RFC 3339 time")); };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return bad();
  ++pos;
  if (!ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return bad();
  }
  // A day the month does not have ("2024-04-31") is no date, not the next month's first.
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  std::int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  if (year == 1 && secs == DaysFromCivil(1, 1, 1) * 86400 && nanos == 0) return kZeroTime;
  auto since = SinceEpoch(secs, nanos);
  if (!since) return Fail(Error("time out of range: " + Quote(text)));
  return TimePoint(*since);
}

}  // namespace kovobus
