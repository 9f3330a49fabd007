// Route builders that expose single settings on the bus.
//
// `cmd.config.get_<setting>` answers with the current value,
// `cmd.config.set_<setting>` changes it and answers with the value that was
// set; both reply `evt.config.<setting>_report`. `cmd.config.get_report`
// answers with a whole configuration record.
//
//   RouteCmdConfigGetDuration("enmira", "polling_interval", [&] { return cfg.PollingInterval(); });
//   RouteCmdConfigSetInt<std::uint32_t>("enmira", "stream_initial_failure_count",
//                                       [&](std::uint32_t n) { return cfg.SetCount(n); });
//   RouteCmdConfigSetString("enmira", "access_token", setter, {WithRedactedValue()});
//
// Every route accepts a message whose service equals the given service and
// whose type equals the command, and takes no operation lock: the builders
// keep no state, and getters and setters guard their own data, since several
// router workers may call them at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/event/event.h"
#include "framework/router/routing.h"
#include "framework/storage/record_json.h"
#include "kovobus/message.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"
#include "kovobus/util/log.h"

namespace plinth::config {

// What the routing options set.
struct routingOptions {
  std::shared_ptr<event::Manager> eventManager;  // receives change events
  bool redactedValue = false;                    // the setting holds a secret
};

class RoutingOption {
 public:
  explicit RoutingOption(std::function<void(routingOptions&)> apply) : apply_(std::move(apply)) {}
  void apply(routingOptions& options) const { apply_(options); }

 private:
  std::function<void(routingOptions&)> apply_;
};
using RoutingOptions = std::vector<RoutingOption>;

// The set route logs "<redacted>" instead of the value (the reply still
// carries it: the sender already knows it).
RoutingOption WithRedactedValue();
// The set route announces every successful change to `manager`.
RoutingOption WithEventManager(std::shared_ptr<event::Manager> manager);

// A fresh record with every option applied in order.
routingOptions getRoutingOptions(const RoutingOptions& options);

// The payload of a change event.
struct configurationChange {
  std::string Service;
  std::string Setting;

  friend bool operator==(const configurationChange&, const configurationChange&) = default;
};

// An event of domain "config", class "configuration_change", carrying a
// `configurationChange`.
event::EventPtr NewConfigurationChangeEvent(std::string service, std::string setting);

// A string setting's own type: std::string or a type that converts to and
// from it (never a view, which could not own the received text).
template <typename T>
concept StringLike =
    std::constructible_from<T, std::string> && std::constructible_from<std::string, const T&> &&
    !std::same_as<std::remove_cv_t<T>, std::string_view>;

// An integer setting's own type: any integer whose every value fits the bus's
// 64-bit "int" value.
template <typename T>
concept IntLike = std::integral<T> && !std::same_as<T, bool> &&
                  (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t));

namespace internal {

// The message value as JSON: the decoded value encoded again, or the raw JSON
// the envelope kept. Fails with the marshal or unmarshal error text.
kovobus::Result<nlohmann::json> MessageValueJson(const kovobus::KovoMessage& msg);

kovobus::Error CannotUnmarshal(const nlohmann::json& value, std::string_view type);

template <typename T>
std::string TypeName() {
  if constexpr (StringLike<T>) {
    return "string";
  } else if constexpr (IntLike<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else {
    return "value";
  }
}

// Decodes `value` into T without silent conversions: a string setting takes
// only a JSON string, an integer setting only a JSON integer within its range.
template <typename T>
kovobus::Result<T> FromJson(const nlohmann::json& value) {
  if constexpr (StringLike<T>) {
    if (!value.is_string()) return kovobus::Fail(CannotUnmarshal(value, TypeName<T>()));
    return T(value.get<std::string>());
  } else if constexpr (IntLike<T>) {
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(Limits::max())) return static_cast<T>(v);
    } else if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (v >= static_cast<std::int64_t>(Limits::min()) &&
          (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(Limits::max()))) {
        return static_cast<T>(v);
      }
    }
    return kovobus::Fail(CannotUnmarshal(value, TypeName<T>()));
  } else {
    try {
      return value.get<T>();
    } catch (const std::exception& e) {
      return kovobus::Fail(kovobus::Error(e.what()));
    }
  }
}

// The bus value and the log field of a setting's value.
template <typename T>
kovobus::Value BusValue(const T& value) {
  if constexpr (StringLike<T>) {
    return kovobus::Value(std::in_place_type<std::string>, std::string(value));
  } else if constexpr (IntLike<T>) {
    return kovobus::Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value));
  } else {
    return kovobus::Value(std::in_place_type<nlohmann::ordered_json>, nlohmann::ordered_json(value));
  }
}

template <typename T>
kovobus::log::Value LogValue(const T& value) {
  if constexpr (StringLike<T>) {
    return std::string(value);
  } else if constexpr (IntLike<T>) {
    return value;
  } else {
    return nlohmann::json(value).dump();
  }
}

RoutingPtr NewSettingRouting(const std::string& service, std::string command,
                             MessageProcessorFn processor);

// "evt.config.<setting>_report".
std::string ReplyType(std::string_view setting);

