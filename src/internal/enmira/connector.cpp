/*
 * Maps one home's stream registration and cached signal strength onto the framework's connector
 * calls. Connect and Disconnect register and unregister the home ID with the shared stream
 * manager. Connectivity and Ping ask that manager whether the feed is live, and Connectivity also
 * reads the cache under its lock.
 */
#include "internal/enmira/connector.h"

#include "internal/stream/handler.h"

namespace enmira {

using plinth::adapter::ConnectivityDetails;
using plinth::adapter::PingDetails;

// Each band excludes its lower bound: -50 is "strong", -49.9 is "very_strong", and -100 or below
// is "no_signal".
std::string SignalQuality(double dbm) {
  // A NaN fails every comparison and ends at "no_signal".
  if (dbm > -50) return "very_strong";
  if (dbm > -60) return "strong";
  if (dbm > -70) return "good";
  if (dbm > -80) return "ok";
  if (dbm > -90) return "poor";
  if (dbm > -100) return "very_poor";
  return "no_signal";
}

void connector::Connect(plinth::adapter::Thing& thing) {
  manager_->Register(homeID_, NewMeasurementHandler(thing, cache_, clock_));
}

void connector::Disconnect(plinth::adapter::Thing&) { manager_->Unregister(homeID_); }

std::shared_ptr<ConnectivityDetails> connector::Connectivity() {
  auto details = std::make_shared<ConnectivityDetails>(
      ConnectivityDetails{"DOWN", std::nullopt, "no_signal", "indirect"});
  if (!manager_->Connected(homeID_)) return details;
  details->ConnStatus = "UP";
  details->ConnQuality = "undefined";
  CacheLock lock(*cache_);
  const Measurement& signal = cache_->Measurement().SignalStrength;
  // While the feed is UP, a missing reading or one older than an hour leaves the quality
  // "undefined".
  if (signal.HasValue() && clock_.Now() - signal.At <= std::chrono::hours(1)) {
    details->ConnQuality = SignalQuality(signal.Val);
  }
  return details;
}

std::shared_ptr<PingDetails> connector::Ping() {
  return std::make_shared<PingDetails>(
      PingDetails{manager_->Connected(homeID_) ? "SUCCESS" : "FAILED", {}});
}

}  // namespace enmira
