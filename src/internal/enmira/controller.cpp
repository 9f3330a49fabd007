/*
 * Answers meter reads from the cached HomeMeasurement. The plain report gives net power; the
 * extended report looks up named quantities through a table of member pointers, each with its own
 * age limit. Both first require the stream manager to report the home connected and then read the
 * cache under its lock. The extended report copies the measurement out, so the lock is not held
 * while the map is built.
 */
#include "internal/enmira/controller.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "kovobus/util/log.h"

namespace enmira {

namespace numericmeter = plinth::adapter::numericmeter;

namespace {

using namespace std::chrono_literals;

// An extended value, the quantity it reports and how old its reading may be.
struct Freshness {
  std::string_view name;
  Measurement HomeMeasurement::*quantity;
  std::chrono::nanoseconds maxAge;
};

// The array size must match the entries: a tenth entry added without raising it fails to compile.
// The table order is the order ExtendedValues declares.
constexpr std::array<Freshness, 9> kExtendedTable = {{
    {"p_export", &HomeMeasurement::PowerProduction, 2min},
    {"e_import", &HomeMeasurement::EnergyConsumption, 45min},
    {"e_export", &HomeMeasurement::EnergyProduction, 45min},
    {"u1", &HomeMeasurement::VoltageL1, 1h},
    {"u2", &HomeMeasurement::VoltageL2, 1h},
    {"u3", &HomeMeasurement::VoltageL3, 1h},
    {"i1", &HomeMeasurement::CurrentL1, 2min},
    {"i2", &HomeMeasurement::CurrentL2, 2min},
    {"i3", &HomeMeasurement::CurrentL3, 2min},
}};

constexpr auto kPowerMaxAge = 2min;

}  // namespace

const numericmeter::Values& ExtendedValues() {
  // The static is initialised once, even under concurrent first calls, and keeps the table's names
  // in table order.
  static const numericmeter::Values values = [] {
    numericmeter::Values names;
    for (const Freshness& f : kExtendedTable) names.emplace_back(f.name);
    return names;
  }();
  return values;
}

kovobus::Result<> controller::CheckConnected() const {
  if (!manager_->Connected(homeID_)) {
    return kovobus::Failf("websocket connection is inactive, cannot determine actual state");
  }
  return {};
}

kovobus::Result<double> controller::MeterReport(const numericmeter::Unit& unit) {
  // A connection failure is passed on with its own message, before the unit is checked.
  if (auto connected = CheckConnected(); !connected) return kovobus::Fail(connected.error());
  if (unit != "W") return kovobus::Failf("unsupported unit: {}", unit);
  CacheLock lock(*cache_);
  // The two-minute limit and the clock are handed to SinglePowerValue, which works out the net
  // value under the lock.
  return cache_->Measurement().SinglePowerValue(kPowerMaxAge, clock_);
}

kovobus::Result<numericmeter::ValuesReport> controller::MeterExtendedReport(
    const numericmeter::Values& values) {
  if (auto connected = CheckConnected(); !connected) return kovobus::Fail(connected.error());
  HomeMeasurement m;
  {
    CacheLock lock(*cache_);
    m = cache_->Measurement();
  }
  const kovobus::TimePoint now = clock_.Now();
  numericmeter::ValuesReport report;
  for (const numericmeter::Value& name : values) {
    auto known = std::find_if(kExtendedTable.begin(), kExtendedTable.end(),
                              [&](const Freshness& f) { return f.name == name; });
    if (known == kExtendedTable.end()) {
      kovobus::log::Errorf("unsupported extended value: {}", name);
      continue;
    }
    const Measurement& q = m.*known->quantity;
    // Example: an e_import read 50 minutes ago exceeds its 45min limit and is left out. A stale
    // value is skipped silently, while an unknown name is also logged.
    if (q.HasValue() && now - q.At <= known->maxAge) report[name] = q.Val;
  }
  // This fails when every requested name is unknown or stale, and also when `values` is empty.
  if (report.empty()) return kovobus::Failf("no measurement for meter extended report");
  return report;
}

}  // namespace enmira
