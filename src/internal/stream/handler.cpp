/*
 * Implements the measurement handler. Each reading is stored in the shared cache, then compared
 * quantity by quantity against a private cache of what was last reported, to decide which reports
 * are due. Decisions are made under the report cache's lock, and the reports are sent after it is
 * released. Only quantities whose report call succeeded are recorded back as reported, so failed
 * ones stay due. Power consumption goes out as its own meter report; the other due quantities are
 * gathered into one extended report, named by Extended entries.
 */
#include "internal/stream/handler.h"

#include <array>
#include <optional>
#include <vector>

#include "framework/adapter/service/numericmeter/numericmeter.h"
#include "kovobus/util/log.h"

namespace enmira {
namespace {

using namespace std::chrono_literals;
using plinth::adapter::numericmeter::Values;

// The minimum changes that shouldReport weighs, together with the maximum intervals passed beside
// them.
constexpr double kMinRepChangeEnergy = 0.1;   // kWh
constexpr double kMinRepChangePower = 75;     // W
constexpr double kMinRepChangeCurrent = 0.3;  // A
constexpr double kMinRepChangeVoltage = 5;    // V

// An extended value and the quantity it reports.
struct Extended {
  // The value name put in the extended report.
  const char* name;
  // Selects which Measurement of a HomeMeasurement this entry tracks, so one entry drives the due
  // check, the report and Register.
  Measurement HomeMeasurement::*quantity;
};

constexpr std::array<Extended, 3> kVoltages = {{{"u1", &HomeMeasurement::VoltageL1},
                                                {"u2", &HomeMeasurement::VoltageL2},
                                                {"u3", &HomeMeasurement::VoltageL3}}};
constexpr std::array<Extended, 3> kCurrents = {{{"i1", &HomeMeasurement::CurrentL1},
                                                {"i2", &HomeMeasurement::CurrentL2},
                                                {"i3", &HomeMeasurement::CurrentL3}}};

class measurementHandler final : public Handler {
 public:
  measurementHandler(std::shared_ptr<plinth::adapter::numericmeter::Service> meterElec,
                     std::shared_ptr<Cache> lastStored, const kovobus::Clock& clock)
      : meterElec_(std::move(meterElec)),
        lastStored_(std::move(lastStored)),
        lastReported_(NewCache()),
        clock_(clock) {}

