/*
 * Implements DefaultStore's locked access to the framework record. Every getter goes through Get
 * under a shared lock. Every setter goes through Set under an exclusive lock that also covers
 * SaveStampedLocked, so the change, the configured_at stamp and the file write happen as one step.
 * The record is reached afresh through the accessor on each call and is never cached.
 * IncrementRestartsCount is the one writer here that saves without stamping.
 */
#include "framework/config/default_store.h"

#include <mutex>

namespace plinth::config {

using kovobus::Result;

// A null lock gets a fresh shared_mutex. A given one is shared with the record's other owner, so
// both serialize on the same mutex.
DefaultStore::DefaultStore(Accessor accessor, SaveFunc save, const kovobus::Clock& clock, Lock mu)
    : accessor_(std::move(accessor)),
      save_(std::move(save)),
      clock_(clock),
      mu_(mu ? std::move(mu) : std::make_shared<std::shared_mutex>()) {}

template <typename T>
T DefaultStore::Get(T config::Default::*field) const {
  // The field is copied into the return value before the lock is released, so a caller never gets
  // a value that is half written.
  std::shared_lock lock(*mu_);
  return accessor_().*field;
}

template <typename T>
Result<> DefaultStore::Set(T config::Default::*field, T value) {
  // The lock is held through the save, so the file that gets written holds this change and no
  // other writer's in-between state.
  std::unique_lock lock(*mu_);
  accessor_().*field = std::move(value);
  return SaveStampedLocked();
}

// Callers must hold the lock for writing. Stamping before saving puts the new configured_at into
// the same save.
Result<> DefaultStore::SaveStampedLocked() {
  accessor_().SetConfiguredAt(clock_.Now());
  return save_();
}

std::string DefaultStore::Level() const { return Get(&config::Default::LogLevel); }
Result<> DefaultStore::SetLevel(std::string level) {
  return Set(&config::Default::LogLevel, std::move(level));
}
std::string DefaultStore::Format() const { return Get(&config::Default::LogFormat); }
Result<> DefaultStore::SetFormat(std::string format) {
  return Set(&config::Default::LogFormat, std::move(format));
}
std::string DefaultStore::LogFile() const { return Get(&config::Default::LogFile); }
Result<> DefaultStore::SetLogFile(std::string path) {
  return Set(&config::Default::LogFile, std::move(path));
}
kovobus::Nanos DefaultStore::LogRevertTimeout() const {
  return Get(&config::Default::LogRevertTimeout);
}
Result<> DefaultStore::SetLogRevertTimeout(kovobus::Nanos timeout) {
  return Set(&config::Default::LogRevertTimeout, timeout);
}
kovobus::TimePoint DefaultStore::LogRevertAt() const { return Get(&config::Default::LogRevertAt); }
Result<> DefaultStore::SetLogRevertAt(kovobus::TimePoint at) {
  return Set(&config::Default::LogRevertAt, at);
}

Result<TelemetryConfig> DefaultStore::Telemetry() const {
  auto telemetry = Get(&config::Default::Telemetry);
  // An absent optional, as on a fresh record, becomes the kNotFound error rather than default
  // settings.
  if (!telemetry) return kovobus::Fail(kovobus::Error(std::string(kNotFound)));
  return *telemetry;
}

Result<> DefaultStore::SetTelemetry(TelemetryConfig telemetry) {
  // Taken by value: the stored settings, lists included, are our own copy.
  return Set(&config::Default::Telemetry, std::optional<TelemetryConfig>(std::move(telemetry)));
}

Result<int> DefaultStore::IncrementRestartsCount() {
  std::unique_lock lock(*mu_);
  // save_ is called directly, not through SaveStampedLocked, so configured_at keeps the time of
  // the last real change.
  int count = accessor_().IncrementRestartsCount();
  if (auto saved = save_(); !saved) return kovobus::Fail(saved.error());
  return count;
}

int DefaultStore::RestartsCount() const { return Get(&config::Default::RestartsCount); }

Result<> DefaultStore::Save() {
  std::unique_lock lock(*mu_);
  return SaveStampedLocked();
}

std::shared_ptr<DefaultStore> NewDefaultStore(DefaultStore::Accessor accessor,
                                              DefaultStore::SaveFunc save,
                                              const kovobus::Clock& clock, DefaultStore::Lock mu) {
  return std::make_shared<DefaultStore>(std::move(accessor), std::move(save), clock, std::move(mu));
}

}  // namespace plinth::config
