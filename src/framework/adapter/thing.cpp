/*
 * Turns a thing's inclusion, exclusion, connectivity and ping reports into bus JSON, and publishes
 * them for one thing. The inclusion report is serialised compactly with HTML-safe escapes, and it
 * is held back when the CRC-32 of those bytes equals the checksum stored in the thing's persisted
 * state. The node report is held back through a reporting cache and a strategy, hourly by default.
 * `ThingImpl` keeps its services by topic and guards them, the report sending and `Update` with
 * one read/write lock.
 */
#include "framework/adapter/thing.h"

#include <zlib.h>

#include <mutex>
#include <shared_mutex>

#include "kovobus/message.h"

namespace plinth::adapter {

using Json = nlohmann::ordered_json;

namespace {

template <typename T>
Json ListOrNull(const std::vector<T>& list) {
  if (list.empty()) return Json();
  Json out = Json::array();
  for (const T& item : list) out.push_back(item);
  return out;
}

template <typename Map>
Json MapOrNull(const Map& map) {
  if (map.empty()) return Json();
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = Json(value);
  return out;
}

void AppendDetails(Json& j, const ConnectivityDetails& d) {
  j["status"] = d.ConnStatus;
  // An absent value is written as null, so the key is always present.
  j["operationability"] = d.Operationability ? Json(*d.Operationability) : Json();
  j["conn_quality"] = d.ConnQuality;
  j["conn_type"] = d.ConnType;
}

// Text escapes that keep the report safe to embed in HTML: <, > and & as
// \u003c, \u003e and \u0026, and the line and paragraph separators. These
// bytes never occur outside strings in JSON, so replacing them anywhere in
// the text only touches strings.
std::string HtmlSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes that were just replaced.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Json ToJson(const ThingInclusionReport& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["services"] = ListOrNull(r.Services);
  j["groups"] = ListOrNull(r.Groups);
  j["product_name"] = r.ProductName;
  j["product_hash"] = r.ProductHash;
  j["product_id"] = r.ProductId;
  j["manufacturer_id"] = r.ManufacturerId;
  j["device_id"] = r.DeviceId;
  j["hw_ver"] = r.HwVersion;
  j["sw_ver"] = r.SwVersion;
  j["comm_tech"] = r.CommTechnology;
  j["power_source"] = r.PowerSource;
  j["wakeup_interval"] = r.WakeUpInterval;
  j["security"] = r.Security;
  j["tech_specific_props"] = MapOrNull(r.TechSpecificProps);
  if (r.PropSets.empty()) {
    j["prop_set"] = Json();
  } else {
    Json sets = Json::object();
    // Each set is itself null when empty, so an empty set stays distinguishable only by its name
    // being present.
    for (const auto& [name, set] : r.PropSets) sets[name] = MapOrNull(set);
    j["prop_set"] = std::move(sets);
  }
  return j;
}

Json ToJson(const ThingExclusionReport& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  return j;
}

Json ToJson(const ConnectivityReport& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["hash"] = r.Hash;
  j["alias"] = r.Alias;
  j["power_source"] = r.PowerSource;
  j["wakeup_interval"] = r.WakeupInterval;
  j["comm_tech"] = r.CommTechnology;
  AppendDetails(j, r.Details);
  return j;
}

Json ToJson(const PingReport& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["delay"] = r.Delay;
  // Without details neither "status" nor "nodes" is written, and an empty node list leaves out
  // "nodes".
  if (r.Details) {
    j["status"] = r.Details->Status;
    if (!r.Details->Nodes.empty()) {
      Json nodes = Json::array();
      for (const ConnectionNode& n : r.Details->Nodes) {
        nodes.push_back(Json{{"address", n.Address}, {"type", n.Type}, {"value", n.Value}});
      }
      j["nodes"] = std::move(nodes);
    }
  }
  return j;
}

std::string CompactInclusionJson(const ThingInclusionReport& r) {
  // Compact, with no ASCII escaping and with invalid UTF-8 replaced instead of thrown on, so the
  // same report always yields the same bytes for the checksum.
  return HtmlSafe(ToJson(r).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::uint32_t InclusionChecksum(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt of bytes per call.
  while (!bytes.empty()) {
    // 1 << 30 fits in any 32-bit uInt, so no chunk is truncated.
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::shared_ptr<thingEvent> NewThingEvent(std::string domain, std::string cls, std::string address,
                                          std::any payload) {
  return std::make_shared<thingEvent>(std::move(domain), std::move(cls), std::move(address),
                                      std::move(payload));
}

std::shared_ptr<thingEvent> NewInclusionReportSentEvent(const ThingInclusionReport& report) {
  return NewThingEvent(kThingEventDomain, kInclusionReportSentClass, report.Address,
                       std::any(report));
}

namespace {

constexpr const char* kInclusionReportType = "evt.thing.inclusion_report";
constexpr const char* kNodeReportType = "evt.network.node_report";
constexpr const char* kPingReportType = "evt.ping.report";

class ThingImpl final : public Thing {
 public:
  ThingImpl(PublisherPtr publisher, ThingStatePtr state, ThingSetup setup,
            const std::vector<ServicePtr>& services, const kovobus::Clock& clock)
      : publisher_(std::move(publisher)),
        state_(std::move(state)),
        connector_(std::move(setup.connector)),
        reportingCache_(cache::NewReportingCache(clock)),
        connectivityReportingStrategy_(
            setup.connectivityReportingStrategy
                ? std::move(setup.connectivityReportingStrategy)
                : cache::ReportAtLeastEvery(std::chrono::hours(1), clock)),
        inclusionReport_(std::move(setup.inclusionReport)),
        clock_(clock) {
    // Whatever services the setup's report listed are replaced by the specifications of the given
    // services, in their given order.
    inclusionReport_->Services.clear();
    for (const ServicePtr& service : services) {
      inclusionReport_->Services.push_back(*service->Specification());
      // Keyed by topic; a second service with an already used topic is not stored, though its
      // specification still goes into the report.
      services_.emplace(service->Topic(), service);
    }
  }

  std::string Address() const override { return inclusionReport_->Address; }

  std::shared_ptr<const ThingInclusionReport> InclusionReport() const override {
    std::shared_lock lock(mu_);
    return inclusionReport_;
  }

  // An empty name returns every service, in topic order.
  std::vector<ServicePtr> Services(std::string_view name) const override {
    std::shared_lock lock(mu_);
    std::vector<ServicePtr> out;
    for (const auto& [topic, service] : services_) {
      if (name.empty() || service->Name() == name) out.push_back(service);
    }
    return out;
  }

  ServicePtr ServiceByTopic(std::string_view topic) const override {
    std::shared_lock lock(mu_);
    for (const auto& [service_topic, service] : services_) {
      // A suffix match, so a full command topic finds the service whose topic ends it; the first
      // match in topic order wins.
      if (topic.ends_with(service_topic)) return service;
    }
    return nullptr;
  }

  kovobus::Result<bool> SendInclusionReport(bool force) override {
    // Taken before the exclusive lock, because `InclusionReport` takes the shared lock and the
    // mutex is not recursive.
    std::shared_ptr<const ThingInclusionReport> report = InclusionReport();
    std::lock_guard lock(mu_);
    std::string body;
    try {
      body = CompactInclusionJson(*report);
    } catch (const std::exception& e) {
      return kovobus::Fail(
          kovobus::Wrap(kovobus::Error(e.what()), "thing: failed to marshal inclusion report: {}"));
    }
    const std::uint32_t checksum = InclusionChecksum(body);
    // Reading the stored checksum takes the state's lock while this thing's lock is held,
    // following the thing-before-state order.
    if (!force && checksum == state_->InclusionChecksum()) return false;

    // The body goes out as it is, so the bus carries exactly the bytes the
    // checksum covers.
    auto message = kovobus::NewMessage(kInclusionReportType, "", kovobus::vtype::kObject,
                                       std::monostate{}, {}, {}, nullptr);
    message->ValueObj = std::move(body);
    if (auto published = publisher_->PublishAdapterMessage(*message); !published) {
      return kovobus::Fail(
          kovobus::Wrap(published.error(), "thing: failed to send inclusion report: {}"));
    }
    // The event is sent only after a successful publish, and before the checksum is stored, so a
    // failed store still returns an error after the report went out.
    publisher_->PublishThingEvent(NewInclusionReportSentEvent(*report));
    if (auto stored = state_->SetInclusionChecksum(checksum); !stored) {
      return kovobus::Fail(
          kovobus::Wrap(stored.error(), "thing: failed to set inclusion checksum: {}"));
    }
    return true;
  }

  std::shared_ptr<const adapter::ConnectivityReport> ConnectivityReport() override {
    std::lock_guard lock(mu_);
    return BuildConnectivityReport();
  }

  kovobus::Result<bool> SendConnectivityReport(bool force) override {
    // Built under the same lock hold as it is sent, so that of two calls at
    // once the later report is also the one sent and cached last.
    std::lock_guard lock(mu_);
    auto report = BuildConnectivityReport();
    // The event goes out on every call, even when the node report itself is then held back as
    // unchanged.
    publisher_->PublishThingEvent(std::make_shared<ConnectivityEvent>(
        report->Address, std::make_shared<const ConnectivityDetails>(report->Details)));
    Json value = ToJson(*report);
    if (!force && !reportingCache_->ReportRequired(*connectivityReportingStrategy_, kNodeReportType,
                                                   "", nlohmann::json(value))) {
      return false;
    }
    auto message = kovobus::NewObjectMessage(kNodeReportType, "", value, {}, {}, nullptr);
    if (auto published = publisher_->PublishThingMessage(*this, *message); !published) {
      return kovobus::Fail(
          kovobus::Wrap(published.error(), "thing: failed to send node report: {}"));
    }
    // Recorded only after a successful publish, so a failed send leaves the cache as it was.
    reportingCache_->Reported(kNodeReportType, "", nlohmann::json(std::move(value)));
    return true;
  }

  kovobus::Result<> SendPingReport() override {
    // A shared lock only, so pings of one thing may run at once; the delay measures just the
    // connector's `Ping` on the steady clock.
    std::shared_lock lock(mu_);
    const kovobus::SteadyPoint start = clock_.SteadyNow();
    PingReport report;
    report.Details = connector_->Ping();
    report.Delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start).count();
    report.Address = inclusionReport_->Address;
    auto message = kovobus::NewObjectMessage(kPingReportType, "", ToJson(report), {}, {}, nullptr);
    if (auto published = publisher_->PublishThingMessage(*this, *message); !published) {
      return kovobus::Fail(
          kovobus::Wrap(published.error(), "thing: failed to send ping report: {}"));
    }
    return {};
  }

  void Connect() override {
    // Does nothing unless the connector also implements `ControllableConnector`; no lock is taken.
    if (auto* controllable = dynamic_cast<ControllableConnector*>(connector_.get())) {
      controllable->Connect(*this);
    }
  }

  void Disconnect() override {
    if (auto* controllable = dynamic_cast<ControllableConnector*>(connector_.get())) {
      controllable->Disconnect(*this);
    }
  }

  kovobus::Result<> Update(
      const std::vector<std::function<kovobus::Result<>(Thing&)>>& updates) override {
    // The updates run in order under the exclusive lock and stop at the first failure, leaving
    // earlier ones applied. An update that calls a method of this thing that takes `mu_` would
    // deadlock.
    std::lock_guard lock(mu_);
    for (const auto& update : updates) {
      if (auto applied = update(*this); !applied) return applied;
    }
    return {};
  }

 private:
  // Called with mu_ held.
  std::shared_ptr<const adapter::ConnectivityReport> BuildConnectivityReport() {
    auto report = std::make_shared<adapter::ConnectivityReport>();
    std::shared_ptr<ConnectivityDetails> details = connector_->Connectivity();
    // Without details from the connector, the defaults below fill the report.
    if (details) report->Details = *details;
    report->Address = inclusionReport_->Address;
    report->Hash = inclusionReport_->ProductHash;
    report->Alias = inclusionReport_->ProductName;
    report->PowerSource = inclusionReport_->PowerSource;
    report->WakeupInterval = inclusionReport_->WakeUpInterval;
    report->CommTechnology = inclusionReport_->CommTechnology;
    ConnectivityDetails& d = report->Details;
    // An empty quality or type, or an absent operationability, is filled with a fixed default, so
    // these fields are never empty in the report.
    if (d.ConnQuality.empty()) d.ConnQuality = "undefined";
    if (d.ConnType.empty()) d.ConnType = "unknown";
    if (!d.Operationability) d.Operationability.emplace();
    return report;
  }

  const PublisherPtr publisher_;
  const ThingStatePtr state_;
  const std::shared_ptr<Connector> connector_;
  const std::unique_ptr<cache::ReportingCache> reportingCache_;
  const cache::ReportingStrategyPtr connectivityReportingStrategy_;
  const std::shared_ptr<ThingInclusionReport> inclusionReport_;
  std::map<std::string, ServicePtr> services_;
  mutable std::shared_mutex mu_;
  // A reference; the clock must outlive the thing.
  const kovobus::Clock& clock_;
};

}  // namespace

ThingPtr NewThing(PublisherPtr publisher, ThingStatePtr state, ThingSetup setup,
                  const std::vector<ServicePtr>& services, const kovobus::Clock& clock) {
  return std::make_shared<ThingImpl>(std::move(publisher), std::move(state), std::move(setup),
                                     services, clock);
}

}  // namespace plinth::adapter
