// The lifecycle: the four states by which the hub judges an app (health,
// connection, authentication, configuration), announced on change to
// in-process subscribers; plus the restart count and the uptime.
//
// Thread safety: every method may be called from any thread. A setter holds
// the state lock (writer) and, inside it, the event-bus lock (reader) while it
// offers the change to the subscribers; offering never waits, so a slow
// subscriber never blocks a setter: a full channel loses the event (logged).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/config/default_store.h"
#include "framework/storage/record_json.h"
#include "kovobus/util/channel.h"
#include "kovobus/util/clock.h"

namespace plinth::lifecycle {

using State = std::string;
using StateType = std::string;

// Event types, one per kind of state.
inline constexpr std::string_view kStateTypeAppHealth = "APP_HEALTH";
inline constexpr std::string_view kStateTypeConnection = "CONN_STATE";
inline constexpr std::string_view kStateTypeAuth = "AUTH_STATE";
inline constexpr std::string_view kStateTypeConfig = "CONFIG_STATE";

// App health.
inline constexpr std::string_view kAppStateStarting = "STARTING";
inline constexpr std::string_view kAppStateStartupError = "STARTUP_ERROR";
inline constexpr std::string_view kAppStateRunning = "RUNNING";
inline constexpr std::string_view kAppStateNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view kAppStateTerminating = "TERMINATING";
// Connection.
inline constexpr std::string_view kConnStateNA = "NA";
inline constexpr std::string_view kConnStateConnected = "CONNECTED";
inline constexpr std::string_view kConnStateDisconnected = "DISCONNECTED";
// Authentication.
inline constexpr std::string_view kAuthStateNA = "NA";
inline constexpr std::string_view kAuthStateNotAuthenticated = "NOT_AUTHENTICATED";
inline constexpr std::string_view kAuthStateAuthenticated = "AUTHENTICATED";
inline constexpr std::string_view kAuthStateLost = "LOST";
// Configuration.
inline constexpr std::string_view kConfigStateNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view kConfigStateConfigured = "CONFIGURED";

// The app state record: {"app":…,"connection":…,"config":…,"auth":…}, all
// keys always written, in this order.
struct AppStateT {
  State Health;
  State Connection;
  State Config;
  State Auth;

  friend bool operator==(const AppStateT&, const AppStateT&) = default;
};

template <typename Json>
void to_json(Json& j, const AppStateT& s) {
  j = Json::object();
  storage::WriteKey(j, "app", s.Health);
  storage::WriteKey(j, "connection", s.Connection);
  storage::WriteKey(j, "config", s.Config);
  storage::WriteKey(j, "auth", s.Auth);
}

template <typename Json>
void from_json(const Json& j, AppStateT& s) {
  storage::ReadKey(j, "app", s.Health);
  storage::ReadKey(j, "connection", s.Connection);
  storage::ReadKey(j, "config", s.Config);
  storage::ReadKey(j, "auth", s.Auth);
}

using Params = std::map<std::string, std::string>;

// A state change: the kind's event type, the new value, and the parameters
// the setter was given (absent when none were).
struct SystemEvent {
  StateType Type;
  lifecycle::State State;
  std::optional<lifecycle::Params> Params;
};

using SystemEventChannel = kovobus::Channel<SystemEvent>;

class Lifecycle {
 public:
  // Use New.
  Lifecycle(config::DefaultStore* store, const kovobus::Clock& clock);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  State AppHealth() const;
  State ConnectionState() const;
  State AuthState() const;
  State ConfigState() const;
  // All four, taken at one moment.
  AppStateT AllStates() const;
  int RestartsCount() const { return restarts_count_; }
  // Whole seconds since creation, rounded down; unaffected by setting the
  // wall clock.
  std::int64_t Uptime() const;

  // Each announces a change (never a repeated value) to every subscriber.
  void SetAppHealth(State state, std::optional<lifecycle::Params> params = std::nullopt);
  void SetConnState(State state);
  void SetAuthState(State state);
  void SetConfigState(State state);

  // The channel of subscriber `id`, created with `buffer` places; a known id
  // gets its existing channel (the buffer is then ignored).
  std::shared_ptr<SystemEventChannel> Subscribe(const std::string& id, std::size_t buffer);
  // Closes the subscriber's channel, so that its reader sees the end, and
  // forgets it. Unknown ids are ignored.
  void Unsubscribe(const std::string& id);

 private:
  void Set(State Lifecycle::*field, std::string_view type, State state,
           std::optional<lifecycle::Params> params);
  void Emit(SystemEvent event);  // caller holds mu_ (writer)

  const kovobus::Clock& clock_;
  const kovobus::SteadyPoint start_time_;
  int restarts_count_ = 0;

  // Lock order: mu_, then bus_mu_.
  mutable std::shared_mutex mu_;
  State app_health_{kAppStateStarting};
  State connection_state_{kConnStateNA};
  State auth_state_{kAuthStateNA};
  State config_state_{kConfigStateNotConfigured};

  std::shared_mutex bus_mu_;
  std::map<std::string, std::shared_ptr<SystemEventChannel>> bus_;
};

// A lifecycle with every state at its initial value. With a store, the
// restart is counted and persisted there; a failure is logged and the count
// is then 0.
std::shared_ptr<Lifecycle> New(config::DefaultStore* store,
                               const kovobus::Clock& clock = kovobus::SystemClock());

}  // namespace plinth::lifecycle
