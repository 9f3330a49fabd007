// The telemetry setting commands. Each answers with "evt.config.<setting>_report"
// carrying the setting's value after the command.
#include <string>
#include <utility>

#include "framework/telemetry/telemetry.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/text.h"

namespace plinth::telemetry {

using kovobus::KovoMessagePtr;
using kovobus::Result;

namespace {

// Example: "telemetry_enabled" gives "evt.config.telemetry_enabled_report".
std::string ReportType(std::string_view setting) {
  return "evt.config." + std::string(setting) + "_report";
}

// A route for the command `type` sent to the telemetry's service.
RoutingPtr CommandRoute(const TelemetryPtr& telemetry, std::string type,
                        std::function<Result<KovoMessagePtr>(Telemetry&, const Message&)> run) {
  // The handler holds the shared telemetry pointer, so the telemetry lives as long as the route.
  // It matches only messages of this type sent to the telemetry's service name.
  return NewRouting(NewMessageHandler([telemetry, run = std::move(run)](const Message& msg) {
                      return run(*telemetry, msg);
                    }),
                    {ForService(telemetry->ServiceName()), ForType(std::move(type))});
}

// Each report builder is given the request's payload and names the telemetry's service as the
// report's service.
KovoMessagePtr EnabledReport(Telemetry& t, const Message& request, bool enabled) {
  return kovobus::NewBoolMessage(ReportType("telemetry_enabled"), t.ServiceName(), enabled, {}, {},
                                 request.Payload.get());
}

// The window is sent as text made by FormatDuration, while SetValidity reads its input with
// ParseDuration.
KovoMessagePtr ValidityReport(Telemetry& t, const Message& request, kovobus::Nanos validity) {
  return kovobus::NewStringMessage(ReportType("telemetry_validity"), t.ServiceName(),
                                   kovobus::FormatDuration(validity), {}, {},
                                   request.Payload.get());
}

// The suppression is read back from the store, so the reply to a set shows what was kept: only the
// entry under this service's name, or an empty map.
KovoMessagePtr SuppressedReport(Telemetry& t, const Message& request) {
  return kovobus::NewObjectMessage(ReportType("telemetry_suppressed"), t.ServiceName(),
                                   storage::EncodeValue<nlohmann::json>(t.Suppressed()), {}, {},
                                   request.Payload.get());
}

// A payload that is not a bool fails before anything changes. The reply echoes the requested value
// without rereading it, and any failure from Enable becomes an error instead of a report.
Result<KovoMessagePtr> SetEnabled(Telemetry& t, const Message& msg) {
  auto enabled = msg.Payload->GetBoolValue();
  if (!enabled) return kovobus::Fail(enabled.error());
  if (auto set = t.Enable(*enabled); !set) return kovobus::Fail(set.error());
  return EnabledReport(t, msg, *enabled);
}

// Unparsable text fails with the quoted text in the error, and a non-positive duration is rejected
// by Telemetry::SetValidity before anything is stored.
Result<KovoMessagePtr> SetValidity(Telemetry& t, const Message& msg) {
  auto text = msg.Payload->GetStringValue();
  if (!text) return kovobus::Fail(text.error());
  auto validity = kovobus::ParseDuration(*text);
  if (!validity) {
    return kovobus::Fail(kovobus::Wrap(
        validity.error(), "telemetry: failed to parse validity {}: {}", kovobus::Quote(*text)));
  }
  if (auto set = t.SetValidity(*validity); !set) return kovobus::Fail(set.error());
  return ValidityReport(t, msg, *validity);
}

Result<KovoMessagePtr> SetSuppressed(Telemetry& t, const Message& msg) {
  SuppressedMap suppressed;
  if (auto decoded = DecodeObjectValue(*msg.Payload, suppressed); !decoded) {
    return kovobus::Fail(decoded.error());
  }
  if (auto set = t.SetSuppressed(suppressed); !set) return kovobus::Fail(set.error());
  return SuppressedReport(t, msg);
}

}  // namespace

// A null telemetry yields no routes; otherwise there is one set route and one get route for each
// of the three settings.
Routes Route(const TelemetryPtr& telemetry) {
  if (!telemetry) return {};
  return {
      CommandRoute(telemetry, "cmd.config.set_telemetry_enabled", SetEnabled),
      CommandRoute(telemetry, "cmd.config.get_telemetry_enabled",
                   [](Telemetry& t, const Message& msg) -> Result<KovoMessagePtr> {
                     // Get commands read the current value and change nothing; for validity, that
                     // is the default window when none is stored.
                     return EnabledReport(t, msg, t.IsEnabled());
                   }),
      CommandRoute(telemetry, "cmd.config.set_telemetry_validity", SetValidity),
      CommandRoute(telemetry, "cmd.config.get_telemetry_validity",
                   [](Telemetry& t, const Message& msg) -> Result<KovoMessagePtr> {
                     return ValidityReport(t, msg, t.Validity());
                   }),
      CommandRoute(telemetry, "cmd.config.set_telemetry_suppressed", SetSuppressed),
      CommandRoute(telemetry, "cmd.config.get_telemetry_suppressed",
                   [](Telemetry& t, const Message& msg) -> Result<KovoMessagePtr> {
                     return SuppressedReport(t, msg);
                   }),
  };
}

}  // namespace plinth::telemetry
