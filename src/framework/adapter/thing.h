// A thing: one device as the hub sees it. An address on the adapter, its
// services, the inclusion report that tells the hub what the device is, and
// a connector that tells how well the device can be reached.
//
// Thread safety: every operation may be called from any thread. One
// read/write lock per thing serialises its report operations; the connector
// is called under it and must not call back into the thing. The adapter may
// hold its own lock while calling SendInclusionReport, Connect and
// Disconnect; a thing never takes the adapter's lock (lock order: adapter,
// thing, adapter state, storage).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/adapter/cache/reporting_cache.h"
#include "framework/adapter/publisher.h"
#include "framework/adapter/service.h"
#include "framework/adapter/state.h"
#include "framework/event/event.h"
#include "kovobus/kovotype.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/error.h"

namespace plinth::adapter {

// What the thing tells the hub about itself. Every key is always written;
// an empty list or map as null.
struct ThingInclusionReport {
  std::string Address;                                                    // "address"
  std::vector<kovobus::Service> Services;                                 // "services"
  std::vector<std::string> Groups;                                        // "groups"
  std::string ProductName;                                                // "product_name"
  std::string ProductHash;                                                // "product_hash"
  std::string ProductId;                                                  // "product_id"
  std::string ManufacturerId;                                             // "manufacturer_id"
  std::string DeviceId;                                                   // "device_id"
  std::string HwVersion;                                                  // "hw_ver"
  std::string SwVersion;                                                  // "sw_ver"
  std::string CommTechnology;                                             // "comm_tech"
  std::string PowerSource;                                                // "power_source"
  std::string WakeUpInterval;                                             // "wakeup_interval"
  std::string Security;                                                   // "security"
  std::map<std::string, std::string> TechSpecificProps;                   // "tech_specific_props"
  std::map<std::string, std::map<std::string, nlohmann::json>> PropSets;  // "prop_set"
};

struct ThingExclusionReport {
  std::string Address;  // "address"
};

struct ConnectivityDetails {
  std::string ConnStatus;                                    // "status": "UP", "DOWN"
  std::optional<std::vector<std::string>> Operationability;  // "operationability"
  std::string ConnQuality;                                   // "conn_quality"
  std::string ConnType;                                      // "conn_type"

  friend bool operator==(const ConnectivityDetails&, const ConnectivityDetails&) = default;
};

// A thing's connectivity: its identity from the inclusion report with the
// connector's details written inline in the same object.
struct ConnectivityReport {
  std::string Address;         // "address"
  std::string Hash;            // "hash"
  std::string Alias;           // "alias"
  std::string PowerSource;     // "power_source"
  std::string WakeupInterval;  // "wakeup_interval"
  std::string CommTechnology;  // "comm_tech"
  ConnectivityDetails Details;

  friend bool operator==(const ConnectivityReport&, const ConnectivityReport&) = default;
};
using ConnectivityReports = std::vector<std::shared_ptr<const ConnectivityReport>>;

struct ConnectionNode {
  std::string Address;  // "address"
  std::string Type;     // "type"
  std::string Value;    // "value"
};

struct PingDetails {
  std::string Status;                 // "status": "SUCCESS", "FAILED"
  std::vector<ConnectionNode> Nodes;  // "nodes", left out when empty
};

// The ping answer; without details from the connector only address and
// delay are written.
struct PingReport {
  std::string Address;     // "address"
  std::int64_t Delay = 0;  // "delay", whole milliseconds
  std::shared_ptr<const PingDetails> Details;
};

// JSON forms, keys in the order of the fields above.
nlohmann::ordered_json ToJson(const ThingInclusionReport& r);
nlohmann::ordered_json ToJson(const ThingExclusionReport& r);
nlohmann::ordered_json ToJson(const ConnectivityReport& r);
nlohmann::ordered_json ToJson(const PingReport& r);

// The compact form of an inclusion report that goes on the bus and that the
// checksum covers: no whitespace, map keys ascending, and <, > and & inside
// strings written as \u003c, \u003e and \u0026.
std::string CompactInclusionJson(const ThingInclusionReport& r);
// CRC-32 (IEEE 802.3, as zlib computes it) of `bytes`.
std::uint32_t InclusionChecksum(std::string_view bytes);

class Thing;

class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::shared_ptr<ConnectivityDetails> Connectivity() = 0;  // never null
  virtual std::shared_ptr<PingDetails> Ping() = 0;                  // null: no details
};

