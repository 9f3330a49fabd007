// Retry backoff: the time to wait before the next try, from the number of
// consecutive failures, in three phases (a short delay for the first few
// failures, a longer one for some more, a final one for all after those).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string_view>

#include "kovobus/util/clock.h"

namespace plinth {

using Nanos = std::chrono::nanoseconds;

// The delay rule. Immutable; any thread may call Delay.
class Backoff {
 public:
  Backoff(Nanos initial_backoff, Nanos repeated_backoff, Nanos final_backoff,
          std::uint32_t initial_failure_count, std::uint32_t repeated_failure_count)
      : initialBackoff_(initial_backoff),
        repeatedBackoff_(repeated_backoff),
        finalBackoff_(final_backoff),
        initialFailureCount_(initial_failure_count),
        repeatedFailureCount_(repeated_failure_count) {}

  // Failures 0 … I give the initial delay, I+1 … I+R the repeated one, and
  // from I+R+1 on the final one (I, R: the two counts). With both counts 0
  // every failure from the first on gets the final delay.
  Nanos Delay(std::uint32_t failures) const;

  Nanos InitialBackoff() const { return initialBackoff_; }
  Nanos RepeatedBackoff() const { return repeatedBackoff_; }
  Nanos FinalBackoff() const { return finalBackoff_; }
  std::uint32_t InitialFailureCount() const { return initialFailureCount_; }
  std::uint32_t RepeatedFailureCount() const { return repeatedFailureCount_; }

 private:
  Nanos initialBackoff_;
  Nanos repeatedBackoff_;
  Nanos finalBackoff_;
  std::uint32_t initialFailureCount_;
  std::uint32_t repeatedFailureCount_;
};

// A backoff that counts the consecutive failures itself. Next and Reset may
// be called from any thread; each call is atomic with respect to the others.
class Stateful {
 public:
  // `clock` stamps the failures and must outlive this object.
  explicit Stateful(Backoff backoff, const kovobus::Clock& clock = kovobus::SystemClock())
      : backoff_(backoff), clock_(clock) {}
  Stateful(const Stateful&) = delete;
  Stateful& operator=(const Stateful&) = delete;

  // Counts one more failure and gives its delay: the first Next after
  // construction or Reset gives Delay(1).
  Nanos Next();

  // Forgets the failures.
  void Reset();

  // When Next was last called; the zero time after construction and Reset.
  kovobus::TimePoint LastFailure() const;
  std::uint32_t Failures() const;
  const Backoff& Rule() const { return backoff_; }

 private:
  const Backoff backoff_;
  const kovobus::Clock& clock_;
  mutable std::mutex m_;  // guards lastFailure_ and failures_
  kovobus::TimePoint lastFailure_ = kovobus::kZeroTime;
  std::uint32_t failures_ = 0;
};

// Fills `out` with random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t> out)>;

// Random bytes from the kernel's cryptographically strong generator
// (getrandom). It is not waited for while the kernel's pool is not yet
// ready early after boot: the failure is logged and the bytes come from the
// process's fallback generator instead (enough for jitter, not for keys).
bool StrongRandomBytes(std::span<std::uint8_t> out);

// A generator for when the kernel's gives nothing: seeded from both clocks,
// the process id and an identity of the machine, so that hubs that restart
// together after a power cut (same clocks, same pids) still draw apart.
class FallbackRandom {
 public:
  struct Seed {
    std::uint64_t steady = 0;  // the clocks' readings, in their own ticks
    std::uint64_t wall = 0;
    std::uint64_t pid = 0;
    std::string_view identity;
  };
  // Seeded from this process's clocks and id, and `identity`.
  static Seed Now(std::string_view identity);

  explicit FallbackRandom(const Seed& seed);
  void Fill(std::span<std::uint8_t> out);

 private:
  std::mutex mu_;
  std::mt19937_64 generator_;
};

// Gives the process's fallback generator the machine's identity (the hub
// id); until then it is seeded without one. Call once, early.
void SeedFallbackRandom(std::string_view identity);

// A duration drawn uniformly from [0, limit) with nanosecond resolution from
// `random`. Zero when `limit` is not positive or the source fails: a missing
// jitter only makes retries less spread out.
Nanos Jitter(Nanos limit, const RandomSource& random);

// Upper bound (exclusive) of the jitter added to a stream backoff's initial
// delay, so that many hubs do not reconnect in step.
inline constexpr Nanos kStreamBackoffJitter = std::chrono::seconds(5);

// The backoff of the live measurement stream's reconnection and of each
// home's resubscription: the three configured delays and two counts, with a
// jitter from [0, 5 s) added to the initial delay.
std::unique_ptr<Stateful> NewStreamBackoff(Nanos initial_backoff, Nanos repeated_backoff,
                                           Nanos final_backoff, std::uint32_t initial_failure_count,
                                           std::uint32_t repeated_failure_count,
                                           const RandomSource& random = StrongRandomBytes,
                                           const kovobus::Clock& clock = kovobus::SystemClock());

// The telemetry configuration poll's subscription backoff: 3 s, then 60 s,
// then 30 min, with one failure in each of the first two phases.
Backoff ConfigPollBackoff();

}  // namespace plinth
