// The controller of a meter thing: answers the meter service's requests for
// readings from the thing's cache of the latest measurement.
//
// Called under the meter service's mutex from the router's threads and from
// the stream manager's loop (through the measurement handler); every read of
// the cache happens under the cache's lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "framework/adapter/service/numericmeter/numericmeter.h"
#include "internal/stream/cache.h"
#include "internal/stream/manager.h"
#include "kovobus/util/clock.h"

namespace enmira {

// The extended values a meter thing declares, in order: those the controller
// answers.
const plinth::adapter::numericmeter::Values& ExtendedValues();

class controller final : public plinth::adapter::numericmeter::Reporter,
                         public plinth::adapter::numericmeter::ExtendedReporter {
 public:
  controller(std::shared_ptr<stream::Manager> manager, std::shared_ptr<Cache> cache,
             std::string home_id, const kovobus::Clock& clock = kovobus::SystemClock())
      : manager_(std::move(manager)),
        cache_(std::move(cache)),
        homeID_(std::move(home_id)),
        clock_(clock) {}

  // The net power in "W" (exactly; letter case counts) from power readings at
  // most 2 minutes old.
  kovobus::Result<double> MeterReport(const plinth::adapter::numericmeter::Unit& unit) override;
  // The named values whose readings are fresh enough; unknown names are
  // logged and skipped. Fails, with what it found, when nothing is left.
  kovobus::Result<plinth::adapter::numericmeter::ValuesReport> MeterExtendedReport(
      const plinth::adapter::numericmeter::Values& values) override;

 private:
  kovobus::Result<> CheckConnected() const;

  const std::shared_ptr<stream::Manager> manager_;
  const std::shared_ptr<Cache> cache_;
  const std::string homeID_;
  const kovobus::Clock& clock_;
};

}  // namespace enmira
