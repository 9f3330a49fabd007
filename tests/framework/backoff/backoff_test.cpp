/*
 * Checks reconnect and poll delays. Backoff maps a failure count onto an initial, a repeated and a
 * final delay. Stateful counts failures and stamps them with a clock. Jitter draws an unbiased
 * offset from a byte source, and NewStreamBackoff adds that offset to the initial delay only.
 * Sources built by Values feed fixed 64-bit draws, so each jitter result can be traced by hand.
 */
#include "framework/backoff/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace plinth {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, NextWalksThroughThePhases) {
  struct Case {
    const char* name;
    Backoff backoff;
    std::vector<Nanos> want;  // successive Next results
  };
  // Backoff takes the three delays, then how many failures get the initial and the repeated delay.
  // In three then five, failures 1 to 3 wait 5s, 4 to 8 wait 30s, and from the ninth on 2min. A
  // zero count skips its phase.
  const Case cases[] = {
      {"configuration poll", ConfigPollBackoff(), {3s, 60s, 30min, 30min, 30min}},
      {"three then five",
       Backoff(5s, 30s, 2min, 3, 5),
       {5s, 5s, 5s, 30s, 30s, 30s, 30s, 30s, 2min, 2min, 2min}},
      {"no counts: final at once", Backoff(5s, 30s, 2min, 0, 0), {2min, 2min}},
      {"no repeated phase", Backoff(1s, 30s, 2min, 2, 0), {1s, 1s, 2min}},
      {"no initial phase", Backoff(1s, 30s, 2min, 0, 2), {30s, 30s, 2min}},
  };
  for (const Case& c : cases) {
    Stateful s(c.backoff);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(s.Next(), c.want[i]) << c.name << ", failure " << i + 1;
    }
  }
}

TEST(BackoffTest, ZeroFailuresAndTheLargestCountsStayInRange) {
  Backoff b(5s, 30s, 2min, 3, 5);
  // A count of zero is treated like the first failure.
  EXPECT_EQ(b.Delay(0), 5s);
  EXPECT_EQ(b.Delay(UINT32_MAX), 2min);
  // With counts 1 and UINT32_MAX the phase boundary must not wrap: failure UINT32_MAX still lies
  // inside the repeated phase.
  Backoff wide(5s, 30s, 2min, 1, UINT32_MAX);
  EXPECT_EQ(wide.Delay(UINT32_MAX), 30s);
}

TEST(BackoffTest, ResetStartsAgainAndStampsFailures) {
  const kovobus::TimePoint start = kovobus::TimePoint(1709647629s);
  kovobus::ManualClock clock(start);
  Stateful s(Backoff(5s, 30s, 2min, 1, 1), clock);
  EXPECT_TRUE(kovobus::IsZeroTime(s.LastFailure()));

  EXPECT_EQ(s.Next(), 5s);
  clock.Advance(7s);
  EXPECT_EQ(s.Next(), 30s);
  // LastFailure is the clock reading at the most recent Next, here start plus 7s.
  EXPECT_EQ(s.LastFailure(), start + 7s);
  EXPECT_EQ(s.Failures(), 2u);

  s.Reset();
  EXPECT_EQ(s.Failures(), 0u);
  EXPECT_TRUE(kovobus::IsZeroTime(s.LastFailure()));
  EXPECT_EQ(s.Next(), 5s);
}

TEST(BackoffTest, ConcurrentNextCountsEveryFailure) {
  Stateful s(Backoff(1s, 2s, 3s, 1000, 1000));
  {
    // The jthreads join when this block ends, so Failures is read only after all 4 × 500 = 2000
    // calls.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) s.Next();
      });
    }
  }
  EXPECT_EQ(s.Failures(), 2000u);
}

// A source that hands out the given 64-bit values, big-endian, then fails.
RandomSource Values(std::vector<std::uint64_t> values) {
  // The position sits behind a shared pointer so every copy of the returned callable advances the
  // same list.
  auto next = std::make_shared<std::size_t>(0);
  return [values = std::move(values), next](std::span<std::uint8_t> out) {
    // A request for any size but 8 bytes fails, like running out of values.
    if (*next >= values.size() || out.size() != 8) return false;
    std::uint64_t v = values[(*next)++];
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = v & 0xff;
    return true;
  };
}

