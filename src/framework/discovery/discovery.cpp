/*
 * Answers a discovery request with a report of the service's identity. The five identity strings
 * are captured once when the route is built. Each request copies them and, when a lifecycle was
 * given, adds its current app states, so every report reflects the states at the time of the
 * request. The route matches on the discovery command topic together with the request type.
 */
#include "framework/discovery/discovery.h"

#include <utility>

namespace plinth::discovery {

nlohmann::ordered_json ToJson(const resourceT& r) {
  nlohmann::ordered_json j = {{"resource_name", r.ResourceName},
                              {"resource_type", r.ResourceType},
                              {"package_name", r.PackageName},
                              {"instance_id", r.InstanceID},
                              {"version", r.Version}};
  // "app_state" is added only when States is set, after the five identity keys.
  if (r.States) j["app_state"] = *r.States;
  return j;
}

Routes Route(std::string resourceName, std::string resourceType, std::string packageName,
             std::string instanceID, std::string version, const lifecycle::Lifecycle* lc) {
  resourceT identity{std::move(resourceName), std::move(resourceType), std::move(packageName),
                     std::move(instanceID),   std::move(version),      std::nullopt};
  auto processor = [identity = std::move(identity),
                    lc](const Message& msg) -> kovobus::Result<kovobus::KovoMessagePtr> {
    // The per-request copy keeps the captured identity free of any app states.
    resourceT r = identity;
    if (lc != nullptr) r.States = lc->AllStates();
    return kovobus::NewObjectMessage("evt.discovery.report", "system", ToJson(r), {}, {},
                                     msg.Payload.get());
  };
  return {NewRouting(NewMessageHandler(std::move(processor)),
                     {ForTopic(kDiscoveryCommandTopic), ForType("cmd.discovery.request")})};
}

}  // namespace plinth::discovery
