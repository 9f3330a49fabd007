// The discovery route: answers the hub's "cmd.discovery.request" with the
// service's identity and, when it has a lifecycle, its app states.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/lifecycle/lifecycle.h"
#include "framework/router/routing.h"

namespace plinth::discovery {

inline constexpr const char* kDiscoveryCommandTopic = "pt:j1/mt:cmd/rt:discovery";

// The discovery report's value, keys in this order.
struct resourceT {
  std::string ResourceName;
  std::string ResourceType;
  std::string PackageName;
  std::string InstanceID;
  std::string Version;
  std::optional<lifecycle::AppStateT> States;  // "app_state", only with a lifecycle
};

nlohmann::ordered_json ToJson(const resourceT& r);

// `lc` may be null; when given it must outlive the route.
Routes Route(std::string resourceName, std::string resourceType, std::string packageName,
             std::string instanceID, std::string version, const lifecycle::Lifecycle* lc);

}  // namespace plinth::discovery
