// Duration and RFC 3339 time texts, as settings, bus values and the supplier
// carry them.
//
// Input: a text, read both as a duration and as an RFC 3339 time. Its first
// eight bytes are also taken as a 64-bit count of nanoseconds, written as a
// duration and as an instant and read back. The time writers use the process's
// zone, so every instant is written in a zone with daylight saving time, in
// UTC and in one whose old offsets have seconds (Monrovia until 1972).
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/time_format.h"

namespace {

using kovobus::Nanos;
using kovobus::TimePoint;
using u64 = std::uint64_t;

constexpr const char* kZones[] = {"Europe/Oslo", "UTC", "Africa/Monrovia"};

// Sets the process's zone; only on a change, as each change reads the zone's file.
void UseZone(const char* zone) {
  static const char* current = nullptr;
  if (current == zone) return;
  setenv("TZ", zone, 1);
  tzset();
  current = zone;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a duration text means, read with exact arithmetic: the value lies in
// [low, high], high adding one unit for each number with a fraction (the
// fraction is below one unit). Sums and products stop at 2^64 - 1, far past
// any limit (in 64 bits, so that the replay builds for the hub's 32-bit ARM
// compile it too).
struct DurationBounds {
  bool valid = false;
  bool negative = false;
  u64 low = 0;
  u64 high = 0;
};

DurationBounds ReadDurationBounds(std::string_view s) {
  constexpr u64 kCap = std::numeric_limits<u64>::max();
  auto add = [](u64 a, u64 b) {
    u64 sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kCap : sum;
  };
  auto mul = [](u64 a, u64 b) {
    u64 product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kCap : product;
  };
  DurationBounds out;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out.valid = true;
    return out;
  }
  if (s.empty()) return out;
  while (!s.empty()) {
    u64 whole = 0;
    std::size_t digits = 0;
    for (; !s.empty() && IsDigit(s[0]); s.remove_prefix(1), ++digits) {
      whole = add(mul(whole, 10), static_cast<unsigned>(s[0] - '0'));
    }
    bool fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (; !s.empty() && IsDigit(s[0]); s.remove_prefix(1), ++digits) fraction = true;
    }
    if (digits == 0) return out;
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && !IsDigit(s[n])) ++n;
    std::string_view name = s.substr(0, n);
    s.remove_prefix(n);
    std::uint64_t unit = 0;
    if (name == "ns") unit = 1;
    if (name == "us" || name == "\xC2\xB5s" || name == "\xCE\xBCs") unit = 1000;
    if (name == "ms") unit = 1000'000;
    if (name == "s") unit = 1000'000'000;
    if (name == "m") unit = 60'000'000'000;
    if (name == "h") unit = 3600'000'000'000;
    if (unit == 0) return out;
    const u64 value = mul(whole, unit);
    out.low = add(out.low, value);
    out.high = add(out.high, add(value, fraction ? unit : 0));
  }
  out.valid = true;
  return out;
}

void CheckDurationText(std::string_view text) {
  const DurationBounds want = ReadDurationBounds(text);
  // A negative span reaches one nanosecond further than a positive one.
  const u64 limit = want.negative ? u64{1} << 63 : (u64{1} << 63) - 1;
  auto got = kovobus::ParseDuration(text);
  if (!got) {
    FUZZ_CHECK(got.error().Text().starts_with("time: "), "{:?}: {}", text, got.error().Text());
    FUZZ_CHECK(!want.valid || want.high > limit, "{:?} fails: {}", text, got.error().Text());
    return;
  }
  FUZZ_CHECK(want.valid, "{:?} reads as {}ns", text, got->count());
  FUZZ_CHECK(want.low <= limit, "{:?} is out of range but reads as {}ns", text, got->count());
  const std::int64_t count = got->count();
  FUZZ_CHECK(want.negative ? count <= 0 : count >= 0, "{:?} reads as {}ns", text, count);
  const u64 magnitude = count < 0 ? 0 - static_cast<u64>(count) : static_cast<u64>(count);
  FUZZ_CHECK(want.low <= magnitude && magnitude <= want.high, "{:?} reads as {}ns", text, count);
}

void CheckDurationWritten(Nanos d) {
  const std::string text = kovobus::FormatDuration(d);
  auto back = kovobus::ParseDuration(text);
  FUZZ_CHECK(back.has_value(), "{}ns -> {:?}: {}", d.count(), text, back.error().Text());
  FUZZ_CHECK(*back == d, "{}ns -> {:?} -> {}ns", d.count(), text, back->count());
  FUZZ_CHECK(kovobus::FormatDuration(*back) == text, "{:?}", text);
}

