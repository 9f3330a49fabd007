// One home's live readings, as they travel from the stream client through the
// stream manager to the home's meter thing.
#pragma once

#include <array>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "kovobus/util/clock.h"
#include "kovobus/util/error.h"

namespace enmira {

// One quantity.
struct Measurement {
  kovobus::TimePoint At = kovobus::kZeroTime;  // when received; zero: no value
  // When the value was last reported; zero: never. Only the measurement
  // handler's record of reports uses it, with the steady reading of the same
  // moment, which the "report at least every" rule counts from (a wall clock
  // set back must not hold reports back).
  kovobus::TimePoint lastReportedAt = kovobus::kZeroTime;
  double Val = 0;
  std::optional<kovobus::SteadyPoint> lastReportedSteady;  // with lastReportedAt

  bool HasValue() const { return !kovobus::IsZeroTime(At); }
  friend bool operator==(const Measurement&, const Measurement&) = default;
};

// One home's readings. A quantity a reading did not carry has a zero `At`.
// Handed over whole between threads; after the hand-over only the receiver
// uses it.
struct HomeMeasurement {
  std::string HomeID;
  Measurement PowerConsumption;   // drawn from the grid, W
  Measurement PowerProduction;    // fed into the grid, W
  Measurement EnergyConsumption;  // imported energy meter register, kWh
  Measurement EnergyProduction;   // exported energy meter register, kWh
  Measurement VoltageL1;          // V
  Measurement VoltageL2;
  Measurement VoltageL3;
  Measurement CurrentL1;  // A
  Measurement CurrentL2;
  Measurement CurrentL3;
  Measurement SignalStrength;  // of the supplier's meter reader, dBm

  // The signed net power: the consumption while the home draws power, the
  // production negated while it feeds in, else 0. A power reading counts only
  // when it is at most `max_age` old by `clock`; with neither fresh, fails
  // with "deprecated power meas from <PowerConsumption.At>" (local date and
  // time to the second).
  kovobus::Result<double> SinglePowerValue(
      std::chrono::nanoseconds max_age, const kovobus::Clock& clock = kovobus::SystemClock()) const;

  friend bool operator==(const HomeMeasurement&, const HomeMeasurement&) = default;
};

// The eleven quantities in record order, for code that treats them alike.
inline constexpr std::array<Measurement HomeMeasurement::*, 11> kQuantities = {
    &HomeMeasurement::PowerConsumption,  &HomeMeasurement::PowerProduction,
    &HomeMeasurement::EnergyConsumption, &HomeMeasurement::EnergyProduction,
    &HomeMeasurement::VoltageL1,         &HomeMeasurement::VoltageL2,
    &HomeMeasurement::VoltageL3,         &HomeMeasurement::CurrentL1,
    &HomeMeasurement::CurrentL2,         &HomeMeasurement::CurrentL3,
    &HomeMeasurement::SignalStrength,
};

// Reads the supplier's `liveMeasurement` object: every known key with a
// number sets its quantity's value and `At` = `now`; absent and null keys
// leave the quantity without value, unknown keys are ignored. The home
// identifier stays empty. Fails with "invalid input" when no quantity has a
// value (also for a null object), and names the key when a value is not a
// number (`signalStrength` must be an integer).
kovobus::Result<HomeMeasurement> ParseLiveMeasurement(const nlohmann::json& live,
                                                      kovobus::TimePoint now);

// Receives the measurements of one registered home, one at a time, on the
// stream manager's event loop.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual kovobus::Result<> HandleMeasurement(const HomeMeasurement& m) = 0;
};

}  // namespace enmira
