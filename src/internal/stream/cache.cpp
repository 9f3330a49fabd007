/*
 * Merges partial readings into the cached record under its mutex, and decides when a quantity is
 * due for a report: on its first report, when the steady-clock interval has run out, or when the
 * value moved. A report is then recorded on the quantity's entry.
 */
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
                  std::chrono::nanoseconds max_interval, kovobus::SteadyPoint now) {
  if (!next.HasValue()) return false;
  if (!previous.lastReportedSteady || now - *previous.lastReportedSteady > max_interval) {
    return true;
  }
  // The comparison is strict: with threshold 0.5, previous 1.0 and next 1.5, the quantity is not
  // reported. A next value of 1.6 is reported.
  return std::abs(previous.Val - next.Val) > threshold;
}

void registerReport(Measurement& reported, const Measurement& m, kovobus::TimePoint now,
                    kovobus::SteadyPoint steady_now) {
  reported = m;
  reported.lastReportedAt = now;
  // The steady stamp is the one shouldReport measures intervals from, so wall-clock jumps do not
  // force or delay reports.
  reported.lastReportedSteady = steady_now;
}

}  // namespace enmira
