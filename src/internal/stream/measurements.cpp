/*
 * Turns the supplier's live measurement JSON into a HomeMeasurement and derives a signed net power
 * from its two power readings. The parser looks each JSON key up in a table that maps it to a
 * member pointer and a type rule, then stamps the quantity with the caller's time.
 * SinglePowerValue later judges freshness by those stamps against a clock.
 */
#include "internal/stream/measurements.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "kovobus/util/time_format.h"

namespace enmira {
namespace {

// One JSON key and the quantity it fills; `integer` demands a JSON integer rather than any number.
struct Field {
  std::string_view key;
  Measurement HomeMeasurement::*quantity;
  bool integer;
};

constexpr Field kFields[] = {
    {"power", &HomeMeasurement::PowerConsumption, false},
    {"powerProduction", &HomeMeasurement::PowerProduction, false},
    {"lastMeterConsumption", &HomeMeasurement::EnergyConsumption, false},
    {"lastMeterProduction", &HomeMeasurement::EnergyProduction, false},
    {"voltagePhase1", &HomeMeasurement::VoltageL1, false},
    {"voltagePhase2", &HomeMeasurement::VoltageL2, false},
    {"voltagePhase3", &HomeMeasurement::VoltageL3, false},
    {"currentL1", &HomeMeasurement::CurrentL1, false},
    {"currentL2", &HomeMeasurement::CurrentL2, false},
    {"currentL3", &HomeMeasurement::CurrentL3, false},
    {"signalStrength", &HomeMeasurement::SignalStrength, true},
};

// A linear scan over eleven entries; nullptr for an unknown key, which the parser skips.
const Field* FindField(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

}  // namespace

kovobus::Result<double> HomeMeasurement::SinglePowerValue(std::chrono::nanoseconds max_age,
                                                          const kovobus::Clock& clock) const {
  const kovobus::TimePoint now = clock.Now();
  // A zero `At` never counts. With max_age 10 s, a reading stamped 12 s before now is stale.
  auto fresh = [&](const Measurement& m) { return m.HasValue() && now - m.At <= max_age; };
  const bool consumption = fresh(PowerConsumption);
  const bool production = fresh(PowerProduction);
  if (!consumption && !production) {
    return kovobus::Failf("deprecated power meas from {}",
                          kovobus::FormatDateTime(PowerConsumption.At));
  }
  // Consumption wins when both are fresh: consumption 500 with production 300 gives 500.
  // Consumption 0 with production 300 gives -300. Both 0 gives 0.
  if (consumption && PowerConsumption.Val > 0) return PowerConsumption.Val;
  if (production && PowerProduction.Val > 0) return -PowerProduction.Val;
  return 0.0;
}

kovobus::Result<HomeMeasurement> ParseLiveMeasurement(const nlohmann::json& live,
                                                      kovobus::TimePoint now) {
  HomeMeasurement m;
  if (live.is_null()) return kovobus::Fail(kovobus::Error("invalid input"));
  if (!live.is_object()) {
    return kovobus::Failf("liveMeasurement must be an object, not {}", live.type_name());
  }
  bool any = false;
  for (const auto& [key, value] : live.items()) {
    const Field* field = FindField(key);
    // Null values are skipped like absent keys, so they do not set `any`.
    if (field == nullptr || value.is_null()) continue;
    if (field->integer ? !value.is_number_integer() : !value.is_number()) {
      return kovobus::Failf("liveMeasurement {} must be {}, not {}", key,
                            field->integer ? "an integer" : "a number", value.type_name());
    }
    Measurement& q = m.*field->quantity;
    // Integer values are stored as double as well.
    q.Val = value.get<double>();
    q.At = now;
    any = true;
  }
  // An object holding only unknown or null keys fails just as a null input does.
  if (!any) return kovobus::Fail(kovobus::Error("invalid input"));
  return m;
}

}  // namespace enmira
