// A command as a route receives it from the transport: parsed from its JSON
// form, so the value has the type the wire gives it.
#pragma once

#include <stdexcept>
#include <string>

#include "kovobus/message.h"
#include "kovobus/mqtt_transport_defs.h"

namespace testing_support {

// `value_json` is the JSON text of "val". Throws std::runtime_error (failing
// the test) when the envelope does not parse.
inline kovobus::Message ReceivedCommand(const std::string& type, const std::string& value_type,
                                        const std::string& value_json, const std::string& service,
                                        const std::string& topic) {
  auto payload = kovobus::NewMessageFromBytes(
      R"({"type":")" + type + R"(","serv":")" + service + R"(","val_t":")" + value_type +
      R"(","val":)" + value_json +
      R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"2024-05-01T10:30:45Z","uid":"req-1"})");
  if (!payload) throw std::runtime_error(payload.error().Text());
  return kovobus::Message{topic, nullptr, *payload};
}

}  // namespace testing_support
