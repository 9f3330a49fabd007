/*
 * Implements the publisher over a message bus and an event manager, both shared with whoever
 * created it. Adapter and thing messages go through one private helper, which builds the adapter's
 * event address from the name and address fixed at construction. Service messages use the
 * service's own topic, parsed and given message type "evt". Events go straight to the event
 * manager; service events first get the service's topic and name stamped on them. Failures come
 * back wrapped with the kind of report and, for things, the thing's address.
 */
#include "framework/adapter/publisher.h"

#include "framework/adapter/thing.h"
#include "kovobus/address.h"

namespace plinth::adapter {
namespace {

class publisher final : public Publisher {
 public:
  publisher(std::shared_ptr<kovobus::MessageBus> mqtt,
            std::shared_ptr<event::Manager> event_manager, std::string adapter_name,
            std::string adapter_address)
      : eventManager_(std::move(event_manager)),
        mqtt_(std::move(mqtt)),
        adapterName_(std::move(adapter_name)),
        adapterAddress_(std::move(adapter_address)) {}

  kovobus::Result<> PublishAdapterMessage(kovobus::KovoMessage& message) override {
    if (auto published = PublishOnAdapterTopic(message); !published) {
      return kovobus::Fail(
          kovobus::Wrap(published.error(), "failed to publish an adapter report: {}"));
    }
    return {};
  }

  kovobus::Result<> PublishThingMessage(const Thing& thing,
                                        kovobus::KovoMessage& message) override {
    // A thing's message goes out on the adapter's topic, exactly like an adapter message; the
    // thing only supplies its address for the error text.
    if (auto published = PublishOnAdapterTopic(message); !published) {
      return kovobus::Fail(kovobus::Wrap(published.error(),
                                         "failed to publish a thing with address {} report: {}",
                                         thing.Address()));
    }
    return {};
  }

  void PublishThingEvent(event::EventPtr event) override {
    eventManager_->Publish(std::move(event));
  }

  kovobus::Result<> PublishServiceMessage(const Service& service,
                                          kovobus::KovoMessage& message) override {
    const std::string topic = service.Topic();
    // A topic that does not parse fails before the message is touched, so the message's service
    // field stays as the caller left it.
    auto address = kovobus::NewAddressFromString(topic);
    if (!address) {
      return kovobus::Fail(
          kovobus::Wrap(address.error(), "failed to parse a service topic {}: {}", topic));
    }
    // Only the message type is replaced; every other part of the address comes from the service's
    // topic.
    address->MsgType = "evt";
    message.Service = service.Name();
    if (auto published = mqtt_->Publish(*address, message); !published) {
      return kovobus::Fail(
          kovobus::Wrap(published.error(), "failed to publish a service report: {}"));
    }
    return {};
  }

  void PublishServiceEvent(const Service& service, ServiceEventPtr event) override {
    // Stamped before publishing, so the event manager's subscribers see the service's topic and
    // name.
    ServiceEventStamp::Apply(*event, service);
    eventManager_->Publish(std::move(event));
  }

 private:
  kovobus::Result<> PublishOnAdapterTopic(kovobus::KovoMessage& message) {
    kovobus::Address address;
    address.MsgType = "evt";
    address.ResourceType = "ad";
    address.ResourceName = adapterName_;
    address.ResourceAddress = adapterAddress_;
    // Overwritten on every call, so a caller's own service value never reaches the bus.
    message.Service = adapterName_;
    return mqtt_->Publish(address, message);
  }

  const std::shared_ptr<event::Manager> eventManager_;
  const std::shared_ptr<kovobus::MessageBus> mqtt_;
  const std::string adapterName_;
  const std::string adapterAddress_;
};

}  // namespace

PublisherPtr NewPublisher(std::shared_ptr<kovobus::MessageBus> mqtt,
                          std::shared_ptr<event::Manager> event_manager, std::string adapter_name,
                          std::string adapter_address) {
  return std::make_shared<publisher>(std::move(mqtt), std::move(event_manager),
                                     std::move(adapter_name), std::move(adapter_address));
}

}  // namespace plinth::adapter
