/*
 * Converts a thing's persisted info to and from JSON and builds the live meter thing from a stored
 * state. Create reads the Info, then makes one cache shared by a controller, which answers meter
 * reads, and a connector, which registers the home with the stream manager. The meter service
 * takes the controller as its reporter. NewThing receives the service together with the connector
 * and an inclusion report.
 */
#include "internal/enmira/thing.h"

#include "framework/adapter/service/numericmeter/numericmeter.h"
#include "internal/enmira/connector.h"
#include "internal/enmira/controller.h"
#include "internal/stream/cache.h"

namespace enmira {

namespace numericmeter = plinth::adapter::numericmeter;

void to_json(nlohmann::json& j, const Info& info) {
  j = nlohmann::json{{"device_id", info.DeviceID}, {"product_label", info.ProductLabel}};
}

void from_json(const nlohmann::json& j, Info& info) {
  // Null leaves `info` untouched, so a thing stored without info keeps the caller's defaults.
  if (j.is_null()) return;
  // find() on a string or a list finds nothing: without this check any
  // stored value would read as an empty record.
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("thing info must be an object, not ") + j.type_name(), &j);
  }
  // A null field counts as missing. A present field of another type makes get_to throw.
  if (auto it = j.find("device_id"); it != j.end() && !it->is_null()) it->get_to(info.DeviceID);
  if (auto it = j.find("product_label"); it != j.end() && !it->is_null()) {
    it->get_to(info.ProductLabel);
  }
}

namespace {

using namespace std::chrono_literals;
using plinth::adapter::PublisherPtr;
using plinth::adapter::ThingPtr;
using plinth::adapter::ThingStatePtr;

constexpr const char* kProductName = "Enmira Pulse";

class thingFactory final : public plinth::adapter::ThingFactory {
 public:
  thingFactory(std::shared_ptr<config::Service> cfg, std::shared_ptr<stream::Manager> manager,
               const kovobus::Clock& clock)
      : cfg_(std::move(cfg)), manager_(std::move(manager)), clock_(clock) {}

  kovobus::Result<ThingPtr> Create(plinth::adapter::Adapter& adapter, PublisherPtr publisher,
                                   ThingStatePtr state) override {
    Info info;
    // A failed read stops creation before any cache or service is built.
    if (auto read = state->Info(info); !read) return kovobus::Fail(read.error());

    auto cache = NewCache();
    // The stored DeviceID is the supplier's home ID. The controller and the connector both use it
    // as the key for their stream manager lookups.
    auto reporter = std::make_shared<controller>(manager_, cache, info.DeviceID, clock_);
    // The service specification and the inclusion report share the one group "ch_0", so both name
    // the same channel.
    const std::vector<std::string> groups = {"ch_0"};
    auto specification = numericmeter::Specification(
        "meter_elec", adapter.Name(), adapter.Address(), state->Address(), groups,
        numericmeter::Units{"W"}, {numericmeter::WithExtendedValues(ExtendedValues())});
    auto meter = numericmeter::NewService(
        publisher,
        {specification, reporter, plinth::adapter::cache::ReportAtLeastEvery(28s, clock_)}, clock_);

    auto report = std::make_shared<plinth::adapter::ThingInclusionReport>();
    report->Address = state->Address();
    report->Groups = groups;
    report->ProductName = kProductName;
    report->ProductHash = "Enmira - Enmira - Enmira Pulse";
    report->ProductId = kProductName;
    report->ManufacturerId = "Enmira";
    report->DeviceId = info.DeviceID;
    report->CommTechnology = "cloud";
    report->PowerSource = "ac";

    // The connector gets the same cache as the controller. Connect hands it to the measurement
    // handler, so the controller and Connectivity read what that handler stores.
    auto link = std::make_shared<connector>(manager_, info.DeviceID, cache, clock_);
    return plinth::adapter::NewThing(std::move(publisher), std::move(state),
                                     {std::move(link), std::move(report), nullptr}, {meter},
                                     clock_);
  }

 private:
  // Held for the things' future settings; nothing reads it yet.
  const std::shared_ptr<config::Service> cfg_;
  const std::shared_ptr<stream::Manager> manager_;
  const kovobus::Clock& clock_;
};

}  // namespace

std::shared_ptr<plinth::adapter::ThingFactory> NewThingFactory(
    std::shared_ptr<config::Service> cfg, std::shared_ptr<stream::Manager> manager,
    const kovobus::Clock& clock) {
  return std::make_shared<thingFactory>(std::move(cfg), std::move(manager), clock);
}

}  // namespace enmira
