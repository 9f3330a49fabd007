// The persisted telemetry settings, kept in the framework configuration
// record under the key "telemetry".
//
//   {"enabled":true,"enabled_at":"2024-05-01T12:30:45.5+02:00","validity":3600000000000,
//    "suppressed":{"domains":["panic"],"events":null}}
//
// `enabled` is left out when false, `validity` (nanoseconds) when zero and
// `suppressed` when absent; `enabled_at` is always written, the zero time
// when telemetry is off. A suppression list keeps the difference between
// absent (null) and empty ([]).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/storage/record_json.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"

namespace plinth::config {

// What one service suppresses. Both lists empty or absent: every event;
// otherwise an event whose domain is in `Domains` or whose name is in `Events`.
struct SuppressedEntry {
  std::optional<std::vector<std::string>> Domains;
  std::optional<std::vector<std::string>> Events;

  friend bool operator==(const SuppressedEntry&, const SuppressedEntry&) = default;
};

struct TelemetryConfig {
  bool Enabled = false;
  kovobus::TimePoint EnabledAt = kovobus::kZeroTime;  // start of the validity window
  kovobus::Nanos Validity{0};                         // zero or negative: the default window
  std::optional<SuppressedEntry> Suppressed;

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

template <typename Json>
void to_json(Json& j, const SuppressedEntry& e) {
  j = Json::object();
  storage::WriteKey(j, "domains", e.Domains);
  storage::WriteKey(j, "events", e.Events);
}

template <typename Json>
void from_json(const Json& j, SuppressedEntry& e) {
  storage::ReadKey(j, "domains", e.Domains);
  storage::ReadKey(j, "events", e.Events);
}

template <typename Json>
void to_json(Json& j, const TelemetryConfig& t) {
  j = Json::object();
  if (t.Enabled) storage::WriteKey(j, "enabled", t.Enabled);
  storage::WriteKey(j, "enabled_at", t.EnabledAt);
  if (t.Validity != kovobus::Nanos::zero()) storage::WriteKey(j, "validity", t.Validity);
  if (t.Suppressed) storage::WriteKey(j, "suppressed", t.Suppressed);
}

template <typename Json>
void from_json(const Json& j, TelemetryConfig& t) {
  storage::ReadKey(j, "enabled", t.Enabled);
  storage::ReadKey(j, "enabled_at", t.EnabledAt);
  storage::ReadKey(j, "validity", t.Validity);
  storage::ReadKey(j, "suppressed", t.Suppressed);
}

}  // namespace plinth::config
