// The publisher: how the adapter, its things and their services put messages
// on the bus and events on the event manager.
//
// Adapter and thing messages go out on the adapter's event topic
// ("pt:j1/mt:evt/rt:ad/rn:<name>/ad:<address>"), service messages on the
// service's own topic with message type "evt"; every publishing operation
// overwrites the message's service field first. The publisher holds no lock:
// the transport and the event manager guard themselves, so any thread may
// call it.
#pragma once

#include <memory>
#include <string>

#include "framework/adapter/service.h"
#include "framework/event/event.h"
#include "kovobus/message.h"
#include "kovobus/message_bus.h"
#include "kovobus/util/error.h"

namespace plinth::adapter {

class Thing;

class Publisher : public ServicePublisher {
 public:
  // "failed to publish an adapter report: %w"
  virtual kovobus::Result<> PublishAdapterMessage(kovobus::KovoMessage& message) = 0;
  virtual void PublishThingEvent(event::EventPtr event) = 0;
  // "failed to publish a thing with address %s report: %w"
  virtual kovobus::Result<> PublishThingMessage(const Thing& thing,
                                                kovobus::KovoMessage& message) = 0;
};
using PublisherPtr = std::shared_ptr<Publisher>;

PublisherPtr NewPublisher(std::shared_ptr<kovobus::MessageBus> mqtt,
                          std::shared_ptr<event::Manager> event_manager, std::string adapter_name,
                          std::string adapter_address);

}  // namespace plinth::adapter
