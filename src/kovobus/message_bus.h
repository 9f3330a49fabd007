// What a component needs of the bus to take part in message exchange:
// publishing envelopes, subscribing to topics and registering consumer
// channels. The MQTT transport implements it; a component that only
// publishes and consumes depends on this interface rather than on the
// transport itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kovobus/address.h"
#include "kovobus/message.h"
#include "kovobus/mqtt_transport_defs.h"
#include "kovobus/util/error.h"

namespace kovobus {

class MessageBus {
 public:
  virtual ~MessageBus() = default;

  // Publishes on the address's topic (see MqttTransport::Publish).
  virtual Result<void> Publish(Address& addr, KovoMessage& msg) = 0;
  // Publishes on a topic given as text (see MqttTransport::PublishToTopic).
  virtual Result<void> PublishToTopic(std::string_view topic, KovoMessage& msg) = 0;
  // Waits until the publications handed over so far have been delivered (see
  // MqttTransport::Flush), at most `timeout`.
  virtual Result<void> Flush(std::chrono::nanoseconds timeout) = 0;

  // Subscribes to a topic pattern, kept across reconnects (see
  // MqttTransport::Subscribe); waits for the broker's answer.
  virtual Result<void> Subscribe(std::string_view topic) = 0;
  virtual Result<void> Unsubscribe(std::string_view topic) = 0;

  virtual void RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> ch) = 0;
  virtual void RegisterChannelWithFilter(const std::string& id, std::shared_ptr<MessageCh> ch,
                                         KovoFilter filter) = 0;
  virtual void UnregisterChannel(const std::string& id) = 0;
};

}  // namespace kovobus
