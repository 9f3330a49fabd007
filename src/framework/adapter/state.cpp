/*
 * Keeps the adapter's registry of things in a storage model guarded by one read/write lock, and
 * converts that model to and from its JSON record. The `state` class is the only owner of the
 * storage and takes that lock in every operation. A `thingState` view holds a shared pointer to
 * its `state` and an ID, and looks the entry up again through `Read` or `Write` on every call.
 * `NewState` builds the storage, loads it and then wraps it.
 */
#include "framework/adapter/state.h"

#include <algorithm>
#include <mutex>

namespace plinth::adapter {

using storage::ReadKey;
using storage::RecordJson;
using storage::WriteKey;

// A linear scan comparing IDs exactly; an empty list contains nothing.
bool ThingSeeds::Contains(std::string_view id) const {
  return std::any_of(seeds_.begin(), seeds_.end(),
                     [&](const ThingSeedPtr& s) { return s->ID == id; });
}

ThingSeeds ThingSeeds::Without(std::string_view id) const {
  std::vector<ThingSeedPtr> kept;
  kept.reserve(seeds_.size());
  for (const ThingSeedPtr& s : seeds_) {
    if (s->ID != id) kept.push_back(s);
  }
  return ThingSeeds(std::move(kept));
}

// "info" and "state" are written only when not null, so an entry without them has neither key in
// the file.
void to_json(RecordJson& j, const thingStateModel& m) {
  j = RecordJson::object();
  WriteKey(j, "id", m.ID);
  WriteKey(j, "address", m.Address);
  if (!m.Info.is_null()) j["info"] = m.Info;
  if (!m.State.is_null()) j["state"] = m.State;
  WriteKey(j, "inclusion_checksum", m.InclusionChecksum);
}

void from_json(const RecordJson& j, thingStateModel& m) {
  ReadKey(j, "id", m.ID);
  ReadKey(j, "address", m.Address);
  if (auto it = j.find("info"); it != j.end()) m.Info = *it;
  if (auto it = j.find("state"); it != j.end()) m.State = *it;
  ReadKey(j, "inclusion_checksum", m.InclusionChecksum);
}

// An empty map is written as "things": null rather than as an empty object.
void to_json(RecordJson& j, const adapterStateModel& m) {
  j = RecordJson::object();
  WriteKey(j, "address_index", m.AddressIndex);
  if (m.Things.empty()) {
    j["things"] = nullptr;
  } else {
    WriteKey(j, "things", m.Things);
  }
}

void from_json(const RecordJson& j, adapterStateModel& m) {
  ReadKey(j, "address_index", m.AddressIndex);
  ReadKey(j, "things", m.Things);
}

namespace {

using StateStorage = storage::Storage<adapterStateModel>;

// Declared ahead because `thingState` holds a pointer to it before its definition.
class state;

// A view of one entry, found again by ID on every use: the entry may have
// been replaced or removed meanwhile, and a view must never hold a pointer
// into the map.
class thingState final : public ThingState {
 public:
  // The shared pointer keeps the `state` alive for as long as any view exists.
  thingState(std::shared_ptr<state> owner, std::string id)
      : owner_(std::move(owner)), id_(std::move(id)) {}

  std::string Address() const override;
  std::string ID() const override { return id_; }
  std::uint32_t InclusionChecksum() const override;
  kovobus::Result<> SetInclusionChecksum(std::uint32_t value) override;
  kovobus::Result<> SetState(const nlohmann::json& value) override;
  nlohmann::json InfoJson() const override;
  nlohmann::json StateJson() const override;

 private:
  const std::shared_ptr<state> owner_;
  const std::string id_;
};

class state final : public State, public std::enable_shared_from_this<state> {
 public:
  explicit state(std::shared_ptr<StateStorage> storage) : storage_(std::move(storage)) {}

  // If the save fails, the index stays advanced in memory and the address is not handed out, so
  // the next call skips that number.
  kovobus::Result<std::string> acquireAddress() override {
    std::lock_guard lock(mu_);
    std::int32_t& index = storage_->Model().AddressIndex;
    // A number that a custom address already holds is passed over.
    const auto taken = [&](const std::string& address) {
      return std::any_of(storage_->Model().Things.begin(), storage_->Model().Things.end(),
                         [&](const auto& thing) { return thing.second.Address == address; });
    };
    // Example: with the index at 4 and a thing already at custom address "5", the loop goes to 5,
    // finds it taken, goes to 6 and returns "6".
    do {
      // Checked before the increment so the index never overflows.
      if (index == std::numeric_limits<std::int32_t>::max()) {
        return kovobus::Failf("state: address index is exhausted");
      }
      ++index;
    } while (taken(std::to_string(index)));
    if (auto saved = storage_->Save(); !saved) {
      return kovobus::Fail(
          kovobus::Wrap(saved.error(), "state: failed to persist address index: {}"));
    }
    return std::to_string(index);
  }

