// `DefaultStore`: thread-safe access to one framework configuration record
// (`Default`) and its persistence.
//
// The store does not own the record. It reaches it through an accessor,
// called on every operation (so a storage that reloads or resets its model is
// followed), and persists it through a save function that writes the whole
// configuration file. A service whose record embeds `Default` gets its store
// from `NewDefaultStoreFromStorage` over its own storage.
//
// Getters take the store's lock for reading; setters, `Save` and
// `IncrementRestartsCount` take it for writing and hold it across the save,
// so a change and its save are never interleaved with another change made
// through this store. Lock order: the store's lock, then the storage's.
//
// A record that has another owner as well (a service's own configuration
// accessors over the same file) must share one lock with it: every save writes
// the whole record, so a save through one owner reads the fields the other is
// changing. Such an owner hands its lock to the store at construction.
//
// Setters stamp `configured_at` with the clock's current time before saving.
// A failed save is returned; the new value stays in memory and goes to disk
// with the next successful save.
//
// The store is the log manager's `debug::Store`.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/config/default.h"
#include "framework/config/telemetry_config.h"
#include "framework/debug/store.h"
#include "framework/storage/storage.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace plinth::config {

// The error of `Telemetry()` when no telemetry settings were ever stored.
inline constexpr std::string_view kNotFound = "not_found";

class DefaultStore final : public debug::Store {
 public:
  using Accessor = std::function<config::Default&()>;
  using SaveFunc = std::function<kovobus::Result<>()>;
  using Lock = std::shared_ptr<std::shared_mutex>;

  // `mu` guards the record; null: a lock of the store's own.
  DefaultStore(Accessor accessor, SaveFunc save,
               const kovobus::Clock& clock = kovobus::SystemClock(), Lock mu = nullptr);
  DefaultStore(const DefaultStore&) = delete;
  DefaultStore& operator=(const DefaultStore&) = delete;

  std::string Level() const override;
  kovobus::Result<> SetLevel(std::string level) override;
  std::string Format() const override;
  kovobus::Result<> SetFormat(std::string format) override;
  std::string LogFile() const override;
  kovobus::Result<> SetLogFile(std::string path) override;
  kovobus::Nanos LogRevertTimeout() const override;
  kovobus::Result<> SetLogRevertTimeout(kovobus::Nanos timeout) override;
  kovobus::TimePoint LogRevertAt() const override;  // kZeroTime: no deadline
  kovobus::Result<> SetLogRevertAt(kovobus::TimePoint at) override;

  // A copy of the stored telemetry settings; the error `kNotFound` when there
  // are none.
  kovobus::Result<TelemetryConfig> Telemetry() const;
  // Stores a copy that shares nothing with `telemetry`.
  kovobus::Result<> SetTelemetry(TelemetryConfig telemetry);

  // Adds one to the persisted restart counter and saves without stamping
  // `configured_at`. On a failed save gives the error (the count stays
  // incremented in memory); otherwise the new count.
  kovobus::Result<int> IncrementRestartsCount();
  int RestartsCount() const;

  // Stamps `configured_at` and saves.
  kovobus::Result<> Save();

  // The record itself, unlocked: for its owner, who guards it.
  config::Default& Default() const { return accessor_(); }

 private:
  template <typename T>
  T Get(T config::Default::*field) const;
  template <typename T>
  kovobus::Result<> Set(T config::Default::*field, T value);
  kovobus::Result<> SaveStampedLocked();

  const Accessor accessor_;
  const SaveFunc save_;
  const kovobus::Clock& clock_;
  const Lock mu_;
};

std::shared_ptr<DefaultStore> NewDefaultStore(DefaultStore::Accessor accessor,
                                              DefaultStore::SaveFunc save,
                                              const kovobus::Clock& clock = kovobus::SystemClock(),
                                              DefaultStore::Lock mu = nullptr);

// A store over the `Default` embedded in the model of `storage`; `extract`
// gives that part of the model. The store keeps the storage alive. `mu` is
// the lock of the model's other owner, if it has one (see above).
template <typename T, typename Json>
std::shared_ptr<DefaultStore> NewDefaultStoreFromStorage(
    std::shared_ptr<storage::Storage<T, Json>> storage, std::function<config::Default&(T&)> extract,
    const kovobus::Clock& clock = kovobus::SystemClock(), DefaultStore::Lock mu = nullptr) {
  return NewDefaultStore(
      [storage, extract]() -> config::Default& { return extract(storage->Model()); },
      [storage] { return storage->Save(); }, clock, std::move(mu));
}

}  // namespace plinth::config