  kovobus::Result<> HandleMeasurement(const HomeMeasurement& m) override {
    // Locked once per reading. Once the service is gone, the reading fails before either cache is
    // touched.
    auto meter = meterElec_.lock();
    if (!meter) return kovobus::Failf("no meter elec");
    // Stored before any decision, so the cache holds the newest values even when reports fail.
    lastStored_->SetMeasurement(m);

    bool power_due = false;
    std::vector<Extended> collected;
    {
      // Held only while deciding; the meter service is called after this scope ends, with no cache
      // lock held.
      CacheLock lock(*lastReported_);
      HomeMeasurement& r = lastReported_->Measurement();
      const kovobus::SteadyPoint now = clock_.SteadyNow();
      auto due = [&](Measurement HomeMeasurement::*q, double threshold,
                     std::chrono::nanoseconds interval) {
        return shouldReport(r.*q, m.*q, threshold, interval, now);
      };
      // All phases the reading carries, when any one phase is due.
      auto phases = [&](const std::array<Extended, 3>& table, double threshold,
                        std::chrono::nanoseconds interval) {
        bool any = false;
        for (const Extended& e : table) {
          if (due(e.quantity, threshold, interval)) {
            any = true;
            break;
          }
        }
        // For example, if only the L2 voltage moved by 6 V, u1, u2 and u3 are all collected, each
        // one only if this reading carries it.
        if (!any) return;
        for (const Extended& e : table) {
          if ((m.*e.quantity).HasValue()) collected.push_back(e);
        }
      };

      power_due = due(&HomeMeasurement::PowerConsumption, kMinRepChangePower, 15s);
      if (due(&HomeMeasurement::PowerProduction, kMinRepChangePower, 20s)) {
        collected.push_back({"p_export", &HomeMeasurement::PowerProduction});
      }
      if (due(&HomeMeasurement::EnergyConsumption, kMinRepChangeEnergy, 10min)) {
        kovobus::log::Debugf("{:.1f}kWh", m.EnergyConsumption.Val);
        collected.push_back({"e_import", &HomeMeasurement::EnergyConsumption});
      }
      if (due(&HomeMeasurement::EnergyProduction, kMinRepChangeEnergy, 10min)) {
        collected.push_back({"e_export", &HomeMeasurement::EnergyProduction});
      }
      phases(kVoltages, kMinRepChangeVoltage, 5min);
      phases(kCurrents, kMinRepChangeCurrent, 20s);
      // Signal strength is never sent. The report cache is updated here only so that the next
      // change is logged; values below -79 are logged as warnings.
      if (m.SignalStrength.HasValue() && m.SignalStrength.Val != r.SignalStrength.Val) {
        const auto level =
            m.SignalStrength.Val < -79 ? kovobus::log::Level::kWarn : kovobus::log::Level::kDebug;
        kovobus::log::Logf(level, "Signal strength: {:.0f}", m.SignalStrength.Val);
        r.SignalStrength = m.SignalStrength;
      }
    }

    std::optional<kovobus::Error> power_error;
    if (power_due) {
      // A failure is kept rather than returned, so the extended report is still tried. The empty
      // name is unused, because Register reads only the quantity.
      if (auto sent = meter->SendMeterReport("W", false); !sent) {
        kovobus::log::Errorf("Send power consumption report: {}", sent.error());
        power_error = sent.error();
      } else {
        Register({{"", &HomeMeasurement::PowerConsumption}}, m);
      }
    }
    if (!collected.empty()) {
      Values values;
      values.reserve(collected.size());
      for (const Extended& e : collected) values.emplace_back(e.name);
      // On failure, the collected quantities are not registered and stay due for the next reading.
      // When both sends fail, this error is the one returned.
      if (auto sent = meter->SendMeterExtendedReport(values, false); !sent) {
        return kovobus::Fail(kovobus::Wrap(sent.error(), "failed to send extended report: {}"));
      }
      Register(collected, m);
    }
    if (power_error) return kovobus::Fail(*power_error);
    return {};
  }

 private:
  // Records the quantities as reported with `m`'s values, now.
  void Register(const std::vector<Extended>& reported, const HomeMeasurement& m) {
    // The lock is taken again because it was released while sending. Both the wall time and the
    // steady time are recorded for each quantity.
    CacheLock lock(*lastReported_);
    const kovobus::TimePoint now = clock_.Now();
    const kovobus::SteadyPoint steady_now = clock_.SteadyNow();
    for (const Extended& e : reported) {
      registerReport(lastReported_->Measurement().*e.quantity, m.*e.quantity, now, steady_now);
    }
  }

  // Not owned: the thing owns its service, whose controller holds the stream
  // manager, which holds this handler. Once the thing is gone, readings
  // still on their way find no service.
  const std::weak_ptr<plinth::adapter::numericmeter::Service> meterElec_;
  const std::shared_ptr<Cache> lastStored_;
  const std::shared_ptr<Cache> lastReported_;
  const kovobus::Clock& clock_;
};

}  // namespace

std::shared_ptr<Handler> NewMeasurementHandler(plinth::adapter::Thing& thing,
                                               std::shared_ptr<Cache> lastStored,
                                               const kovobus::Clock& clock) {
  std::shared_ptr<plinth::adapter::numericmeter::Service> meter;
  // Takes the first "meter_elec" service that casts to a meter service. With none, the handler is
  // still built, holding null, and every reading fails.
  for (const auto& service : thing.Services("meter_elec")) {
    meter = std::dynamic_pointer_cast<plinth::adapter::numericmeter::Service>(service);
    if (meter) break;
  }
  if (!meter) kovobus::log::Warnf("handler: there are no meterelec services");
  return std::make_shared<measurementHandler>(std::move(meter), std::move(lastStored), clock);
}

}  // namespace enmira
