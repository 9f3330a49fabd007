/*
 * Keeps an address-keyed map of live things in step with the persisted thing entries in the state,
 * under one shared mutex. A seed becomes an entry through CreateThingState (validate, pick an
 * address, persist), then a live thing through the factory, an inclusion report and Register,
 * which connects it. Destroying goes the other way: remove the entry, disconnect the live thing,
 * publish an exclusion report. InitializeThings builds things for the stored entries once, and
 * EnsureThings reconciles the entries against a seed set. Lookups by ID go through the state for
 * the address and then through the map.
 */
#include "framework/adapter/adapter.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "kovobus/address.h"
#include "kovobus/message.h"
#include "kovobus/util/utf8.h"

namespace plinth::adapter {
namespace {

using kovobus::Fail;
using kovobus::Result;
using kovobus::Wrap;

// A thing's ID or address becomes a topic segment: nothing that would split
// or widen a topic, and not empty.
// The longest thing ID or address: they come from the supplier and end up
// in every topic, log line and state entry of the thing.
constexpr std::size_t kMaxTopicSegmentBytes = 256;

// Checks run in order: empty, then longer than 256 bytes, then forbidden bytes, then UTF-8. So a
// 300-byte ID containing "/" is reported as too long.
Result<> CheckTopicSegment(std::string_view what, std::string_view value) {
  if (value.empty()) return kovobus::Failf("thing {} is empty", what);
  if (value.size() > kMaxTopicSegmentBytes) {
    return kovobus::Failf("thing {} is longer than {} bytes", what, kMaxTopicSegmentBytes);
  }
  // The explicit length 5 keeps the NUL in the set; a view built from the literal alone would stop
  // before it. Bytes below 0x20 and DEL are rejected as well, so "a/b" and "a\tb" both fail here.
  if (value.find_first_of(std::string_view("/+#:\0", 5)) != std::string_view::npos ||
      std::any_of(value.begin(), value.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return kovobus::Failf("thing {} {:?} contains a character that is not allowed in a topic", what,
                          value);
  }
  // Topics are UTF-8, and the state file would not give other bytes back.
  for (std::size_t i = 0; i < value.size();) {
    if (static_cast<unsigned char>(value[i]) < 0x80) {
      ++i;
    } else if (std::size_t n = kovobus::Utf8SequenceLength(value.substr(i)); n > 0) {
      i += n;
    } else {
      return kovobus::Failf("thing {} is not valid UTF-8", what);
    }
  }
  return {};
}

// things_ holds only connected things, keyed by address. initialized_ turns true once
// InitializeThings has built every stored entry. mu_ guards both fields.
class AdapterImpl final : public Adapter {
 public:
  AdapterImpl(PublisherPtr publisher, StatePtr state, std::shared_ptr<ThingFactory> factory,
              std::string name, std::string address)
      : publisher_(std::move(publisher)),
        state_(std::move(state)),
        factory_(std::move(factory)),
        name_(std::move(name)),
        address_(std::move(address)) {}

  std::string Name() const override { return name_; }
  std::string Address() const override { return address_; }

  bool IsInitialized() const override {
    std::shared_lock lock(mu_);
    return initialized_;
  }

  Result<> InitializeThings() override {
    std::lock_guard lock(mu_);
    // A call after a success does nothing, so stored entries are built at most once.
    if (initialized_) return {};
    std::vector<ThingPtr> created;
    for (const ThingStatePtr& view : state_->all()) {
      // A thing that EnsureThings built during an earlier attempt is live
      // already; a second one would leave the registered one without readings.
      if (things_.contains(view->Address())) continue;
      // Each live thing is built and announced first. Registration waits until every entry has
      // succeeded, so a failure returns with none of this attempt's things connected and
      // initialized_ still false, and a later call retries them.
      auto thing = factory_->Create(*this, publisher_, view);
      if (!thing) {
        return Fail(
            Wrap(thing.error(), "failed to create thing with address {}: {}", view->Address()));
      }
      if (auto sent = (*thing)->SendInclusionReport(false); !sent) {
        return Fail(Wrap(sent.error(),
                         "failed to send inclusion report for thing with address {}: {}",
                         view->Address()));
      }
      created.push_back(std::move(*thing));
    }
    for (ThingPtr& thing : created) Register(std::move(thing));
    initialized_ = true;
    return {};
  }

  // Reconciles the entries with the seeds by ID. Example: entries A and B with seeds B and C
  // destroys A, keeps B and creates C.
  Result<> EnsureThings(const ThingSeeds& seeds) override {
    std::lock_guard lock(mu_);
    // Each match removes its ID, so after the loop this holds only the seeds that have no entry.
    ThingSeeds remaining = seeds;
    std::vector<std::string> destroy;
    std::vector<ThingStatePtr> kept;
    for (const ThingStatePtr& view : state_->all()) {
      const std::string id = view->ID();
      if (remaining.Contains(id)) {
        remaining = remaining.Without(id);
        kept.push_back(view);
      } else {
        destroy.push_back(view->Address());
      }
    }
    // Destroys run before creates, so a custom address held by a dropped entry is free again when
    // a new seed asks for it.
    for (const std::string& address : destroy) {
      if (auto destroyed = DestroyThing(address); !destroyed) {
        return Fail(
            Wrap(destroyed.error(), "failed to destroy thing with address {}: {}", address));
      }
    }
    if (auto orphans = DestroyOrphans(); !orphans) return orphans;
    std::set<std::string, std::less<>> created;
    for (const ThingSeedPtr& seed : remaining.Seeds()) {
      if (!created.insert(seed->ID).second) continue;  // a duplicate: the first seed wins
      // The first failure returns at once: later seeds are not created and kept entries are not
      // rebuilt.
      if (auto made = CreateThingLocked(*seed); !made) {
        return Fail(Wrap(made.error(), "failed to create thing with ID {}: {}", seed->ID));
      }
    }
    // An entry whose live thing failed to build earlier gets it now (before
    // initialisation, InitializeThings builds it). One that fails again does
    // not keep the new seeds above from being created.
    if (initialized_) {
      for (const ThingStatePtr& view : kept) {
        if (things_.contains(view->Address())) continue;
        if (auto rebuilt = BuildStored(view); !rebuilt) {
          return Fail(Wrap(rebuilt.error(), "failed to create thing with ID {}: {}", view->ID()));
        }
      }
    }
    return {};
  }

  Result<> CreateThing(const ThingSeed& seed) override {
    std::lock_guard lock(mu_);
    // A second entry under the same ID would orphan the first one's thing.
    if (state_->byID(seed.ID)) return kovobus::Failf("thing with ID {} already exists", seed.ID);
    return CreateThingLocked(seed);
  }

  Result<> DestroyThingByAddress(std::string_view address) override {
    std::lock_guard lock(mu_);
    // An address with neither an entry nor a live thing still gets an exclusion report, because
    // DestroyThing publishes in every case.
    return DestroyThing(address);
  }

  Result<> DestroyThingByID(std::string_view id) override {
    std::lock_guard lock(mu_);
    ThingStatePtr view = state_->byID(id);
    // Unlike a destroy by address, an unknown ID publishes nothing.
    if (!view) return {};
    return DestroyThing(view->Address());
  }

  Result<> DestroyAllThings() override {
    std::lock_guard lock(mu_);
    for (const ThingStatePtr& view : state_->all()) {
      if (auto destroyed = DestroyThing(view->Address()); !destroyed) {
        return Fail(Wrap(destroyed.error(), "failed to destroy thing with ID {}: {}", view->ID()));
      }
    }
    if (auto orphans = DestroyOrphans(); !orphans) return orphans;
    // Whatever is still in the map here is dropped without Disconnect being called on it.
    things_.clear();
    return {};
  }

  std::pair<std::string, bool> ExchangeAddress(std::string_view address) const override {
    // Reads only the state and does not take mu_.
    ThingStatePtr view = state_->byAddress(address);
    return view ? std::pair{view->ID(), true} : std::pair{std::string(), false};
  }

  std::pair<std::string, bool> ExchangeID(std::string_view id) const override {
    ThingStatePtr view = state_->byID(id);
    return view ? std::pair{view->Address(), true} : std::pair{std::string(), false};
  }

  Result<> SendConnectivityReport() override {
    nlohmann::ordered_json reports;  // null when there are no things
    // Things() returns a copy, so the reports are built and published without mu_ held.
    for (const ThingPtr& thing : Things()) reports.push_back(ToJson(*thing->ConnectivityReport()));
    auto message = kovobus::NewObjectMessage("evt.network.all_nodes_report", "", std::move(reports),
                                             {}, {}, nullptr);
    return publisher_->PublishAdapterMessage(*message);
  }

  // A snapshot in the map's string order of addresses, so "10" comes before "2".
  std::vector<ThingPtr> Things() const override {
    std::shared_lock lock(mu_);
    std::vector<ThingPtr> out;
    out.reserve(things_.size());
    for (const auto& [address, thing] : things_) out.push_back(thing);
    return out;
  }

  ThingPtr ThingByAddress(std::string_view address) const override {
    std::shared_lock lock(mu_);
    auto it = things_.find(address);
    return it == things_.end() ? nullptr : it->second;
  }

  ThingPtr ThingByID(std::string_view id) const override {
    ThingStatePtr view = state_->byID(id);
    // An entry whose live thing is not registered yields null, as does an unknown ID.
    return view ? ThingByAddress(view->Address()) : nullptr;
  }

  ThingPtr ThingByTopic(std::string_view topic) const override {
    auto address = kovobus::NewAddressFromString(topic);
    // A topic that does not parse, or one without a service address, yields null.
    if (!address || address->ServiceAddress.empty()) return nullptr;
    return ThingByAddress(address->ServiceAddress);
  }

  std::vector<ServicePtr> Services(std::string_view name) const override {
    std::shared_lock lock(mu_);
    std::vector<ServicePtr> out;
    for (const auto& [address, thing] : things_) {
      // Services are concatenated thing by thing, in address order.
      for (ServicePtr& service : thing->Services(name)) out.push_back(std::move(service));
    }
    return out;
  }

  ServicePtr ServiceByTopic(std::string_view topic) const override {
    std::shared_lock lock(mu_);
    for (const auto& [address, thing] : things_) {
      // When several things match, the first in address order wins.
      if (ServicePtr service = thing->ServiceByTopic(topic)) return service;
    }
    return nullptr;
  }

 private:
  // The helpers below run with mu_ held for writing.

  // Registers and connects a live thing. One that was registered under the
  // same address is disconnected first, so that it stops feeding the bus.
  void Register(ThingPtr thing) {
    // The address is copied before `thing` is moved into the map.
    const std::string address = thing->Address();
    if (auto it = things_.find(address); it != things_.end()) {
      // The previous thing leaves the map before it is disconnected, so lookups never return a
      // disconnected thing.
      ThingPtr previous = std::move(it->second);
      things_.erase(it);
      previous->Disconnect();
    }
    ThingPtr& slot = things_[address];
    slot = std::move(thing);
    slot->Connect();
  }

  Result<ThingStatePtr> CreateThingState(const ThingSeed& seed) {
    if (auto valid = CheckTopicSegment("ID", seed.ID); !valid) return Fail(valid.error());
    // A custom address is validated and must not be held by another entry. An acquired address
    // goes through neither check.
    std::string address = seed.CustomAddress;
    if (address.empty()) {
      auto acquired = state_->acquireAddress();
      if (!acquired) {
        return Fail(Wrap(acquired.error(),
                         "failed to accquire a new address for thing with ID {}: {}", seed.ID));
      }
      address = std::move(*acquired);
    } else if (auto valid = CheckTopicSegment("address", address); !valid) {
      return Fail(valid.error());
    } else if (ThingStatePtr holder = state_->byAddress(address)) {
      return kovobus::Failf("address {} is taken by thing with ID {}", address, holder->ID());
    }
    thingStateModel entry;
    entry.ID = seed.ID;
    entry.Address = std::move(address);
    if (!seed.Info.is_null()) {
      try {
        // The info is dumped to text and parsed back into the entry's own ordered_json. An
        // exception from either step becomes an error.
        entry.Info = nlohmann::ordered_json::parse(seed.Info.dump());
      } catch (const std::exception& e) {
        return Fail(Wrap(kovobus::Error(e.what()),
                         "failed to marshal additional information associated with thing with "
                         "ID {}: {}",
                         seed.ID));
      }
    }
    auto added = state_->add(std::move(entry));
    if (!added) {
      return Fail(Wrap(added.error(), "failed to persist state of thing with ID {}: {}", seed.ID));
    }
    // The view of the stored entry is what the factory then builds from.
    return added;
  }

  // The entry is persisted before the factory runs. If the factory or the report fails, the entry
  // stays without a live thing, and EnsureThings rebuilds such kept entries once the adapter is
  // initialised.
  Result<> CreateThingLocked(const ThingSeed& seed) {
    auto view = CreateThingState(seed);
    if (!view) {
      return Fail(Wrap(view.error(), "failed to create state for thing with ID {}: {}", seed.ID));
    }
    auto thing = factory_->Create(*this, publisher_, *view);
    if (!thing) return Fail(Wrap(thing.error(), "failed to create thing with ID {}: {}", seed.ID));
    // The flag is true for a new seed, while entries built from storage pass false.
    if (auto sent = (*thing)->SendInclusionReport(true); !sent) {
      return Fail(Wrap(sent.error(), "failed to add thing with ID {} to the {}", seed.ID));
    }
    Register(std::move(*thing));
    return {};
  }

  // Builds the live thing of an existing entry, as InitializeThings does.
  Result<> BuildStored(const ThingStatePtr& view) {
    auto thing = factory_->Create(*this, publisher_, view);
    if (!thing) return Fail(thing.error());
    if (auto sent = (*thing)->SendInclusionReport(false); !sent) return Fail(sent.error());
    Register(std::move(*thing));
    return {};
  }

  // Destroys the live things whose entry is gone (a removal that could not
  // be saved), so that none stays connected unseen by the hub.
  Result<> DestroyOrphans() {
    // Addresses are collected first, because DestroyThing erases from things_ and would invalidate
    // the loop.
    std::vector<std::string> orphans;
    for (const auto& [address, thing] : things_) {
      if (!state_->byAddress(address)) orphans.push_back(address);
    }
    for (const std::string& address : orphans) {
      if (auto destroyed = DestroyThing(address); !destroyed) {
        return Fail(
            Wrap(destroyed.error(), "failed to destroy thing with address {}: {}", address));
      }
    }
    return {};
  }

  Result<> DestroyThing(std::string_view address) {
    // When removing the entry fails, the call returns before anything else, so the live thing
    // stays connected and no report is sent.
    if (ThingStatePtr view = state_->byAddress(address)) {
      const std::string id = view->ID();
      if (auto removed = state_->remove(id); !removed) {
        return Fail(Wrap(removed.error(), "failed to remove state for thing with ID {}: {}", id));
      }
    }
    if (auto it = things_.find(address); it != things_.end()) {
      ThingPtr thing = std::move(it->second);
      things_.erase(it);
      thing->Disconnect();
    }
    auto message = kovobus::NewObjectMessage("evt.thing.exclusion_report", "",
                                             ToJson(ThingExclusionReport{std::string(address)}), {},
                                             {}, nullptr);
    if (auto published = publisher_->PublishAdapterMessage(*message); !published) {
      return Fail(Wrap(published.error(),
                       "failed to send exclusion report for thing with address {}: {}", address));
    }
    return {};
  }

  const PublisherPtr publisher_;
  const StatePtr state_;
  const std::shared_ptr<ThingFactory> factory_;
  const std::string name_;
  const std::string address_;
  // The transparent comparator lets string_view keys be looked up without building a std::string.
  std::map<std::string, ThingPtr, std::less<>> things_;
  bool initialized_ = false;
  // Mutable so that const lookups can take the read lock.
  mutable std::shared_mutex mu_;
};

}  // namespace

// The factory receives the adapter as *this during each Create, so it sees this object.
AdapterPtr NewAdapter(PublisherPtr publisher, StatePtr state, std::shared_ptr<ThingFactory> factory,
                      std::string name, std::string address) {
  return std::make_shared<AdapterImpl>(std::move(publisher), std::move(state), std::move(factory),
                                       std::move(name), std::move(address));
}

}  // namespace plinth::adapter
