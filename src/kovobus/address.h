// Topic addresses: "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1" and their parsed form.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kovobus/util/error.h"

namespace kovobus {

// An empty field means the part is not given. "+" and "#" may stand for a
// segment value when the address builds a subscription pattern.
struct Address {
  std::string GlobalPrefix;
  std::string PayloadType;      // pt: "j1", "j1c1"
  std::string MsgType;          // mt: "cmd", "evt", "rsp"
  std::string ResourceType;     // rt: "ad", "app", "dev", "cloud", "discovery"
  std::string ResourceName;     // rn
  std::string ResourceAddress;  // ad (first)
  std::string ServiceName;      // sv
  std::string ServiceAddress;   // ad (after sv)

  // The topic. Sets an empty PayloadType to "j1" in this address first.
  std::string Serialize();
};

Result<Address> NewAddressFromString(std::string_view topic);

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

// (prefix, topic without the prefix); both empty when no segment holds "pt:".
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

// Whether `topic` matches the subscription pattern (MQTT "+" and "#").
bool RouteIncludesTopic(std::string_view pattern, std::string_view topic);

}  // namespace kovobus
