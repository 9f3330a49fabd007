/*
 * Implements the numeric meter service and its bus routes. A report reads a number or a map from
 * the reporter while holding the service's mutex. Unless forced, it asks the reporting cache and
 * strategy whether the report is due. It then publishes through the service base and only
 * afterwards records the value in the cache, so a failed publish is retried on the next call.
 * Export, extended and reset support depend on the reporter's dynamic type; export and extended
 * also need non-empty supported lists in the specification. Routes find the meter by message topic
 * and always force their reports.
 */
#include "framework/adapter/service/numericmeter/numericmeter.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "kovobus/message.h"

namespace plinth::adapter::numericmeter {
namespace {

using namespace std::chrono_literals;
using kovobus::Fail;
using kovobus::Failf;
using kovobus::Result;
using kovobus::Wrap;

constexpr const char* kMeterReport = "evt.meter.report";
constexpr const char* kMeterExportReport = "evt.meter_export.report";
constexpr const char* kMeterExtendedReport = "evt.meter_ext.report";

constexpr const char* kGetReport = "cmd.meter.get_report";
constexpr const char* kGetExportReport = "cmd.meter_export.get_report";
constexpr const char* kGetExtendedReport = "cmd.meter_ext.get_report";
constexpr const char* kReset = "cmd.meter.reset";

// Used with ReportAtLeastEvery when a service is given no strategy: an unchanged reading is
// published again once more than 30 minutes have passed since the last report.
constexpr std::chrono::minutes kDefaultReportingInterval = 30min;

kovobus::Interface Entry(std::string direction, std::string msgType, std::string valueType) {
  return {std::move(direction), std::move(msgType), std::move(valueType), "1"};
}

// Every meter gets these three entries, whatever its reporter supports.
std::vector<kovobus::Interface> RequiredInterfaces() {
  return {Entry("in", kGetReport, kovobus::vtype::kString),
          Entry("out", kMeterReport, kovobus::vtype::kFloat),
          Entry("out", "evt.error.report", kovobus::vtype::kString)};
}

std::vector<kovobus::Interface> ExportInterfaces() {
  return {Entry("in", kGetExportReport, kovobus::vtype::kString),
          Entry("out", kMeterExportReport, kovobus::vtype::kFloat)};
}

std::vector<kovobus::Interface> ExtendedInterfaces() {
  return {Entry("in", kGetExtendedReport, kovobus::vtype::kStrArray),
          Entry("out", kMeterExtendedReport, kovobus::vtype::kFloatMap)};
}

// The reset command carries no value worth reading.
std::vector<kovobus::Interface> ResetInterfaces() {
  return {Entry("in", kReset, kovobus::vtype::kNull)};
}

// The strategy of every service on the real clock that was given none. A
// service on another clock (a test's) gets its own with the same interval,
// since a strategy must read the clock its cache stamps with.
const cache::ReportingStrategyPtr& SharedDefaultStrategy() {
  // Built once, on first use; a function-local static is initialised thread-safely under C++11
  // rules.
  static const cache::ReportingStrategyPtr strategy =
      cache::ReportAtLeastEvery(kDefaultReportingInterval);
  return strategy;
}

cache::ReportingStrategyPtr DefaultStrategy(const kovobus::Clock& clock) {
  // Compared by address: only the very object that SystemClock() returns shares the static
  // strategy. Any other clock, even one of the same type, gets a fresh strategy.
  if (&clock == &kovobus::SystemClock()) return SharedDefaultStrategy();
  return cache::ReportAtLeastEvery(kDefaultReportingInterval, clock);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Only ASCII A to Z are folded; every other byte, multi-byte UTF-8 included, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Ranges of different length are never equal, so "kWh" matches "KWH" but not "kWh " with a
  // trailing space.
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The first of `supported` that equals `name` regardless of ASCII letter case.
std::optional<std::string> Canonical(const std::vector<std::string>& supported,
                                     std::string_view name) {
  auto it = std::ranges::find_if(supported,
                                 [&](const std::string& s) { return EqualsIgnoringCase(s, name); });
  if (it == supported.end()) return std::nullopt;
  // The specification's spelling is returned, not the caller's. With supported {"kWh", "W"} and
  // name "KWH", the result is "kWh", which then keys the cache and labels the message.
  return *it;
}

// What tells an import report from an export report.
struct UnitReportKind {
  const char* messageType;      // also the cache's first key
  const char* retrieveFailure;  // wraps the reporter's error
};
// Each format has two placeholders: the service name first, then the reporter's error.
constexpr UnitReportKind kImport{kMeterReport, "{}: failed to retrieve meter report: {}"};
constexpr UnitReportKind kExport{kMeterExportReport,
                                 "{}: failed to retrieve meter export report: {}"};

class service final : public ServiceBase, public Service {
 public:
  // The cache stamps times with `clock`; a strategy passed in must read that same clock for its
  // interval to be measured correctly.
  service(std::shared_ptr<ServicePublisher> publisher,
          std::shared_ptr<const kovobus::Service> specification, std::shared_ptr<Reporter> reporter,
          cache::ReportingStrategyPtr strategy, const kovobus::Clock& clock)
      : ServiceBase(std::move(publisher), std::move(specification)),
        reporter_(std::move(reporter)),
        reportingCache_(cache::NewReportingCache(clock)),
        reportingStrategy_(std::move(strategy)) {}

  Result<> ResetMeter() override {
    std::lock_guard lock(lock_);
    auto reporter = resettableReporter();
    // An unsupported reset fails here, without any call to the reporter.
    if (!reporter) return Fail(reporter.error());
    if (auto reset = (*reporter)->MeterReset(); !reset) {
      return Fail(Wrap(reset.error(), "{}: failed to reset meter: {}", Name()));
    }
    return {};
  }

  Result<bool> SendMeterExportReport(const Unit& unit, bool force) override {
    std::lock_guard lock(lock_);
    auto reporter = exportReporter();
    if (!reporter) return Fail(reporter.error());
    // Units are checked against sup_export_units. Cache entries go under the export message type,
    // so they stay apart from import entries for the same unit.
    return sendUnitReport(kExport, SupportedExportUnits(), unit, force,
                          [&](const Unit& u) { return (*reporter)->MeterExportReport(u); });
  }

  Result<bool> SendMeterExtendedReport(const Values& values, bool force) override {
    std::lock_guard lock(lock_);
    auto reporter = extendedReporter();
    if (!reporter) return Fail(reporter.error());
    // Every requested name must be supported; one unknown name fails the whole report before the
    // reporter is asked.
    auto names = normalizeExtendedValues(values);
    if (!names) {
      return Fail(Wrap(names.error(), "{}: failed to normalize extended values: {}", Name()));
    }
    // The reporter is asked with the specification's spelling of each name.
    auto report = (*reporter)->MeterExtendedReport(*names);
    if (!report) {
      return Fail(Wrap(report.error(), "{}: failed to retrieve extended meter report: {}", Name()));
    }
    // Due as soon as any one entry is due; an empty report is never due unless forced, since
    // none_of over nothing is true. Example: a is cached as 1 and reported recently, and the
    // report is {a: 1, b: 2}. b has no entry yet, so the whole map is sent.
    if (!force && std::ranges::none_of(*report, [&](const auto& entry) {
          return reportingCache_->ReportRequired(*reportingStrategy_, kMeterExtendedReport,
                                                 entry.first, entry.second);
        })) {
      return false;
    }
    // The whole map goes out, including entries that were not due on their own.
    auto message =
        kovobus::NewFloatMapMessage(kMeterExtendedReport, Name(), report->Map(), {}, {}, nullptr);
    message->WithStorageStrategy("split", "");
    if (auto sent = SendMessage(*message); !sent) {
      return Fail(Wrap(sent.error(), "{}: failed to send extended meter report: {}", Name()));
    }
    // Every sent entry is recorded, which restarts the interval even for entries whose value did
    // not change.
    for (const auto& [name, number] : *report) {
      reportingCache_->Reported(kMeterExtendedReport, name, number);
    }
    return true;
  }

  Result<bool> SendMeterReport(const Unit& unit, bool force) override {
    std::lock_guard lock(lock_);
    // The import report calls the base Reporter directly and makes no capability check.
    return sendUnitReport(kImport, SupportedUnits(), unit, force,
                          [&](const Unit& u) { return reporter_->MeterReport(u); });
  }

  Units SupportedExportUnits() const override {
    return NewUnits(Specification()->PropertyStrings("sup_export_units"));
  }
  Values SupportedExtendedValues() const override {
    return NewValues(Specification()->PropertyStrings("sup_extended_vals"));
  }
  Units SupportedUnits() const override {
    return NewUnits(Specification()->PropertyStrings("sup_units"));
  }

  // These three take no lock. They read only reporter_ and the specification, and neither changes
  // once NewService has returned.
  bool SupportsExportReport() const override { return exportReporter().has_value(); }
  bool SupportsExtendedReport() const override { return extendedReporter().has_value(); }
  bool SupportsMeterReset() const override { return resettableReporter().has_value(); }

 private:
  Result<ExportReporter*> exportReporter() const {
    auto* reporter = dynamic_cast<ExportReporter*>(reporter_.get());
    // An ExportReporter with an empty sup_export_units list still counts as unsupported.
    if (reporter == nullptr || SupportedExportUnits().empty()) {
      return Failf("{}: export meter report is not supported", Name());
    }
    return reporter;
  }

  Result<ExtendedReporter*> extendedReporter() const {
    auto* reporter = dynamic_cast<ExtendedReporter*>(reporter_.get());
    if (reporter == nullptr || SupportedExtendedValues().empty()) {
      return Failf("{}: extended meter report is not supported", Name());
    }
    return reporter;
  }

  Result<ResettableReporter*> resettableReporter() const {
    auto* reporter = dynamic_cast<ResettableReporter*>(reporter_.get());
    // Reset needs only the reporter's type; no list in the specification is consulted.
    if (reporter == nullptr) return Failf("{}: meter reset is not supported", Name());
    return reporter;
  }

  Result<Values> normalizeExtendedValues(const Values& values) const {
    const Values supported = SupportedExtendedValues();
    Values names;
    names.reserve(values.size());
    for (const Value& value : values) {
      auto name = Canonical(supported, value);
      // Example: with supported {"Voltage"} and the request {"voltage", "Hz"}, the first name
      // becomes "Voltage" and the second fails the whole call.
      if (!name) return Failf("{}: extended value {} is unsupported", Name(), value);
      names.push_back(std::move(*name));
    }
    return names;
  }

  // The common run of an import or export report; the caller holds lock_.
  template <typename Read>
  Result<bool> sendUnitReport(const UnitReportKind& kind, const Units& supported, const Unit& unit,
                              bool force, Read read) {
    auto canonical = Canonical(supported, unit);
    // Checked before the reporter is read, so an unsupported unit costs no reading.
    if (!canonical) return Failf("{}: unit is unsupported: {}", Name(), unit);
    // The reporter receives the unit as the caller spelled it; only the cache key and the
    // message's unit property use the canonical spelling.
    Result<double> reading = read(unit);
    if (!reading) return Fail(Wrap(reading.error(), kind.retrieveFailure, Name()));
    if (!force && !reportingCache_->ReportRequired(*reportingStrategy_, kind.messageType,
                                                   *canonical, *reading)) {
      return false;
    }
    kovobus::Props props{
        {"unit", *canonical},
        {"is_virtual", Specification()->PropertyBool("is_virtual") ? "true" : "false"}};
    auto message =
        kovobus::NewFloatMessage(kind.messageType, Name(), *reading, std::move(props), {}, nullptr);
    message->WithStorageStrategy("aggregate", *canonical);
    if (auto sent = SendMessage(*message); !sent) {
      return Fail(Wrap(sent.error(), "{}: failed to send meter report for unit {}: {}", Name(),
                       *canonical));
    }
    // Recorded only after the publish succeeds. A failed send returns above and leaves the
    // previous entry in place, so the next unforced call still sees the change.
    reportingCache_->Reported(kind.messageType, *canonical, *reading);
    return true;
  }

  const std::shared_ptr<Reporter> reporter_;
  // Serialises the reset and the three reports, reporter calls included, so
  // that the measurement path and the command handlers never report at once.
  // The publish runs under it too, so that the cache update matches what
  // went out.
  std::mutex lock_;
  // Keys are a message type and a unit or value name. Import, export and extended entries never
  // collide, because their message types differ.
  const std::unique_ptr<cache::ReportingCache> reportingCache_;
  const cache::ReportingStrategyPtr reportingStrategy_;
};

// --- routes -------------------------------------------------------------

Result<ServicePtr> getService(const ServiceRegistry& registry, const Message& msg) {
  // The lookup uses the message's full topic; the route's service-prefix filter only narrows which
  // messages get this far.
  adapter::ServicePtr found = registry.ServiceByTopic(msg.Topic);
  if (!found) return Failf("service not found under the provided address: {}", msg.Topic);
  auto meter = std::dynamic_pointer_cast<Service>(found);
  // A service under that topic that is not a numeric meter gets a different error from a missing
  // one.
  if (!meter) return Failf("incorrect service found under the provided address: {}", msg.Topic);
  return meter;
}

// The two value types a command accepts.
struct Accepted {
  const char* first;
  const char* second;
};

Result<> checkValueType(const Message& msg, const Accepted& accepted) {
  const std::string& received = msg.Payload->ValueType;
  // An exact, case-sensitive comparison of the payload's value type name.
  if (received == accepted.first || received == accepted.second) return {};
  return Failf("provided message value has an invalid type, received {} instead of {} or {}",
               received, accepted.first, accepted.second);
}

// A null value or an empty string stands for every supported unit.
Result<Units> unitsToReport(const Message& msg, const Units& supported) {
  // Example: with sup_units {"kWh", "W"}, a null value or "" yields both units, "W" yields just
  // "W", and "w" yields "w", which SendMeterReport then maps to "W". With an empty supported list,
  // a null request succeeds with nothing sent.
  if (msg.Payload->ValueType == kovobus::vtype::kNull) return supported;
  auto unit = msg.Payload->GetStringValue();
  if (!unit) return Fail(Wrap(unit.error(), "provided unit has an incorrect format: {}"));
  if (unit->empty()) return supported;
  return Units{std::move(*unit)};
}

// A null value or an empty list stands for every supported value.
Result<Values> valuesToReport(const Message& msg, const Values& supported) {
  if (msg.Payload->ValueType == kovobus::vtype::kNull) return supported;
  auto values = msg.Payload->GetStrArrayValue();
  if (!values) return Fail(Wrap(values.error(), "provided value has an incorrect format: {}"));
  if (values->empty()) return supported;
  // Names are not checked here; SendMeterExtendedReport rejects unknown names and canonicalises
  // the rest.
  return NewValues(*values);
}

// Forces a report of each unit in turn, stopping at the first failure.
Result<> sendUnitReports(const Units& units, const std::function<Result<bool>(const Unit&)>& send) {
  // Reports for units before the failing one have already been published and recorded; they are
  // not undone.
  for (const Unit& unit : units) {
    if (auto sent = send(unit); !sent) {
      return Fail(Wrap(sent.error(), "failed to send meter report: {}"));
    }
  }
  return {};
}

using MeterCommand = std::function<Result<>(Service&, const Message&)>;

// A route for `command` on meter services. The value type is checked only
// once the service is found; no `accepted` means any value type will do.
RoutingPtr route(std::shared_ptr<ServiceRegistry> registry, const char* command,
                 std::optional<Accepted> accepted, MeterCommand run) {
  auto processor = [registry = std::move(registry), accepted,
                    run = std::move(run)](const Message& msg) -> Result<kovobus::KovoMessagePtr> {
    auto meter = getService(*registry, msg);
    if (!meter) return Fail(meter.error());
    if (accepted) {
      if (auto ok = checkValueType(msg, *accepted); !ok) return Fail(ok.error());
    }
    if (auto done = run(**meter, msg); !done) return Fail(done.error());
    // Success sends no reply; the reports themselves go out on the service's topic.
    return nullptr;
  };
  // Any service name that starts with "meter_" passes the router; the topic lookup then decides
  // which meter runs.
  return NewRouting(NewMessageHandler(std::move(processor)),
                    {ForServicePrefix("meter_"), ForType(command)});
}

}  // namespace

Units NewUnits(const std::vector<std::string>& units) { return {units.begin(), units.end()}; }

Values NewValues(const std::vector<std::string>& values) { return {values.begin(), values.end()}; }

std::shared_ptr<kovobus::Service> Specification(
    const std::string& serviceName, const std::string& resourceName,
    const std::string& resourceAddress, const std::string& address, std::vector<std::string> groups,
    const Units& units, const std::vector<SpecificationOptionPtr>& options) {
  // Example: resourceName "zw", resourceAddress "1", serviceName "meter_elec" and address "3" give
  // "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3".
  auto spec = std::make_shared<kovobus::Service>();
  spec->Address = fmt::format("/rt:dev/rn:{}/ad:{}/sv:{}/ad:{}", resourceName, resourceAddress,
                              serviceName, address);
  spec->Name = serviceName;
  spec->Groups = std::move(groups);
  spec->Enabled = true;
  // The defaults are set before the options run, so an option may overwrite sup_units or
  // is_virtual. Options apply in the given order, and a later one wins.
  spec->Props["sup_units"] = units.Strings();
  spec->Props["is_virtual"] = false;
  // Export, extended and reset entries are not added here; NewService adds them once the reporter
  // is known.
  spec->Interfaces = RequiredInterfaces();
  for (const auto& option : options) option->Apply(*spec);
  return spec;
}

SpecificationOptionPtr WithExtendedValues(const Values& values) {
  return std::make_shared<SpecificationOptionFn>(
      [names = values.Strings()](kovobus::Service& spec) {
        // This option makes extended reports possible, provided the reporter is also an
        // ExtendedReporter.
        spec.Props["sup_extended_vals"] = names;
      });
}

ServicePtr NewService(std::shared_ptr<ServicePublisher> publisher, ServiceSetup setup,
                      const kovobus::Clock& clock) {
  kovobus::Service& spec = *setup.specification;
  // Called for every specification, including ones not built by Specification(), which may lack
  // the required entries.
  spec.EnsureInterfaces(RequiredInterfaces());
  cache::ReportingStrategyPtr strategy =
      setup.reportingStrategy ? std::move(setup.reportingStrategy) : DefaultStrategy(clock);
  // The service shares the very specification object that `spec` refers to, so the interface
  // entries added below are visible through it.
  auto meter = std::make_shared<service>(std::move(publisher), setup.specification,
                                         std::move(setup.reporter), std::move(strategy), clock);
  // The capability checks read the props and the reporter, so the entries
  // can only be added once the service exists; nobody else sees it yet.
  if (meter->SupportsExportReport()) spec.EnsureInterfaces(ExportInterfaces());
  if (meter->SupportsExtendedReport()) spec.EnsureInterfaces(ExtendedInterfaces());
  if (meter->SupportsMeterReset()) spec.EnsureInterfaces(ResetInterfaces());
  return meter;
}

Routes RouteService(std::shared_ptr<ServiceRegistry> registry) {
  using kovobus::vtype::kNull;
  using kovobus::vtype::kStrArray;
  using kovobus::vtype::kString;
  // Every route forces its reports, so the cache and strategy never hold back a requested report.
  return {
      route(registry, kGetReport, Accepted{kString, kNull},
            [](Service& meter, const Message& msg) -> Result<> {
              auto units = unitsToReport(msg, meter.SupportedUnits());
              if (!units) return Fail(units.error());
              return sendUnitReports(
                  *units, [&](const Unit& unit) { return meter.SendMeterReport(unit, true); });
            }),
      route(registry, kGetExportReport, Accepted{kString, kNull},
            [](Service& meter, const Message& msg) -> Result<> {
              auto units = unitsToReport(msg, meter.SupportedExportUnits());
              if (!units) return Fail(units.error());
              return sendUnitReports(*units, [&](const Unit& unit) {
                return meter.SendMeterExportReport(unit, true);
              });
            }),
      route(registry, kGetExtendedReport, Accepted{kStrArray, kNull},
            [](Service& meter, const Message& msg) -> Result<> {
              auto values = valuesToReport(msg, meter.SupportedExtendedValues());
              if (!values) return Fail(values.error());
              // All requested values go out in one message, unlike the unit reports, which send
              // one message per unit.
              if (auto sent = meter.SendMeterExtendedReport(*values, true); !sent) {
                return Fail(Wrap(sent.error(), "failed to send meter extended report: {}"));
              }
              return {};
            }),
      // The reset command's value is never read.
      route(registry, kReset, std::nullopt,
            [](Service& meter, const Message&) -> Result<> {
              // Any value type is accepted, so any payload on this command resets the meter.
              if (auto reset = meter.ResetMeter(); !reset) {
                return Fail(Wrap(reset.error(), "failed to reset meter: {}"));
              }
              return {};
            }),
  };
}

}  // namespace plinth::adapter::numericmeter
