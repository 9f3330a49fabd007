// The measurement handler of a meter thing: decides, quantity by quantity,
// when a new reading is worth a report on the bus, keeps the thing's cache
// filled with the newest values, and asks the thing's electricity meter
// service to publish the reports (the service asks the thing's controller
// for the numbers, which read the same cache).
//
// A quantity is due when its value moved by more than its threshold since it
// was last reported, or when its last report is older than its maximum
// interval:
//
//   power consumption       75 W     15 s    meter report "W"
//   power production        75 W     20 s    extended "p_export"
//   energy consumption      0.1 kWh  10 min  extended "e_import"
//   energy production       0.1 kWh  10 min  extended "e_export"
//   voltage L1..L3          5 V      5 min   "u1".."u3", all phases the reading carries
//   current L1..L3          0.3 A    20 s    "i1".."i3", all phases the reading carries
//
// The signal strength is only logged when it changes. A quantity counts as
// reported once the meter service accepted the call, whether or not its own
// rules let the message out.
//
// HandleMeasurement runs on the stream client's I/O loop, one reading at a
// time: it must not wait for that loop. The handler's own record of reports is private to it.
#pragma once

#include <memory>

#include "framework/adapter/thing.h"
#include "internal/stream/cache.h"
#include "internal/stream/measurements.h"
#include "kovobus/util/clock.h"

namespace enmira {

// The handler for `thing`'s first "meter_elec" service that is a meter
// service; without one (logged) every reading fails with "no meter elec".
// The handler does not keep the service alive: once the thing has dropped
// it, readings fail the same way. Reads `thing.Services()`, so it must not be
// called under the thing's lock.
// `lastStored` is the thing's cache. `clock` dates the reports and must
// outlive the handler.
std::shared_ptr<Handler> NewMeasurementHandler(
    plinth::adapter::Thing& thing, std::shared_ptr<Cache> lastStored,
    const kovobus::Clock& clock = kovobus::SystemClock());

}  // namespace enmira