// A connector that is told when its thing is registered and unregistered.
class ControllableConnector : public Connector {
 public:
  virtual void Connect(Thing& thing) = 0;
  virtual void Disconnect(Thing& thing) = 0;
};

// Events a thing raises.
inline constexpr const char* kThingEventDomain = "adapter_thing";
inline constexpr const char* kInclusionReportSentClass = "inclusion_report_sent";
inline constexpr const char* kConnectivityClass = "thing";

class ThingEvent : public event::Event {
 public:
  virtual std::string Address() const = 0;
};

class thingEvent : public ThingEvent {
 public:
  thingEvent(std::string domain, std::string cls, std::string address, std::any payload = {})
      : domain_(std::move(domain)),
        class_(std::move(cls)),
        address_(std::move(address)),
        payload_(std::move(payload)) {}
  std::string Class() const override { return class_; }
  std::string Domain() const override { return domain_; }
  std::string Address() const override { return address_; }
  const std::any& Payload() const { return payload_; }

 private:
  std::string domain_;
  std::string class_;
  std::string address_;
  std::any payload_;
};

class ConnectivityEvent final : public thingEvent {
 public:
  ConnectivityEvent(std::string address, std::shared_ptr<const ConnectivityDetails> details)
      : thingEvent(kThingEventDomain, kConnectivityClass, std::move(address)),
        connectivity_(std::move(details)) {}
  const std::shared_ptr<const ConnectivityDetails>& Connectivity() const { return connectivity_; }

 private:
  std::shared_ptr<const ConnectivityDetails> connectivity_;
};

std::shared_ptr<thingEvent> NewThingEvent(std::string domain, std::string cls, std::string address,
                                          std::any payload = {});
// Payload: a copy of the report (ThingInclusionReport) as published.
std::shared_ptr<thingEvent> NewInclusionReportSentEvent(const ThingInclusionReport& report);

class Thing {
 public:
  virtual ~Thing() = default;
  virtual std::string Address() const = 0;
  virtual void Connect() = 0;
  virtual std::shared_ptr<const adapter::ConnectivityReport> ConnectivityReport() = 0;
  virtual void Disconnect() = 0;
  virtual std::shared_ptr<const ThingInclusionReport> InclusionReport() const = 0;
  virtual kovobus::Result<bool> SendConnectivityReport(bool force) = 0;
  virtual kovobus::Result<bool> SendInclusionReport(bool force) = 0;
  virtual kovobus::Result<> SendPingReport() = 0;
  virtual ServicePtr ServiceByTopic(std::string_view topic) const = 0;
  virtual std::vector<ServicePtr> Services(std::string_view name) const = 0;
  // Applies each update to the thing in order under its write lock, stopping
  // at the first failure. Updates must not call the thing's locked operations.
  virtual kovobus::Result<> Update(
      const std::vector<std::function<kovobus::Result<>(Thing&)>>& updates) = 0;
};
using ThingPtr = std::shared_ptr<Thing>;

struct ThingSetup {
  std::shared_ptr<Connector> connector;
  // Its Address is the thing's address; NewThing fills its Services.
  std::shared_ptr<ThingInclusionReport> inclusionReport;
  // Absent: ReportAtLeastEvery one hour.
  cache::ReportingStrategyPtr connectivityReportingStrategy;
};

// `clock` times the connectivity strategy's default, the reporting cache and
// the ping delay; it must outlive the thing.
ThingPtr NewThing(PublisherPtr publisher, ThingStatePtr state, ThingSetup setup,
                  const std::vector<ServicePtr>& services,
                  const kovobus::Clock& clock = kovobus::SystemClock());

}  // namespace plinth::adapter
