/*
 * Builds an "evt.app.state_report" object message whose value is the lifecycle's AllStates and
 * whose service is `serviceName`, then publishes it on the app event topic named by
 * `resourceName`. A bus refusal comes back wrapped with the report's own context.
 */
#include "framework/root/state_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kovobus/message.h"

namespace plinth::root {

kovobus::Result<> sendAppStateReport(kovobus::MessageBus& mqtt, std::string_view resourceName,
                                     std::string_view serviceName, const lifecycle::Lifecycle& lc) {
  kovobus::KovoMessagePtr msg =
      kovobus::NewObjectMessage("evt.app.state_report", std::string(serviceName),
                                nlohmann::ordered_json(lc.AllStates()), {}, {}, nullptr);
  const std::string topic = fmt::format("pt:j1/mt:evt/rt:app/rn:{}/ad:1", resourceName);
  if (auto published = mqtt.PublishToTopic(topic, *msg); !published) {
    return kovobus::Fail(
        kovobus::Wrap(published.error(), "failed to publish app state report: {}"));
  }
  return {};
}

}  // namespace plinth::root
