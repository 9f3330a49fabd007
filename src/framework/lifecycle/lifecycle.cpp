/*
 * Implements the lifecycle's four states behind a shared lock and its subscriber channels behind a
 * second one. Readers take the state lock shared; every setter funnels into Set, which stores a
 * changed value and calls Emit while still holding the state lock as writer. Emit offers the event
 * to each subscribed channel in turn, and Subscribe and Unsubscribe edit that channel map. The
 * constructor fixes the uptime origin and the restart count once.
 */
#include "framework/lifecycle/lifecycle.h"

#include <chrono>
#include <mutex>

#include "kovobus/util/log.h"

namespace plinth::lifecycle {

Lifecycle::Lifecycle(config::DefaultStore* store, const kovobus::Clock& clock)
    : clock_(clock), start_time_(clock.SteadyNow()) {
  // Without a store, restarts_count_ keeps its initial 0.
  if (store == nullptr) return;
  if (auto count = store->IncrementRestartsCount(); count) {
    restarts_count_ = *count;
  } else {
    kovobus::log::Errorf("Increment restart count err: {}", count.error());
  }
}

State Lifecycle::AppHealth() const {
  std::shared_lock lock(mu_);
  return app_health_;
}
State Lifecycle::ConnectionState() const {
  std::shared_lock lock(mu_);
  return connection_state_;
}
State Lifecycle::AuthState() const {
  std::shared_lock lock(mu_);
  return auth_state_;
}
State Lifecycle::ConfigState() const {
  std::shared_lock lock(mu_);
  return config_state_;
}

AppStateT Lifecycle::AllStates() const {
  std::shared_lock lock(mu_);
  return AppStateT{app_health_, connection_state_, config_state_, auth_state_};
}

std::int64_t Lifecycle::Uptime() const {
  // The cast truncates toward zero, so 59.9 s of steady time reports 59.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - start_time_).count();
}

void Lifecycle::SetAppHealth(State state, std::optional<lifecycle::Params> params) {
  Set(&Lifecycle::app_health_, kStateTypeAppHealth, std::move(state), std::move(params));
}
void Lifecycle::SetConnState(State state) {
  Set(&Lifecycle::connection_state_, kStateTypeConnection, std::move(state), std::nullopt);
}
void Lifecycle::SetAuthState(State state) {
  Set(&Lifecycle::auth_state_, kStateTypeAuth, std::move(state), std::nullopt);
}
void Lifecycle::SetConfigState(State state) {
  Set(&Lifecycle::config_state_, kStateTypeConfig, std::move(state), std::nullopt);
}

void Lifecycle::Set(State Lifecycle::*field, std::string_view type, State state,
                    std::optional<lifecycle::Params> params) {
  std::unique_lock lock(mu_);
  // A repeated value returns here, before Emit, so subscribers never see it twice.
  if (this->*field == state) return;
  this->*field = state;
  // Announced under the state lock so subscribers see changes in the order
  // they were made.
  Emit(SystemEvent{StateType(type), std::move(state), std::move(params)});
}

void Lifecycle::Emit(SystemEvent event) {
  std::shared_lock lock(bus_mu_);
  for (const auto& [id, channel] : bus_) {
    // A full channel loses only its own copy; the loop still offers the event to the remaining
    // subscribers.
    if (!channel->TryPut(event)) {
      kovobus::log::Warnf("[plinth] State event channel={} busy drop event {}/{}", id, event.Type,
                          event.State);
    }
  }
}

std::shared_ptr<SystemEventChannel> Lifecycle::Subscribe(const std::string& id,
                                                         std::size_t buffer) {
  std::unique_lock lock(bus_mu_);
  // operator[] inserts a null pointer for a new id, which the next line fills; a known id keeps
  // its channel.
  auto& channel = bus_[id];
  if (!channel) channel = std::make_shared<SystemEventChannel>(buffer);
  return channel;
}

void Lifecycle::Unsubscribe(const std::string& id) {
  std::unique_lock lock(bus_mu_);
  auto it = bus_.find(id);
  if (it == bus_.end()) return;
  // Closing before erasing lets a reader still holding the pointer see the end.
  it->second->Close();
  bus_.erase(it);
}

std::shared_ptr<Lifecycle> New(config::DefaultStore* store, const kovobus::Clock& clock) {
  return std::make_shared<Lifecycle>(store, clock);
}

}  // namespace plinth::lifecycle
