// Saturating arithmetic on durations and time points.
//
// Durations come from settings that the bus can change ("2562047h" is a
// valid revert timeout, backoff or polling interval), and a deadline made
// from such a duration must not overflow: a signed overflow is undefined,
// and in practice wraps into the past, which turns a long wait into none.
// These hold a result at the end of the 64-bit range instead; the latest
// time point (in the year 2262) then stands for "never".
//
//   auto deadline = kovobus::SaturatingAdd(clock.SteadyNow(), timeout);
//   Nanos elapsed = kovobus::SaturatingSub(clock.Now(), enabled_at);
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace kovobus {

namespace internal {

constexpr std::int64_t AddSat(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

constexpr std::int64_t SubSat(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

}  // namespace internal

// Nanosecond ticks in 64 bits, on every target (time_t may be 32 bits).
template <typename D>
concept NanoDuration = std::is_same_v<D, std::chrono::nanoseconds>;

constexpr std::chrono::nanoseconds SaturatingAdd(std::chrono::nanoseconds a,
                                                 std::chrono::nanoseconds b) {
  return std::chrono::nanoseconds(internal::AddSat(a.count(), b.count()));
}

constexpr std::chrono::nanoseconds SaturatingSub(std::chrono::nanoseconds a,
                                                 std::chrono::nanoseconds b) {
  return std::chrono::nanoseconds(internal::SubSat(a.count(), b.count()));
}

// `d` in nanoseconds, held at the shortest or longest span there.
template <typename Rep, typename Period>
constexpr std::chrono::nanoseconds SaturatingNanos(std::chrono::duration<Rep, Period> d) {
  static_assert(std::ratio_greater_equal_v<Period, std::nano>, "finer than nanoseconds");
  using From = std::chrono::duration<Rep, Period>;
  // The ends in `d`'s unit, truncated towards zero: everything up to them fits.
  if (d > std::chrono::duration_cast<From>(std::chrono::nanoseconds::max())) {
    return std::chrono::nanoseconds::max();
  }
  if (d < std::chrono::duration_cast<From>(std::chrono::nanoseconds::min())) {
    return std::chrono::nanoseconds::min();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// `t` + `d`, held at the earliest or latest time point.
template <typename C, NanoDuration D>
constexpr std::chrono::time_point<C, D> SaturatingAdd(std::chrono::time_point<C, D> t,
                                                      std::chrono::nanoseconds d) {
  return std::chrono::time_point<C, D>(SaturatingAdd(t.time_since_epoch(), d));
}

// `t` - `d`, held at the earliest or latest time point.
template <typename C, NanoDuration D>
constexpr std::chrono::time_point<C, D> SaturatingSub(std::chrono::time_point<C, D> t,
                                                      std::chrono::nanoseconds d) {
  return std::chrono::time_point<C, D>(SaturatingSub(t.time_since_epoch(), d));
}

// The span from `b` to `a`, held at the shortest or longest duration.
template <typename C, NanoDuration D>
constexpr std::chrono::nanoseconds SaturatingSub(std::chrono::time_point<C, D> a,
                                                 std::chrono::time_point<C, D> b) {
  return SaturatingSub(a.time_since_epoch(), b.time_since_epoch());
}

}  // namespace kovobus
