// The numeric meter service: a service on a thing that publishes numeric
// readings per unit (import and export) and maps of named extended values,
// answers the hub's meter commands, and holds back unchanged readings until
// its reporting strategy says they are due again.
//
// The program supplies the readings through the reporter interfaces below;
// the service owns the specification (which units and values it supports,
// which commands it accepts), the bus messages and the rate limiting. Units
// and value names are opaque strings: what the service supports is what its
// specification's props `sup_units`, `sup_export_units` and
// `sup_extended_vals` list, read afresh on every use.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/adapter/adapter.h"
#include "framework/adapter/cache/reporting_cache.h"
#include "framework/adapter/service.h"
#include "framework/router/routing.h"
#include "kovobus/kovotype.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/error.h"

namespace plinth::adapter::numericmeter {

// The name of a unit, such as "W".
using Unit = std::string;

class Units : public std::vector<Unit> {
 public:
  using std::vector<Unit>::vector;
  std::vector<std::string> Strings() const { return {begin(), end()}; }
};

// The name of an extended value, such as "u1".
using Value = std::string;

class Values : public std::vector<Value> {
 public:
  using std::vector<Value>::vector;
  std::vector<std::string> Strings() const { return {begin(), end()}; }
};

Units NewUnits(const std::vector<std::string>& units);
Values NewValues(const std::vector<std::string>& values);

// The current numbers of some extended values, by name.
class ValuesReport : public std::map<Value, double> {
 public:
  using std::map<Value, double>::map;
  std::map<std::string, double> Map() const { return {begin(), end()}; }
};

// The reporter interfaces. Every reporter implements `Reporter`; the service
// finds the others by dynamic_cast on the same object. They are called under
// the service's mutex and must not call back into the service.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // The current import reading in `unit`, as the caller of the service wrote
  // it (possibly in another letter case than the supported list).
  virtual kovobus::Result<double> MeterReport(const Unit& unit) = 0;
};

class ExportReporter {
 public:
  virtual ~ExportReporter() = default;
  virtual kovobus::Result<double> MeterExportReport(const Unit& unit) = 0;
};

class ExtendedReporter {
 public:
  virtual ~ExtendedReporter() = default;
  // The current numbers of the named values, spelt as the supported list
  // spells them. The report goes out with exactly the returned names.
  virtual kovobus::Result<ValuesReport> MeterExtendedReport(const Values& values) = 0;
};

class ResettableReporter {
 public:
  virtual ~ResettableReporter() = default;
  virtual kovobus::Result<> MeterReset() = 0;
};

// A specification record for a meter service on the address
// "/rt:dev/rn:<resourceName>/ad:<resourceAddress>/sv:<serviceName>/ad:<address>",
// enabled, with props `sup_units` = `units` and `is_virtual` = false and the
// interfaces every meter accepts and sends; then each option is applied in
// order.
std::shared_ptr<kovobus::Service> Specification(
    const std::string& serviceName, const std::string& resourceName,
    const std::string& resourceAddress, const std::string& address, std::vector<std::string> groups,
    const Units& units, const std::vector<SpecificationOptionPtr>& options = {});

// Sets the prop `sup_extended_vals` to `values`.
SpecificationOptionPtr WithExtendedValues(const Values& values);

struct ServiceSetup {
  // Shared with the service from then on: NewService adds the interfaces of
  // the reporter's capabilities, and nobody may change it afterwards.
  std::shared_ptr<kovobus::Service> specification;
  // Implements `Reporter` and any of the other reporter interfaces.
  std::shared_ptr<Reporter> reporter;
  // Absent: ReportAtLeastEvery 30 minutes.
  cache::ReportingStrategyPtr reportingStrategy;
};

// The meter service. Operations in the order of the interface: Name,
// PublishEvent, ResetMeter, SendMessage, SendMeterExportReport,
// SendMeterExtendedReport, SendMeterReport, Specification,
// SupportedExportUnits, SupportedExtendedValues, SupportedUnits,
// SupportsExportReport, SupportsExtendedReport, Topic; and SupportsMeterReset.
//
// Thread safety: any thread may call any operation. One mutex per service
// serialises ResetMeter and the three Send operations, reporter calls
// included; the capability checks and the supported lists take no lock.
// Errors are returned, never logged. A Send that fails leaves the reporting
// cache as it was, so the next unforced call tries again.
class Service : public virtual adapter::Service {
 public:
  // Fails with "<name>: meter reset is not supported", or with the
  // reporter's error wrapped as "<name>: failed to reset meter: ...".
  virtual kovobus::Result<> ResetMeter() = 0;
  // As SendMeterReport, over `sup_export_units` and MeterExportReport, as
  // "evt.meter_export.report". Fails with "<name>: export meter report is not
  // supported" unless SupportsExportReport.
  virtual kovobus::Result<bool> SendMeterExportReport(const Unit& unit, bool force) = 0;
  // Publishes "evt.meter_ext.report" with every number the reporter gives
  // for `values` (names matched to the supported list regardless of ASCII
  // letter case). Unforced, it is sent when at least one number is due;
  // then all of them count as reported now. True when it was sent.
  virtual kovobus::Result<bool> SendMeterExtendedReport(const Values& values, bool force) = 0;
  // Publishes "evt.meter.report" with the reporter's reading in `unit`,
  // matched to `sup_units` regardless of ASCII letter case; the supported
  // spelling goes into the message and the cache, the reporter gets `unit`
  // as given. Unforced, an unchanged reading is held back until the
  // strategy says it is due. True when it was sent.
  virtual kovobus::Result<bool> SendMeterReport(const Unit& unit, bool force) = 0;
  virtual Units SupportedExportUnits() const = 0;
  virtual Values SupportedExtendedValues() const = 0;
  virtual Units SupportedUnits() const = 0;
  // The reporter is an ExportReporter and `sup_export_units` is not empty.
  virtual bool SupportsExportReport() const = 0;
  // The reporter is an ExtendedReporter and `sup_extended_vals` is not empty.
  virtual bool SupportsExtendedReport() const = 0;
  // The reporter is a ResettableReporter.
  virtual bool SupportsMeterReset() const = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Builds a meter service over `setup`, adding to its specification (unless
// already there) the interfaces every meter has and those of the reporter's
// capabilities. `setup.specification` and `setup.reporter` must not be null.
// `clock` times the reporting cache and, when the setup has no strategy, the
// default one; it must outlive the service.
ServicePtr NewService(std::shared_ptr<ServicePublisher> publisher, ServiceSetup setup,
                      const kovobus::Clock& clock = kovobus::SystemClock());

// The meter command routes, in order: "cmd.meter.get_report",
// "cmd.meter_export.get_report", "cmd.meter_ext.get_report",
// "cmd.meter.reset", each for services whose name begins with "meter_". They
// find the service by the command's topic in `registry`; a successful command
// is answered only by the reports it publishes.
Routes RouteService(std::shared_ptr<ServiceRegistry> registry);

}  // namespace plinth::adapter::numericmeter