// Reads "<digits>" at `pos` of `s` (the text was accepted, so they are there).
int Field(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

// An accepted RFC 3339 text names a real calendar date, and its instant is
// the one std::chrono computes from its fields.
void CheckAcceptedTime(std::string_view text, TimePoint got) {
  using namespace std::chrono;
  const year_month_day date{year{Field(text, 0, 4)}, month{unsigned(Field(text, 5, 2))},
                            day{unsigned(Field(text, 8, 2))}};
  FUZZ_CHECK(date.ok(), "{:?} is no date but reads as {}ns", text, got.time_since_epoch().count());
  if (kovobus::IsZeroTime(got)) return;
  std::int64_t nanos = 0;
  std::size_t pos = 19;
  if (text[pos] == '.' || text[pos] == ',') {
    int digits = 0;
    for (++pos; IsDigit(text[pos]); ++pos) {
      if (digits++ < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  seconds offset{0};
  if (text[pos] == '+' || text[pos] == '-') {
    offset = hours{Field(text, pos + 1, 2)} + minutes{Field(text, pos + 4, 2)};
    if (text[pos] == '-') offset = -offset;
  }
  const sys_seconds local = sys_days{date} + hours{Field(text, 11, 2)} +
                            minutes{Field(text, 14, 2)} + seconds{Field(text, 17, 2)};
  const auto want_secs = (local - offset).time_since_epoch().count();
  const auto got_ns = got.time_since_epoch().count();
  auto got_secs = got_ns / 1000'000'000;
  auto got_frac = got_ns % 1000'000'000;
  if (got_frac < 0) got_frac += 1000'000'000, got_secs -= 1;
  FUZZ_CHECK(got_secs == want_secs && got_frac == nanos, "{:?} reads as {}ns", text, got_ns);
}

// The text a writer gave without its zone ("Z" or "+hh:mm", always last).
std::string_view WithoutZone(std::string_view text) {
  if (text.ends_with('Z')) return text.substr(0, text.size() - 1);
  return text.substr(0, text.size() - 6);
}

// `t` written in the current zone reads back as itself, and every writer
// gives the same local date and time.
void CheckTimeWritten(TimePoint t) {
  const std::string text = kovobus::FormatRFC3339Nano(t);
  auto back = kovobus::ParseRFC3339(text);
  FUZZ_CHECK(back.has_value(), "{}ns -> {:?}: {}", t.time_since_epoch().count(), text,
             back.error().Text());
  FUZZ_CHECK(*back == t, "{}ns -> {:?} -> {}ns", t.time_since_epoch().count(), text,
             back->time_since_epoch().count());
  FUZZ_CHECK(kovobus::FormatRFC3339Nano(*back) == text, "{:?}", text);
  if (kovobus::IsZeroTime(t)) return;

  // The shorter forms cut the fraction: they read back as `t` cut to the
  // second or the millisecond, or fail when that is before the first instant
  // there is (1677-09-21T00:12:43.145224193Z).
  const auto since = t.time_since_epoch();
  auto check_cut = [&](const std::string& written, auto cut) {
    using Cut = decltype(cut);
    constexpr std::int64_t kNanosPerTick = Cut::period::num * 1000'000'000 / Cut::period::den;
    auto read = kovobus::ParseRFC3339(written);
    if (cut.count() < Nanos::min().count() / kNanosPerTick) {
      FUZZ_CHECK(!read.has_value(), "{:?}", written);
      return;
    }
    FUZZ_CHECK(read.has_value(), "{:?}: {}", written, read.error().Text());
    FUZZ_CHECK(read->time_since_epoch() == cut, "{}ns -> {:?} -> {}ns", since.count(), written,
               read->time_since_epoch().count());
  };
  check_cut(kovobus::FormatRFC3339(t), std::chrono::floor<std::chrono::seconds>(since));
  check_cut(kovobus::FormatCreationTime(t), std::chrono::floor<std::chrono::milliseconds>(since));
  const std::string seconds = kovobus::FormatRFC3339(t);
  std::string date_time(WithoutZone(seconds));
  FUZZ_CHECK(kovobus::FormatLocalTime(t, "%Y-%m-%dT%H:%M:%S") == date_time, "{:?}", seconds);
  date_time[10] = ' ';
  FUZZ_CHECK(kovobus::FormatDateTime(t) == date_time, "{:?}", seconds);
  FUZZ_CHECK(kovobus::FormatLogTime(t, 'T') == WithoutZone(kovobus::FormatCreationTime(t)), "{:?}",
             seconds);
}

// The instant the text names, if any.
std::optional<TimePoint> ReadTime(std::string_view text) {
  auto got = kovobus::ParseRFC3339(text);
  if (!got) {
    FUZZ_CHECK(!got.error().Text().empty(), "{:?}", text);
    return std::nullopt;
  }
  CheckAcceptedTime(text, *got);
  return *got;
}

}  // namespace

FUZZ_TARGET(time_text) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckDurationText(text);
  std::vector<TimePoint> instants;
  if (auto t = ReadTime(text)) instants.push_back(*t);
  if (size >= 8) {
    std::int64_t count;
    std::memcpy(&count, data, sizeof count);
    CheckDurationWritten(Nanos{count});
    instants.push_back(TimePoint{Nanos{count}});
  }
  if (instants.empty()) return 0;
  // Zone changes read the zone's file: one round of them per input.
  for (const char* zone : kZones) {
    UseZone(zone);
    for (TimePoint t : instants) CheckTimeWritten(t);
  }
  return 0;
}
