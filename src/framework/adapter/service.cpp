/*
 * Implements the service base by forwarding events and messages to the publisher, with the service
 * itself as context, and stamps a service's topic and name on events; NewService returns that base
 * with no behaviour of its own.
 */
#include "framework/adapter/service.h"

namespace plinth::adapter {

void ServiceEventStamp::Apply(ServiceEvent& event, const Service& service) {
  event.setAddress(service.Topic());
  event.setServiceName(service.Name());
}

void ServiceBase::PublishEvent(ServiceEventPtr event) {
  publisher_->PublishServiceEvent(*this, std::move(event));
}

kovobus::Result<> ServiceBase::SendMessage(kovobus::KovoMessage& message) {
  return publisher_->PublishServiceMessage(*this, message);
}

ServicePtr NewService(std::shared_ptr<ServicePublisher> publisher,
                      std::shared_ptr<const kovobus::Service> specification) {
  return std::make_shared<ServiceBase>(std::move(publisher), std::move(specification));
}

}  // namespace plinth::adapter