TEST(BackoffTest, JitterIsUniformOverTheRangeAndZeroOnFailure) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::uint64_t range = 5'000'000'000;
  // The largest value without bias: the last one of the last whole range.
  const std::uint64_t last_fair = kMax - (kMax % range + 1) % range;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> values;
    Nanos want;
  };
  // These cases assume a jitter span equal to range, 5s. Draws above last_fair are redrawn, and
  // four biased draws in a row give zero without reading the fifth value.
  const Case cases[] = {
      {"zero", {0}, 0ns},
      {"inside the range", {1'234'567'890}, 1'234'567'890ns},
      {"wraps by the range", {range + 7}, 7ns},
      {"last fair value gives the top", {last_fair}, 4'999'999'999ns},
      {"biased value is drawn again", {last_fair + 1, 42}, 42ns},
      {"a source stuck in the biased tail gives up", {kMax, kMax, kMax, kMax, 42}, 0ns},
      {"failing source", {}, 0ns},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Jitter(kStreamBackoffJitter, Values(c.values)), c.want) << c.name;
  }
  // A zero span gives zero whatever the source holds.
  EXPECT_EQ(Jitter(0ns, Values({5})), 0ns);
}

// What the jitter draws from while the kernel's pool is not ready: hubs that
// restart together (same clocks, same pid) draw apart by their identity, and
// a generator does not repeat itself.
TEST(BackoffTest, TheFallbackGeneratorDrawsApartPerHubAndPerDraw) {
  auto first = [](std::string_view identity) {
    FallbackRandom r({.steady = 1, .wall = 2, .pid = 3, .identity = identity});
    std::array<std::uint8_t, 13> bytes{};  // not a whole number of words
    r.Fill(bytes);
    return bytes;
  };
  // Fixed inputs make the generator deterministic: the same identity repeats its bytes, and
  // another identity changes them.
  EXPECT_EQ(first("hub-a"), first("hub-a"));
  EXPECT_NE(first("hub-a"), first("hub-b"));

  FallbackRandom r(FallbackRandom::Now("hub-a"));
  std::array<std::uint8_t, 8> one{}, two{};
  r.Fill(one);
  r.Fill(two);
  EXPECT_NE(one, two);
}

TEST(BackoffTest, StreamBackoffAddsJitterToTheInitialDelayOnly) {
  // 5s initial plus 1'500'000'000ns of jitter gives 6500ms; the repeated and final delays carry no
  // jitter.
  auto fixed = NewStreamBackoff(5s, 30s, 2min, 1, 1, Values({1'500'000'000}));
  EXPECT_EQ(fixed->Next(), 6500ms);
  EXPECT_EQ(fixed->Next(), 30s);
  EXPECT_EQ(fixed->Next(), 2min);

  // A failing source gives zero jitter, so the initial delay stays 5s.
  auto failing = NewStreamBackoff(5s, 30s, 2min, 1, 1, Values({}));
  EXPECT_EQ(failing->Next(), 5s);

  std::vector<Nanos> seen;
  for (int i = 0; i < 50; ++i) {
    // The default source is used here; its jitter stays below the 5s span, so the initial delay
    // lies in [5s, 10s).
    Nanos initial = NewStreamBackoff(5s, 30s, 2min, 3, 5)->Rule().InitialBackoff();
    EXPECT_GE(initial, 5s);
    EXPECT_LT(initial, 10s);
    seen.push_back(initial);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_NE(seen.front(), seen.back()) << "the strong source gave the same jitter 50 times";
}

TEST(BackoffTest, JitterOnTheLongestInitialDelayHoldsAtTheLongestSpan) {
  // "2562047h47m16.854775807s" is a valid setting; the jitter must not wrap
  // it into a negative delay (no wait at all between reconnects).
  auto longest = NewStreamBackoff(Nanos::max(), 30s, 2min, 1, 1, Values({4'999'999'999}));
  // Adding the jitter saturates at Nanos::max() instead of overflowing.
  EXPECT_EQ(longest->Next(), Nanos::max());
  auto near = NewStreamBackoff(Nanos::max() - 2s, 30s, 2min, 1, 1, Values({1'000'000'000}));
  // Max − 2s plus 1s of jitter still fits and gives max − 1s exactly.
  EXPECT_EQ(near->Next(), Nanos::max() - 1s);
}

}  // namespace
}  // namespace plinth
