// The adapter's persisted registry: which things exist, under which bus
// address, with which additional information and with which checksum of
// their last inclusion report.
//
// Held in W/data/adapter.json (backup adapter.json.bak, no defaults) under
// the working directory W. Every change is saved before the operation
// returns; a failed save leaves the change in memory while the file keeps its
// last saved contents.
//
// Thread safety: one read/write lock guards the model; the storage's own
// lock is taken inside it. Views read and write the live entry under that
// lock. Lock order: adapter, thing, state, storage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/storage/record_json.h"
#include "framework/storage/storage.h"
#include "kovobus/util/error.h"

namespace plinth::adapter {

// What the application knows about a thing it wants to exist.
struct ThingSeed {
  std::string ID;
  // Kept with the thing and handed back to its factory; null: none.
  nlohmann::json Info;
  // Empty: the adapter numbers the thing.
  std::string CustomAddress;
};
using ThingSeedPtr = std::shared_ptr<const ThingSeed>;

class ThingSeeds {
 public:
  ThingSeeds() = default;
  ThingSeeds(std::vector<ThingSeedPtr> seeds) : seeds_(std::move(seeds)) {}
  bool Contains(std::string_view id) const;
  // A new list of the seeds whose ID differs, in their order.
  ThingSeeds Without(std::string_view id) const;
  const std::vector<ThingSeedPtr>& Seeds() const { return seeds_; }

 private:
  std::vector<ThingSeedPtr> seeds_;
};

// One thing's persisted entry. `Info` and `State` are JSON documents kept as
// they were written; null ones are left out of the file.
struct thingStateModel {
  std::string ID;                       // "id"
  std::string Address;                  // "address"
  nlohmann::ordered_json Info;          // "info"
  nlohmann::ordered_json State;         // "state"
  std::uint32_t InclusionChecksum = 0;  // "inclusion_checksum"
};

struct adapterStateModel {
  std::int32_t AddressIndex = 0;                  // "address_index"
  std::map<std::string, thingStateModel> Things;  // "things"
};

void to_json(storage::RecordJson& j, const thingStateModel& m);
void from_json(const storage::RecordJson& j, thingStateModel& m);
void to_json(storage::RecordJson& j, const adapterStateModel& m);
void from_json(const storage::RecordJson& j, adapterStateModel& m);

// A view of one persisted entry. Cheap; several views of one entry may exist.
class ThingState {
 public:
  virtual ~ThingState() = default;
  virtual std::string Address() const = 0;
  virtual std::string ID() const = 0;
  virtual std::uint32_t InclusionChecksum() const = 0;
  // Decodes the stored info into `target`; without info `target` is left
  // as it is.
  template <typename T>
  kovobus::Result<> Info(T& target) const {
    return DecodeInto(InfoJson(), target);
  }
  // Stores the checksum and saves.
  virtual kovobus::Result<> SetInclusionChecksum(std::uint32_t value) = 0;
  // Stores `value` as the free per-thing state and saves.
  virtual kovobus::Result<> SetState(const nlohmann::json& value) = 0;
  template <typename T>
  kovobus::Result<> State(T& target) const {
    return DecodeInto(StateJson(), target);
  }

  virtual nlohmann::json InfoJson() const = 0;
  virtual nlohmann::json StateJson() const = 0;

 private:
  template <typename T>
  static kovobus::Result<> DecodeInto(const nlohmann::json& stored, T& target) {
    if (stored.is_null()) return {};
    try {
      stored.get_to(target);
      return {};
    } catch (const std::exception& e) {
      return kovobus::Fail(kovobus::Error(e.what()));
    }
  }
};
using ThingStatePtr = std::shared_ptr<ThingState>;

class State {
 public:
  virtual ~State() = default;
  // Increments the address index, saves and gives the new value in decimal.
  // "state: failed to persist address index: %w" (the index stays incremented).
  virtual kovobus::Result<std::string> acquireAddress() = 0;
  // Stores the entry under its ID (replacing one with that ID) and saves.
  virtual kovobus::Result<ThingStatePtr> add(thingStateModel model) = 0;
  // Views of every entry, ordered by ID.
  virtual std::vector<ThingStatePtr> all() const = 0;
  virtual ThingStatePtr byAddress(std::string_view address) const = 0;  // null: none
  virtual ThingStatePtr byID(std::string_view id) const = 0;            // null: none
  // Deletes the entry with that ID (if any) and saves.
  virtual kovobus::Result<> remove(std::string_view id) = 0;

  // The storage's operations.
  virtual kovobus::Result<> Load() = 0;
  virtual kovobus::Result<> Reset() = 0;
  virtual kovobus::Result<> Save() = 0;
  // A copy of the model, taken under the lock.
  virtual adapterStateModel Model() const = 0;
};
using StatePtr = std::shared_ptr<State>;

inline constexpr const char* kStateFileName = "adapter.json";

// Builds the storage of W/data/adapter.json and loads it.
// "state: failed to load the initial adapter state: %w"
kovobus::Result<StatePtr> NewState(std::string_view work_dir);

}  // namespace plinth::adapter
