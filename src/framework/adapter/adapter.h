// The adapter: the registry of live things. It turns the application's seeds
// into persisted entries and live things through a factory the program
// supplies, connects and disconnects them, and publishes the adapter-level
// reports (exclusion, all nodes).
//
// Thread safety: every operation may be called from any thread. The mutating
// operations (InitializeThings, EnsureThings, CreateThing, the destroys) hold
// the adapter's write lock for their whole run, including the factory's
// Create, the inclusion reports and the things' Connect/Disconnect, which
// therefore must not call back into the adapter. Lookups take it for reading.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/adapter/publisher.h"
#include "framework/adapter/state.h"
#include "framework/adapter/thing.h"
#include "kovobus/util/error.h"

namespace plinth::adapter {

class Adapter;

class ThingFactory {
 public:
  virtual ~ThingFactory() = default;
  // Builds the live thing of one persisted entry. Called under the adapter's
  // write lock: may read its Name() and Address(), nothing else.
  virtual kovobus::Result<ThingPtr> Create(Adapter& adapter, PublisherPtr publisher,
                                           ThingStatePtr state) = 0;
};

// The part of the adapter that service routes need.
class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  virtual bool IsInitialized() const = 0;
  virtual ServicePtr ServiceByTopic(std::string_view topic) const = 0;  // null: none
  virtual std::vector<ServicePtr> Services(std::string_view name) const = 0;
};

class Adapter : public ServiceRegistry {
 public:
  virtual std::string Address() const = 0;
  // Creates one thing from a seed, as EnsureThings does for a new seed.
  virtual kovobus::Result<> CreateThing(const ThingSeed& seed) = 0;
  virtual kovobus::Result<> DestroyAllThings() = 0;
  virtual kovobus::Result<> DestroyThingByAddress(std::string_view address) = 0;
  // Destroys the thing whose entry has that ID; an unknown ID is no error.
  virtual kovobus::Result<> DestroyThingByID(std::string_view id) = 0;
  virtual kovobus::Result<> EnsureThings(const ThingSeeds& seeds) = 0;
  // The ID of the entry with that address, and whether there is one.
  virtual std::pair<std::string, bool> ExchangeAddress(std::string_view address) const = 0;
  // The address of the entry with that ID, and whether there is one.
  virtual std::pair<std::string, bool> ExchangeID(std::string_view id) const = 0;
  virtual kovobus::Result<> InitializeThings() = 0;
  virtual std::string Name() const = 0;
  virtual kovobus::Result<> SendConnectivityReport() = 0;
  virtual ThingPtr ThingByAddress(std::string_view address) const = 0;  // null: none
  virtual ThingPtr ThingByID(std::string_view id) const = 0;            // null: none
  // The thing whose address is the topic's service address (the "ad:" after
  // "sv:").
  virtual ThingPtr ThingByTopic(std::string_view topic) const = 0;  // null: none
  virtual std::vector<ThingPtr> Things() const = 0;
};
using AdapterPtr = std::shared_ptr<Adapter>;

AdapterPtr NewAdapter(PublisherPtr publisher, StatePtr state, std::shared_ptr<ThingFactory> factory,
                      std::string name, std::string address);

}  // namespace plinth::adapter
