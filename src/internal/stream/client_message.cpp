#include "internal/stream/client_message.h"

#include <fmt/format.h>
#include <strings.h>

#include <array>

namespace enmira::stream {
namespace {

using nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The member of `object` named `key` in any letter case; an exact match wins.
const json* FindNoCase(const json& object, std::string_view key) {
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().size() == key.size() &&
        strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return &*it;
    }
  }
  return nullptr;
}

kovobus::Result<std::vector<std::string>> DecodeMessages(const json& list) {
  std::vector<std::string> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return kovobus::Failf("errors: want a list, got {}", list.type_name());
  out.reserve(list.size());
  for (const auto& item : list) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object())
      return kovobus::Failf("errors: want an object, got {}", item.type_name());
    std::string message;
    if (const json* m = FindNoCase(item, "message"); m != nullptr && !m->is_null()) {
      if (!m->is_string()) return kovobus::Failf("message: want a string, got {}", m->type_name());
      message = m->get<std::string>();
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace

std::string EncodeMessage(const ClientMessage& m) {
  std::string out = "{";
  if (!m.ID.empty()) out += "\"id\":" + Dump(m.ID) + ",";
  out += "\"type\":" + Dump(m.Type);
  if (!m.Payload.is_null()) out += ",\"payload\":" + Dump(m.Payload);
  out += "}";
  return out;
}

kovobus::Result<ClientMessage> DecodeMessage(std::string_view frame) {
  json parsed = json::parse(frame, nullptr, false);
  if (parsed.is_discarded()) return kovobus::Failf("the frame is no JSON");
  if (!parsed.is_object()) return kovobus::Failf("the frame is no JSON object");
  ClientMessage m;
  for (auto& [key, value] : parsed.items()) {
    if (key == "id") {
      if (!value.is_string() && !value.is_null()) return kovobus::Failf("id: want a string");
      if (value.is_string()) m.ID = value.get<std::string>();
    } else if (key == "type") {
      if (!value.is_string() && !value.is_null()) return kovobus::Failf("type: want a string");
      if (value.is_string()) m.Type = value.get<std::string>();
    } else if (key == "payload") {
      m.Payload = std::move(value);
    }
  }
  return m;
}

std::string MessageText(const ClientMessage& m) {
  std::string payload;
  if (m.Type == kConnectionInit) {
    payload = kInitPayloadPlaceholder;
  } else if (!m.Payload.is_null()) {
    payload = Dump(m.Payload);
  }
  return fmt::format("[id: '{}', type: '{}', payload: '{}']", m.ID, m.Type, payload);
}

std::string SubscriptionQuery(std::string_view home_id) {
  static constexpr std::array<std::string_view, 11> kFields = {"power",
                                                               "lastMeterConsumption",
                                                               "lastMeterProduction",
                                                               "powerProduction",
                                                               "voltagePhase1",
                                                               "voltagePhase2",
                                                               "voltagePhase3",
                                                               "currentL1",
                                                               "currentL2",
                                                               "currentL3",
                                                               "signalStrength"};
  std::string out = "subscription {\n    liveMeasurement(homeId:";
  out += Dump(std::string(home_id));
  out += ") {\n";
  for (auto field : kFields) {
    out += "        ";
    out += field;
    out += '\n';
  }
  out += "    }\n}";
  return out;
}

kovobus::Result<NextPayload> DecodeNextPayload(const json& payload) {
  NextPayload out;
  if (payload.is_null()) return out;
  if (!payload.is_object())
    return kovobus::Failf("payload: want an object, got {}", payload.type_name());
  if (const json* errors = FindNoCase(payload, "errors")) {
    auto messages = DecodeMessages(*errors);
    if (!messages) return kovobus::Fail(messages.error());
    out.Errors = std::move(*messages);
  }
  if (const json* data = FindNoCase(payload, "data"); data != nullptr && !data->is_null()) {
    if (!data->is_object())
      return kovobus::Failf("data: want an object, got {}", data->type_name());
    if (auto live = data->find("liveMeasurement"); live != data->end()) out.LiveMeasurement = *live;
  }
  return out;
}

kovobus::Result<std::vector<std::string>> DecodeErrorPayload(const json& payload) {
  return DecodeMessages(payload);
}

std::string JoinErrors(const std::vector<std::string>& messages) {
  return fmt::format("{}", fmt::join(messages, " | "));
}

}  // namespace enmira::stream
