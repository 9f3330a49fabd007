// The base of every concrete service on a thing, the events services raise,
// and options that shape a service's specification while it is built.
//
// A service owns its specification record: the record's `address` is the
// service's topic and its `props` tell which units and values it supports.
// The record is complete once the service is built and only read from then
// on, so it may be read from any thread without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/event/event.h"
#include "kovobus/kovotype.h"
#include "kovobus/message.h"
#include "kovobus/util/error.h"

namespace plinth::adapter {

class Service;

// An event raised by a service; the publisher stamps the service's topic
// and name on it before handing it to the event manager.
class ServiceEvent : public event::Event {
 public:
  ServiceEvent(std::string domain, std::string cls, bool has_changed = false)
      : domain_(std::move(domain)), class_(std::move(cls)), has_changed_(has_changed) {}
  std::string Address() const { return address_; }
  std::string Class() const override { return class_; }
  std::string Domain() const override { return domain_; }
  bool HasChanged() const { return has_changed_; }
  std::string ServiceName() const { return service_name_; }

 private:
  friend class ServiceEventStamp;
  void setAddress(std::string address) { address_ = std::move(address); }
  void setEvent(std::string domain, std::string cls) {
    domain_ = std::move(domain);
    class_ = std::move(cls);
  }
  void setServiceName(std::string name) { service_name_ = std::move(name); }

  std::string domain_;
  std::string class_;
  bool has_changed_;
  std::string address_;
  std::string service_name_;
};
using ServiceEventPtr = std::shared_ptr<ServiceEvent>;

// Stamps a service's topic and name on an event (the publisher's use).
class ServiceEventStamp {
 public:
  static void Apply(ServiceEvent& event, const Service& service);
};

// The part of the publisher that services need.
class ServicePublisher {
 public:
  virtual ~ServicePublisher() = default;
  virtual void PublishServiceEvent(const Service& service, ServiceEventPtr event) = 0;
  // Publishes on the service's topic with message type "evt", with the
  // message's service set to the service's name.
  virtual kovobus::Result<> PublishServiceMessage(const Service& service,
                                                  kovobus::KovoMessage& message) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string Name() const = 0;
  virtual void PublishEvent(ServiceEventPtr event) = 0;
  virtual kovobus::Result<> SendMessage(kovobus::KovoMessage& message) = 0;
  virtual std::shared_ptr<const kovobus::Service> Specification() const = 0;
  virtual std::string Topic() const = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The base that concrete services derive from: name and topic from the
// specification, messages and events through the publisher. `Service` is a
// virtual base so that a service may also implement an interface that
// extends `Service` and still be one `Service`.
class ServiceBase : public virtual Service {
 public:
  ServiceBase(std::shared_ptr<ServicePublisher> publisher,
              std::shared_ptr<const kovobus::Service> specification)
      : publisher_(std::move(publisher)), specification_(std::move(specification)) {}

  std::string Name() const override { return specification_->Name; }
  void PublishEvent(ServiceEventPtr event) override;
  kovobus::Result<> SendMessage(kovobus::KovoMessage& message) override;
  std::shared_ptr<const kovobus::Service> Specification() const override { return specification_; }
  std::string Topic() const override { return specification_->Address; }

 private:
  const std::shared_ptr<ServicePublisher> publisher_;
  const std::shared_ptr<const kovobus::Service> specification_;
};

// A plain service over the publisher and the specification.
ServicePtr NewService(std::shared_ptr<ServicePublisher> publisher,
                      std::shared_ptr<const kovobus::Service> specification);

// Changes a specification record while it is built.
class SpecificationOption {
 public:
  virtual ~SpecificationOption() = default;
  virtual void Apply(kovobus::Service& specification) const = 0;
};
using SpecificationOptionPtr = std::shared_ptr<const SpecificationOption>;

class SpecificationOptionFn final : public SpecificationOption {
 public:
  explicit SpecificationOptionFn(std::function<void(kovobus::Service&)> fn) : fn_(std::move(fn)) {}
  void Apply(kovobus::Service& specification) const override { fn_(specification); }

 private:
  std::function<void(kovobus::Service&)> fn_;
};

}  // namespace plinth::adapter