  kovobus::Result<ThingStatePtr> add(thingStateModel model) override {
    // Copied before the model is moved into the map.
    std::string id = model.ID;
    std::lock_guard lock(mu_);
    storage_->Model().Things.insert_or_assign(id, std::move(model));
    // On a failed save the entry stays in memory and no view is returned.
    if (auto saved = storage_->Save(); !saved) return kovobus::Fail(saved.error());
    return View(std::move(id));
  }

  std::vector<ThingStatePtr> all() const override {
    std::shared_lock lock(mu_);
    std::vector<ThingStatePtr> views;
    views.reserve(storage_->Model().Things.size());
    // The map is ordered, so the views come ordered by ID.
    for (const auto& [id, entry] : storage_->Model().Things) views.push_back(View(id));
    return views;
  }

  ThingStatePtr byAddress(std::string_view address) const override {
    std::shared_lock lock(mu_);
    // A linear scan; if two entries share an address, the one with the smaller ID is returned.
    for (const auto& [id, entry] : storage_->Model().Things) {
      if (entry.Address == address) return View(id);
    }
    return nullptr;
  }

  ThingStatePtr byID(std::string_view id) const override {
    std::shared_lock lock(mu_);
    const auto& things = storage_->Model().Things;
    auto it = things.find(std::string(id));
    return it == things.end() ? nullptr : View(it->first);
  }

  kovobus::Result<> remove(std::string_view id) override {
    std::lock_guard lock(mu_);
    storage_->Model().Things.erase(std::string(id));
    return storage_->Save();
  }

  kovobus::Result<> Load() override {
    std::lock_guard lock(mu_);
    return storage_->Load();
  }
  kovobus::Result<> Reset() override {
    std::lock_guard lock(mu_);
    return storage_->Reset();
  }
  kovobus::Result<> Save() override {
    std::lock_guard lock(mu_);
    return storage_->Save();
  }
  adapterStateModel Model() const override {
    std::shared_lock lock(mu_);
    return storage_->Model();
  }

  // Reads a field of the entry `id` under the read lock; `fallback` when the
  // entry is gone.
  template <typename F, typename T>
  T Read(const std::string& id, F&& read, T fallback) const {
    std::shared_lock lock(mu_);
    const auto& things = storage_->Model().Things;
    auto it = things.find(id);
    return it == things.end() ? fallback : read(it->second);
  }

  // Changes the entry `id` under the write lock and saves.
  template <typename F>
  kovobus::Result<> Write(const std::string& id, F&& change) {
    std::lock_guard lock(mu_);
    auto& things = storage_->Model().Things;
    auto it = things.find(id);
    if (it == things.end()) return kovobus::Failf("state: no thing with ID {}", id);
    change(it->second);
    return storage_->Save();
  }

 private:
  // `shared_from_this` requires this `state` to be owned by a shared pointer, as `NewState`
  // ensures; the const cast lets the const lookups hand out views that can write.
  ThingStatePtr View(std::string id) const {
    return std::make_shared<thingState>(std::const_pointer_cast<state>(shared_from_this()),
                                        std::move(id));
  }

  mutable std::shared_mutex mu_;
  const std::shared_ptr<StateStorage> storage_;
};

std::string thingState::Address() const {
  return owner_->Read(
      id_, [](const thingStateModel& m) { return m.Address; }, std::string());
}

std::uint32_t thingState::InclusionChecksum() const {
  return owner_->Read(
      id_, [](const thingStateModel& m) { return m.InclusionChecksum; }, std::uint32_t{0});
}

kovobus::Result<> thingState::SetInclusionChecksum(std::uint32_t value) {
  return owner_->Write(id_, [&](thingStateModel& m) { m.InclusionChecksum = value; });
}

kovobus::Result<> thingState::SetState(const nlohmann::json& value) {
  return owner_->Write(id_, [&](thingStateModel& m) { m.State = value; });
}

nlohmann::json thingState::InfoJson() const {
  // The stored entry holds ordered JSON; it is converted to plain JSON for the caller.
  return owner_->Read(
      id_, [](const thingStateModel& m) { return nlohmann::json(m.Info); }, nlohmann::json());
}

nlohmann::json thingState::StateJson() const {
  return owner_->Read(
      id_, [](const thingStateModel& m) { return nlohmann::json(m.State); }, nlohmann::json());
}

}  // namespace

kovobus::Result<StatePtr> NewState(std::string_view work_dir) {
  // Without a successful load no `state` is created.
  auto storage = storage::NewState(adapterStateModel{}, work_dir, kStateFileName);
  if (auto loaded = storage->Load(); !loaded) {
    return kovobus::Fail(
        kovobus::Wrap(loaded.error(), "state: failed to load the initial adapter state: {}"));
  }
  return std::make_shared<state>(std::move(storage));
}

}  // namespace plinth::adapter
