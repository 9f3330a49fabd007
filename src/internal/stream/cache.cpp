#include "internal/stream/cache.h"

#include <cmath>

namespace enmira {

void MeasurementCache::SetMeasurement(const HomeMeasurement& m) {
  std::lock_guard lock(mu_);
  for (auto quantity : kQuantities) {
    if ((m.*quantity).HasValue()) m_.*quantity = m.*quantity;
  }
}

std::shared_ptr<Cache> NewCache() { return std::make_shared<MeasurementCache>(); }

bool shouldReport(const Measurement& previous, const Measurement& next, double threshold,
                  std::chrono::nanoseconds max_interval, kovobus::TimePoint now) {
  if (!next.HasValue()) return false;
  // The zero time is the earliest representable instant: subtracting it
  // would overflow, and "never reported" is due anyway.
  if (kovobus::IsZeroTime(previous.lastReportedAt) ||
      now - previous.lastReportedAt > max_interval) {
    return true;
  }
  return std::abs(previous.Val - next.Val) > threshold;
}

void registerReport(Measurement& reported, const Measurement& m, kovobus::TimePoint now) {
  reported = m;
  reported.lastReportedAt = now;
}

}  // namespace enmira
