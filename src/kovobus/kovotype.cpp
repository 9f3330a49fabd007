/*
 * Reads Service props leniently, so a missing or mistyped prop gives an empty list or false rather
 * than throwing, and merges interfaces without duplicates.
 */
#include "kovobus/kovotype.h"

#include <algorithm>

namespace kovobus {

std::vector<std::string> Service::PropertyStrings(const std::string& name) const {
  std::vector<std::string> out;
  auto it = Props.find(name);
  if (it == Props.end() || !it->second.is_array()) return out;
  out.reserve(it->second.size());
  for (const nlohmann::json& e : it->second) {
    out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  }
  return out;
}

bool Service::PropertyBool(const std::string& name) const {
  auto it = Props.find(name);
  return it != Props.end() && it->second.is_boolean() && it->second.get<bool>();
}

void Service::EnsureInterfaces(const std::vector<kovobus::Interface>& interfaces) {
  for (const kovobus::Interface& i : interfaces) {
    // Equality is the defaulted operator==, so all four fields must match to count as a duplicate.
    if (std::find(Interfaces.begin(), Interfaces.end(), i) == Interfaces.end()) {
      Interfaces.push_back(i);
    }
  }
}

}  // namespace kovobus
