// Meter things: one per selected home, a meter reader with one electricity
// meter service "meter_elec" fed by the live measurement stream.
//
// The factory builds the live thing of a persisted entry: the meter service
// (unit "W" and nine extended values, answered by the thing's controller from
// its measurement cache) and the connector that registers the home with the
// stream manager while the thing is registered.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/adapter/adapter.h"
#include "internal/stream/manager.h"
#include "kovobus/util/clock.h"

namespace enmira {

namespace config {
class Service;
}  // namespace config

// What a meter thing's persisted entry keeps as its info.
struct Info {
  std::string DeviceID;      // "device_id": the supplier's home ID
  std::string ProductLabel;  // "product_label": the home's display name
};

void to_json(nlohmann::json& j, const Info& info);
// Missing keys leave their fields; a key of the wrong type, or anything but
// an object (or null), fails.
void from_json(const nlohmann::json& j, Info& info);

// The factory of meter things. `clock` times the meter reports, the
// freshness of readings and the connectivity; it must outlive the factory
// and its things. Create may be called from any thread.
std::shared_ptr<plinth::adapter::ThingFactory> NewThingFactory(
    std::shared_ptr<config::Service> cfg, std::shared_ptr<stream::Manager> manager,
    const kovobus::Clock& clock = kovobus::SystemClock());

}  // namespace enmira
