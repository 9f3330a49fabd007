// The latest known value of every quantity of a home, and the two rules with
// which the measurement handler decides and records reports.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "internal/stream/measurements.h"

namespace enmira {

// Shared between one writer (the measurement handler) and the readers of the
// meter thing. Read the record only between Lock and Unlock (or under a
// CacheLock).
class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // The cached record, never absent; its HomeID stays empty. Takes no lock.
  virtual HomeMeasurement& Measurement() = 0;
  // Takes the lock and, for every quantity `m` carries (`At` set), replaces
  // the cached one (value, `At` and `lastReportedAt`); the others keep their
  // value.
  virtual void SetMeasurement(const HomeMeasurement& m) = 0;
};

// Holds a cache's lock for a scope.
class CacheLock {
 public:
  explicit CacheLock(Cache& cache) : cache_(cache) { cache_.Lock(); }
  ~CacheLock() { cache_.Unlock(); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  Cache& cache_;
};

class MeasurementCache final : public Cache {
 public:
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }
  HomeMeasurement& Measurement() override { return m_; }
  void SetMeasurement(const HomeMeasurement& m) override;

 private:
  // Every use is exclusive, so a plain mutex serves.
  std::mutex mu_;
  HomeMeasurement m_;
};

// A new cache with every quantity without value.
std::shared_ptr<Cache> NewCache();

// Whether the quantity `next` is due for a report, given the `previous`
// report's entry: never when `next` has no value; always when more than
// `max_interval` passed since the previous report by the steady `now` (or
// there was none); else when the value moved by more than `threshold`.
bool shouldReport(const Measurement& previous, const Measurement& next, double threshold,
                  std::chrono::nanoseconds max_interval, kovobus::SteadyPoint now);

// Records the report of `m`: `reported` becomes `m`, reported at `now`
// (`steady_now` on the steady clock).
void registerReport(Measurement& reported, const Measurement& m, kovobus::TimePoint now,
                    kovobus::SteadyPoint steady_now);

}  // namespace enmira
