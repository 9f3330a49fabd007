#include "kovobus/util/time_format.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "kovobus/util/text.h"

namespace kovobus {
namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

struct Local {
  std::tm tm{};
  std::int64_t nanos = 0;  // fraction of the second
  long offset = 0;         // seconds east of UTC
};

Local ToLocal(TimePoint t) {
  auto since = t.time_since_epoch().count();
  std::int64_t secs = since / 1000'000'000;
  std::int64_t nanos = since % 1000'000'000;
  if (nanos < 0) {
    nanos += 1000'000'000;
    secs -= 1;
  }
  Local l;
  auto tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &l.tm);
  l.nanos = nanos;
  l.offset = l.tm.tm_gmtoff;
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
  std::string out =
      fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                  l.tm.tm_mday, sep, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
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
  const std::int64_t year = l.tm.tm_year + std::int64_t{1900};
  std::string out;
  out.reserve(layout.size() + 8);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        out += fmt::format("{:04}", year);
        break;
      case 'y':
        out += fmt::format("{:02}", (year % 100 + 100) % 100);
        break;
      case 'm':
        out += fmt::format("{:02}", l.tm.tm_mon + 1);
        break;
      case 'd':
        out += fmt::format("{:02}", l.tm.tm_mday);
        break;
      case 'H':
        out += fmt::format("{:02}", l.tm.tm_hour);
        break;
      case 'M':
        out += fmt::format("{:02}", l.tm.tm_min);
        break;
      case 'S':
        out += fmt::format("{:02}", l.tm.tm_sec);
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
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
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
  // Nanoseconds since the epoch in 64 bits cover the years 1678 to 2261.
  constexpr std::int64_t kLimit = INT64_MAX / 1000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return Fail(Error("time out of range: " + Quote(text)));
  return TimePoint(std::chrono::nanoseconds(secs * 1000'000'000 + nanos));
}

}  // namespace kovobus
