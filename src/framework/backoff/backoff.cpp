/*
 * Computes retry delays and supplies the random bytes for their jitter. Backoff maps a failure
 * count to one of three delays; Stateful counts failures under its mutex and asks Backoff for each
 * delay. StrongRandomBytes reads from getrandom and, when that fails, fills the rest from a
 * process-wide fallback generator created on first use or by SeedFallbackRandom. Jitter turns
 * eight random bytes into an unbiased offset, and NewStreamBackoff adds one such offset to the
 * initial delay when it builds the backoff.
 */
#include "framework/backoff/backoff.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "kovobus/util/log.h"
#include "kovobus/util/time_arith.h"

namespace plinth {

Nanos Backoff::Delay(std::uint32_t failures) const {
  // E.g. with counts 2 and 3: failures 0 to 2 give the initial delay, 3 to 5 the repeated one (5 -
  // 2 = 3 is not above 3), and 6 on the final one.
  if (failures <= initialFailureCount_) return initialBackoff_;
  // The subtraction cannot wrap, since failures is above the initial count once the first test has
  // passed.
  if (failures - initialFailureCount_ > repeatedFailureCount_) return finalBackoff_;
  return repeatedBackoff_;
}

Nanos Stateful::Next() {
  std::lock_guard lock(m_);
  // Stamped under the same lock as the count, so LastFailure and Failures describe the same call.
  lastFailure_ = clock_.Now();
  // Saturates instead of wrapping back into the initial phase after 2^32
  // failures.
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  return backoff_.Delay(failures_);
}

void Stateful::Reset() {
  std::lock_guard lock(m_);
  lastFailure_ = kovobus::kZeroTime;
  failures_ = 0;
}

kovobus::TimePoint Stateful::LastFailure() const {
  std::lock_guard lock(m_);
  return lastFailure_;
}

std::uint32_t Stateful::Failures() const {
  std::lock_guard lock(m_);
  return failures_;
}

FallbackRandom::Seed FallbackRandom::Now(std::string_view identity) {
  return Seed{
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
      static_cast<std::uint64_t>(::getpid()), identity};
}

FallbackRandom::FallbackRandom(const Seed& seed) {
  std::vector<std::uint32_t> material;
  for (std::uint64_t v :
       {seed.steady, seed.wall, seed.pid,
        static_cast<std::uint64_t>(std::hash<std::string_view>{}(seed.identity))}) {
    // Each 64-bit value gives its low and high halves, so no seed bits are lost to seed_seq's
    // 32-bit words.
    material.push_back(static_cast<std::uint32_t>(v));
    material.push_back(static_cast<std::uint32_t>(v >> 32));
  }
  std::seed_seq sequence(material.begin(), material.end());
  generator_.seed(sequence);
}

void FallbackRandom::Fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  // Each generator output fills up to eight bytes, lowest byte first; when the length is not a
  // multiple of eight, the high bytes of the last output go unused.
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t v = generator_();
    for (std::size_t j = i; j < out.size() && j < i + 8; ++j, v >>= 8) {
      out[j] = static_cast<std::uint8_t>(v);
    }
  }
}

namespace {

// Never destroyed: threads may still draw jitter while the process exits.
struct Fallback {
  std::mutex mu;
  std::unique_ptr<FallbackRandom> random;  // guarded by mu
};
Fallback& TheFallback() {
  static auto* fallback = new Fallback();
  return *fallback;
}

void FillFromFallback(std::span<std::uint8_t> out) {
  Fallback& f = TheFallback();
  std::lock_guard lock(f.mu);
  // Seeded without an identity on first use if SeedFallbackRandom has not run yet; a later
  // SeedFallbackRandom replaces this generator.
  if (!f.random) f.random = std::make_unique<FallbackRandom>(FallbackRandom::Now(""));
  f.random->Fill(out);
}

}  // namespace

void SeedFallbackRandom(std::string_view identity) {
  Fallback& f = TheFallback();
  std::lock_guard lock(f.mu);
  f.random = std::make_unique<FallbackRandom>(FallbackRandom::Now(identity));
}

bool StrongRandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  int interruptions = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, GRND_NONBLOCK);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR && ++interruptions < 8) {
      continue;
    } else {
      kovobus::log::With({{"error", n < 0 ? std::strerror(errno) : "no bytes"}})
          .Warnf("[plinth] Strong random source failed");
      // Only the bytes not yet filled come from the fallback; those already read from the kernel
      // are kept.
      FillFromFallback(out.subspan(done));
      // Every path of this function returns true, since the fallback always fills what the kernel
      // did not.
      return true;
    }
  }
  return true;
}

Nanos Jitter(Nanos limit, const RandomSource& random) {
  if (limit.count() <= 0) return Nanos::zero();
  const auto range = static_cast<std::uint64_t>(limit.count());
  // Values from the largest multiple of the range on would favour the low
  // end; they are drawn again. A real source lands there with a chance
  // below one in a billion per draw, so a source that keeps doing it is
  // broken and counts as failing.
  const std::uint64_t excess = (std::numeric_limits<std::uint64_t>::max() % range + 1) % range;
  // E.g. range 10: (2^64 - 1) mod 10 is 5, so excess is 6 and values 0 to bound number 2^64 - 6, a
  // multiple of 10. A power-of-two range gives excess 0, so no value is drawn again.
  const std::uint64_t bound = std::numeric_limits<std::uint64_t>::max() - excess;
  // At most four draws; a source that reports failure on any draw gives zero jitter at once.
  for (int draw = 0; draw < 4; ++draw) {
    std::array<std::uint8_t, 8> bytes{};
    if (!random(bytes)) return Nanos::zero();
    std::uint64_t value = 0;
    // The eight bytes are read big-endian into one 64-bit value.
    for (std::uint8_t b : bytes) value = value << 8 | b;
    if (value <= bound) return Nanos(static_cast<Nanos::rep>(value % range));
  }
  kovobus::log::Warnf("[plinth] Random source gives no usable values, no jitter");
  return Nanos::zero();
}

std::unique_ptr<Stateful> NewStreamBackoff(Nanos initial_backoff, Nanos repeated_backoff,
                                           Nanos final_backoff, std::uint32_t initial_failure_count,
                                           std::uint32_t repeated_failure_count,
                                           const RandomSource& random,
                                           const kovobus::Clock& clock) {
  // Saturates: the initial delay is a setting that may already be the
  // longest span there is.
  Backoff backoff(kovobus::SaturatingAdd(initial_backoff, Jitter(kStreamBackoffJitter, random)),
                  repeated_backoff, final_backoff, initial_failure_count, repeated_failure_count);
  // The jitter is drawn once here, so every Next of this backoff uses the same jittered initial
  // delay.
  return std::make_unique<Stateful>(backoff, clock);
}

Backoff ConfigPollBackoff() {
  using namespace std::chrono_literals;
  return Backoff(3s, 60s, 30min, 1, 1);
}

}  // namespace plinth