kovobus::KovoMessagePtr Reply(const Message& request, const std::string& type,
                              const std::string& service, const std::string& valueType,
                              kovobus::Value value);

// After a successful set: the change event (when asked for) and the
// "Cfg changed" line.
void AnnounceChange(const std::string& service, const std::string& setting,
                    const RoutingOptions& options, kovobus::log::Value value);

}  // namespace internal

// Decodes the message value into T; see the setting types above.
template <typename T>
kovobus::Result<T> getMessageValue(const Message& msg) {
  auto json = internal::MessageValueJson(*msg.Payload);
  if (!json) return kovobus::Fail(json.error());
  auto value = internal::FromJson<T>(*json);
  if (!value) {
    return kovobus::Fail(
        kovobus::Wrap(value.error(), "config: failed to unmarshal message value: {}"));
  }
  return value;
}

// The core of every get route: replies the getter's value with `valueType`.
// The request's value is not looked at.
template <typename T>
RoutingPtr routeCmdConfigGet(std::string service, std::string setting, std::string valueType,
                             std::function<T()> getter, RoutingOptions options = {}) {
  (void)options;  // nothing to apply to a read
  auto replyType = internal::ReplyType(setting);
  return internal::NewSettingRouting(
      service, "cmd.config.get_" + setting,
      [service, valueType, replyType,
       getter = std::move(getter)](const Message& msg) -> kovobus::Result<kovobus::KovoMessagePtr> {
        return internal::Reply(msg, replyType, service, valueType, internal::BusValue(getter()));
      });
}

// The core of every set route: checks the value type, decodes the value,
// calls the setter (its error is returned unchanged), announces the change
// and replies the value that was set.
template <typename T>
RoutingPtr routeCmdConfigSet(std::string service, std::string setting, std::string valueType,
                             std::function<kovobus::Result<>(T)> setter,
                             RoutingOptions options = {}) {
  auto replyType = internal::ReplyType(setting);
  return internal::NewSettingRouting(
      service, "cmd.config.set_" + setting,
      [service, setting, valueType, replyType, setter = std::move(setter),
       options =
           std::move(options)](const Message& msg) -> kovobus::Result<kovobus::KovoMessagePtr> {
        if (msg.Payload->ValueType != valueType) {
          return kovobus::Failf("config: message value type {} does not match the expected type {}",
                                msg.Payload->ValueType, valueType);
        }
        auto value = getMessageValue<T>(msg);
        if (!value) return kovobus::Fail(value.error());
        if (auto r = setter(*value); !r) return kovobus::Fail(r.error());
        internal::AnnounceChange(service, setting, options, internal::LogValue(*value));
        return internal::Reply(msg, replyType, service, valueType, internal::BusValue(*value));
      });
}

template <StringLike T = std::string>
RoutingPtr RouteCmdConfigGetString(std::string service, std::string setting,
                                   std::type_identity_t<std::function<T()>> getter,
                                   RoutingOptions options = {}) {
  return routeCmdConfigGet<T>(std::move(service), std::move(setting), kovobus::vtype::kString,
                              std::move(getter), std::move(options));
}

template <StringLike T = std::string>
RoutingPtr RouteCmdConfigSetString(std::string service, std::string setting,
                                   std::type_identity_t<std::function<kovobus::Result<>(T)>> setter,
                                   RoutingOptions options = {}) {
  return routeCmdConfigSet<T>(std::move(service), std::move(setting), kovobus::vtype::kString,
                              std::move(setter), std::move(options));
}

template <IntLike T>
RoutingPtr RouteCmdConfigGetInt(std::string service, std::string setting,
                                std::type_identity_t<std::function<T()>> getter,
                                RoutingOptions options = {}) {
  return routeCmdConfigGet<T>(std::move(service), std::move(setting), kovobus::vtype::kInt,
                              std::move(getter), std::move(options));
}

template <IntLike T>
RoutingPtr RouteCmdConfigSetInt(std::string service, std::string setting,
                                std::type_identity_t<std::function<kovobus::Result<>(T)>> setter,
                                RoutingOptions options = {}) {
  return routeCmdConfigSet<T>(std::move(service), std::move(setting), kovobus::vtype::kInt,
                              std::move(setter), std::move(options));
}

// Replies the getter's time span as duration text ("1m0s").
RoutingPtr RouteCmdConfigGetDuration(std::string service, std::string setting,
                                     std::function<kovobus::Nanos()> getter,
                                     RoutingOptions options = {});

// Takes duration text ("90s"), hands the span to the setter and replies the
// text as received.
RoutingPtr RouteCmdConfigSetDuration(std::string service, std::string setting,
                                     std::function<kovobus::Result<>(kovobus::Nanos)> setter,
                                     RoutingOptions options = {});

// Answers "cmd.config.get_report" with "evt.config.report", an "object"
// value holding what `reporter` returns on each request, keys in its order.
RoutingPtr RouteCmdConfigGetReport(std::string service,
                                   std::function<storage::RecordJson()> reporter,
                                   RoutingOptions options = {});

}  // namespace plinth::config
