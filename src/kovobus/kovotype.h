// Service specification records that services and things publish to
// describe themselves. Plain records, no locks.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kovobus/message.h"

namespace kovobus {

// One message a service accepts ("in") or sends ("out").
struct Interface {
  std::string Type;      // "intf_t": "in" or "out"
  std::string MsgType;   // "msg_t"
  ValueTypeT ValueType;  // "val_t"
  std::string Version;   // "ver"

  friend bool operator==(const Interface&, const Interface&) = default;
};

// Every key is always written; empty lists and maps are written as null.
struct Service {
  ServiceNameT Name;                            // "name"
  std::string Alias;                            // "alias"
  std::string Address;                          // "address": the service's topic
  bool Enabled = false;                         // "enabled"
  std::vector<std::string> Groups;              // "groups"
  std::map<std::string, nlohmann::json> Props;  // "props"
  std::vector<std::string> Tags;                // "tags"
  std::string PropSetReference;                 // "prop_set_ref"
  std::vector<kovobus::Interface> Interfaces;   // "interfaces"

  // The prop as a list of strings: empty when absent or not a JSON array; an
  // element that is not a string reads as "".
  std::vector<std::string> PropertyStrings(const std::string& name) const;

  // The prop as a boolean: false when absent or not a boolean.
  bool PropertyBool(const std::string& name) const;

  // Appends each interface, in order, unless an equal one is already there.
  void EnsureInterfaces(const std::vector<kovobus::Interface>& interfaces);
};

// JSON forms. With nlohmann::ordered_json the keys come in field order.
// Reading accepts missing keys and nulls (the field stays empty) and fails on
// a value of the wrong JSON type.
template <typename BasicJson>
void to_json(BasicJson& j, const Interface& i) {
  j = BasicJson::object();
  j["intf_t"] = i.Type;
  j["msg_t"] = i.MsgType;
  j["val_t"] = i.ValueType;
  j["ver"] = i.Version;
}

template <typename BasicJson>
void to_json(BasicJson& j, const Service& s) {
  auto list_or_null = [](const auto& v) { return v.empty() ? BasicJson() : BasicJson(v); };
  j = BasicJson::object();
  j["name"] = s.Name;
  j["alias"] = s.Alias;
  j["address"] = s.Address;
  j["enabled"] = s.Enabled;
  j["groups"] = list_or_null(s.Groups);
  j["props"] = BasicJson();
  for (const auto& [k, v] : s.Props) j["props"][k] = v;
  j["tags"] = list_or_null(s.Tags);
  j["prop_set_ref"] = s.PropSetReference;
  j["interfaces"] = list_or_null(s.Interfaces);
}

namespace internal {
template <typename BasicJson, typename T>
void ReadField(const BasicJson& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(field);
}
}  // namespace internal

template <typename BasicJson>
void from_json(const BasicJson& j, Interface& i) {
  internal::ReadField(j, "intf_t", i.Type);
  internal::ReadField(j, "msg_t", i.MsgType);
  internal::ReadField(j, "val_t", i.ValueType);
  internal::ReadField(j, "ver", i.Version);
}

template <typename BasicJson>
void from_json(const BasicJson& j, Service& s) {
  internal::ReadField(j, "name", s.Name);
  internal::ReadField(j, "alias", s.Alias);
  internal::ReadField(j, "address", s.Address);
  internal::ReadField(j, "enabled", s.Enabled);
  internal::ReadField(j, "groups", s.Groups);
  std::map<std::string, BasicJson> props;
  internal::ReadField(j, "props", props);
  for (auto& [k, v] : props) s.Props.emplace(k, nlohmann::json(std::move(v)));
  internal::ReadField(j, "tags", s.Tags);
  internal::ReadField(j, "prop_set_ref", s.PropSetReference);
  internal::ReadField(j, "interfaces", s.Interfaces);
}

}  // namespace kovobus
