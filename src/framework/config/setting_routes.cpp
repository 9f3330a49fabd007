/*
 * Implements the non-template parts of the setting routes: option handling, change events, and the
 * helpers that the header's get and set templates call. A set request's value flows from
 * MessageValueJson into FromJson, then to the setter, AnnounceChange and Reply. The duration
 * routes wrap the string templates with text conversion. The report route sends a whole record as
 * raw JSON.
 */
#include "framework/config/setting_routes.h"

#include <cmath>
#include <variant>

#include "kovobus/util/redact.h"
#include "kovobus/util/text.h"

namespace plinth::config {

namespace log = kovobus::log;
using kovobus::Error;
using kovobus::Fail;
using kovobus::KovoMessagePtr;
using kovobus::Result;
using kovobus::Wrap;

RoutingOption WithRedactedValue() {
  return RoutingOption([](routingOptions& o) { o.redactedValue = true; });
}

// The option keeps its own reference to the manager and copies it into each options record it is
// applied to.
RoutingOption WithEventManager(std::shared_ptr<event::Manager> manager) {
  return RoutingOption(
      [manager = std::move(manager)](routingOptions& o) { o.eventManager = manager; });
}

// Options apply in list order, so a later one overrides an earlier one: with two WithEventManager
// options, the second manager is the one kept.
routingOptions getRoutingOptions(const RoutingOptions& options) {
  routingOptions o;
  for (const RoutingOption& option : options) option.apply(o);
  return o;
}

event::EventPtr NewConfigurationChangeEvent(std::string service, std::string setting) {
  return event::NewWithPayload("config", "configuration_change",
                               configurationChange{std::move(service), std::move(setting)});
}

namespace internal {

namespace {

// The first number that JSON cannot carry (NaN, infinities), if any.
const nlohmann::json* FindNonFinite(const nlohmann::json& j) {
  // Only floats are checked, since JSON integers are always finite.
  if (j.is_number_float()) return std::isfinite(j.get<double>()) ? nullptr : &j;
  if (j.is_structured()) {
    // Array elements and object values are searched alike, depth first. For example, an object
    // holding the list [1, NaN] yields that NaN element.
    for (const auto& item : j) {
      if (const nlohmann::json* bad = FindNonFinite(item)) return bad;
    }
  }
  return nullptr;
}

Result<nlohmann::json> Marshal(const kovobus::Value& value) {
  nlohmann::json j = std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        // A value with no alternative set becomes JSON null.
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else {
          return nlohmann::json(v);
        }
      },
      value);
  // NaN and infinities are rejected because JSON text cannot represent them, and the error names
  // the bad number.
  if (const nlohmann::json* bad = FindNonFinite(j)) {
    return kovobus::Failf("unsupported value: {}", kovobus::FormatFloat(bad->get<double>()));
  }
  return j;
}

std::string_view Kind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Every other type, numbers of any kind included, falls through to here.
    default:
      return "number";
  }
}

}  // namespace

Result<nlohmann::json> MessageValueJson(const kovobus::KovoMessage& msg) {
  // A decoded value wins. ValueObj is parsed only when Value holds nothing, and a parse failure
  // becomes an error instead of an exception.
  if (!std::holds_alternative<std::monostate>(msg.Value)) {
    auto json = Marshal(msg.Value);
    if (!json) return Fail(Wrap(json.error(), "config: failed to marshal message value: {}"));
    return json;
  }
  try {
    return nlohmann::json::parse(msg.ValueObj);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrap(Error(e.what()), "config: failed to unmarshal message value: {}"));
  }
}

Error CannotUnmarshal(const nlohmann::json& value, std::string_view type) {
  // Numbers are quoted by value, so 300 sent to a uint8_t setting gives "cannot unmarshal number
  // 300 into a value of type uint8". Other values are named by kind only.
  if (value.is_number()) {
    return kovobus::Errorf("cannot unmarshal number {} into a value of type {}", value.dump(),
                           type);
  }
  return kovobus::Errorf("cannot unmarshal {} into a value of type {}", Kind(value), type);
}

RoutingPtr NewSettingRouting(const std::string& service, std::string command,
                             MessageProcessorFn processor) {
  return NewRouting(NewMessageHandler(std::move(processor)),
                    {ForService(service), ForType(std::move(command))});
}

// For the setting polling_interval this gives evt.config.polling_interval_report.
std::string ReplyType(std::string_view setting) {
  return fmt::format("evt.config.{}_report", setting);
}

KovoMessagePtr Reply(const Message& request, const std::string& type, const std::string& service,
                     const std::string& valueType, kovobus::Value value) {
  return kovobus::NewMessage(type, service, valueType, std::move(value), {}, {},
                             request.Payload.get());
}

void AnnounceChange(const std::string& service, const std::string& setting,
                    const RoutingOptions& options, log::Value value) {
  routingOptions o = getRoutingOptions(options);
  // The event goes out before the log line, and only when an event manager was set.
  if (o.eventManager) o.eventManager->Publish(NewConfigurationChangeEvent(service, setting));
  log::With({{"srv", service},
             {"param", setting},
             {"val", o.redactedValue ? log::Value(kovobus::kRedacted) : std::move(value)}})
      .Infof("Cfg changed");
}

}  // namespace internal

RoutingPtr RouteCmdConfigGetDuration(std::string service, std::string setting,
                                     std::function<kovobus::Nanos()> getter,
                                     RoutingOptions options) {
  // The span is formatted anew on each request, so 90 seconds reads 1m30s.
  return routeCmdConfigGet<std::string>(
      std::move(service), std::move(setting), kovobus::vtype::kString,
      [getter = std::move(getter)] { return kovobus::FormatDuration(getter()); },
      std::move(options));
}

RoutingPtr RouteCmdConfigSetDuration(std::string service, std::string setting,
                                     std::function<Result<>(kovobus::Nanos)> setter,
                                     RoutingOptions options) {
  // The reply and the log carry the text as received ("90s", not "1m30s").
  return routeCmdConfigSet<std::string>(
      std::move(service), std::move(setting), kovobus::vtype::kString,
      [setter = std::move(setter)](const std::string& text) -> Result<> {
        // A parse failure stops here, before the setter runs, so nothing is changed or announced.
        auto span = kovobus::ParseDuration(text);
        if (!span) return Fail(Wrap(span.error(), "config: failed to parse duration: {}"));
        return setter(*span);
      },
      std::move(options));
}

RoutingPtr RouteCmdConfigGetReport(std::string service,
                                   std::function<storage::RecordJson()> reporter,
                                   RoutingOptions options) {
  (void)options;  // nothing to apply to a read
  // The reply's Value stays empty, and the JSON goes into ValueObj instead.
  return internal::NewSettingRouting(
      service, "cmd.config.get_report",
      [service, reporter = std::move(reporter)](const Message& msg) -> Result<KovoMessagePtr> {
        // Kept as raw JSON so that the record's keys keep their order.
        auto reply = internal::Reply(msg, "evt.config.report", service, kovobus::vtype::kObject,
                                     kovobus::Value());
        // The output is compact. Invalid UTF-8 in strings is replaced instead of making the dump
        // throw, so a bad string in the record still yields a reply.
        reply->ValueObj = reporter().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return reply;
      });
}

}  // namespace plinth::config
