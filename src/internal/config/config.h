// The adapter's configuration: the record kept in config.json and the service
// through which the whole adapter reads and changes it.
//
// `Config` is one flat JSON object: the framework's keys first (see
// plinth::config::Default), then the adapter's own settings (`PublicConfig`),
// then the supplier credentials (`Credentials`). The file is
// <work dir>/data/config.json, laid over <work dir>/defaults/config.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/config/default.h"
#include "framework/config/default_store.h"
#include "framework/storage/record_json.h"
#include "framework/storage/storage.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace enmira::config {

// The durations below are kept as the text found in the file ("1m0s"), so a
// hand-edited value that does not parse survives a save; the service's
// getters read them and fall back to a default.

// Reconnection backoff of the live stream. Always written, every key present.
struct StreamConfig {
  std::string InitialBackoff;              // initialBackoff, duration text
  std::string RepeatedBackoff;             // repeatedBackoff, duration text
  std::string FinalBackoff;                // finalBackoff, duration text
  std::uint32_t InitialFailureCount = 0;   // initialFailureCount
  std::uint32_t RepeatedFailureCount = 0;  // repeatedFailureCount

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// The adapter's own settings: everything of the configuration the hub may
// see. Holds no credential.
struct PublicConfig {
  std::string ManifestTimeout;    // manifest_timeout, duration text
  std::string PollingInterval;    // polling_interval, duration text
  std::string EnmiraGqlURL;       // enmira_gql_url; empty: the built-in endpoint
  std::string ClientID;           // client_id
  std::string TokenExpiresAt;     // token_expires_at, left out when empty
  std::string WSSubscriptionURL;  // ws_subscription_url; empty: the built-in endpoint
  // selected_homes; absent (written as null) until first set.
  std::optional<std::vector<std::string>> SelectedHomes;
  // Single-home fields of old files, left out when empty; only migration reads
  // them, and clears them.
  std::string LinkedHomeID;    // linked_home_id
  std::string HomeID;          // home_id
  std::string IncludedHomeID;  // included_home_id
  StreamConfig Stream;         // stream

  friend bool operator==(const PublicConfig&, const PublicConfig&) = default;
};

struct Credentials {
  std::string AccessToken;   // access_token, always written
  std::string RefreshToken;  // refresh_token, left out when empty

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The whole configuration record. Derives from `Default`, so the framework's
// record operations (IncrementRestartsCount, Migrate, ...) apply to it.
struct Config : plinth::config::Default, PublicConfig, Credentials {
  friend bool operator==(const Config&, const Config&) = default;
};

template <typename Json>
void to_json(Json& j, const StreamConfig& s) {
  using plinth::storage::WriteKey;
  j = Json::object();
  WriteKey(j, "initialBackoff", s.InitialBackoff);
  WriteKey(j, "repeatedBackoff", s.RepeatedBackoff);
  WriteKey(j, "finalBackoff", s.FinalBackoff);
  WriteKey(j, "initialFailureCount", s.InitialFailureCount);
  WriteKey(j, "repeatedFailureCount", s.RepeatedFailureCount);
}

template <typename Json>
void from_json(const Json& j, StreamConfig& s) {
  using plinth::storage::ReadKey;
  ReadKey(j, "initialBackoff", s.InitialBackoff);
  ReadKey(j, "repeatedBackoff", s.RepeatedBackoff);
  ReadKey(j, "finalBackoff", s.FinalBackoff);
  ReadKey(j, "initialFailureCount", s.InitialFailureCount);
  ReadKey(j, "repeatedFailureCount", s.RepeatedFailureCount);
}

// Appends the keys of `p` to the object `j` (which may already hold others).
template <typename Json>
void AppendPublicConfig(Json& j, const PublicConfig& p) {
  using plinth::storage::WriteKey;
  WriteKey(j, "manifest_timeout", p.ManifestTimeout);
  WriteKey(j, "polling_interval", p.PollingInterval);
  WriteKey(j, "enmira_gql_url", p.EnmiraGqlURL);
  WriteKey(j, "client_id", p.ClientID);
  if (!p.TokenExpiresAt.empty()) WriteKey(j, "token_expires_at", p.TokenExpiresAt);
  WriteKey(j, "ws_subscription_url", p.WSSubscriptionURL);
  WriteKey(j, "selected_homes", p.SelectedHomes);
  if (!p.LinkedHomeID.empty()) WriteKey(j, "linked_home_id", p.LinkedHomeID);
  if (!p.HomeID.empty()) WriteKey(j, "home_id", p.HomeID);
  if (!p.IncludedHomeID.empty()) WriteKey(j, "included_home_id", p.IncludedHomeID);
  WriteKey(j, "stream", p.Stream);
}

template <typename Json>
void to_json(Json& j, const PublicConfig& p) {
  j = Json::object();
  AppendPublicConfig(j, p);
}

template <typename Json>
void from_json(const Json& j, PublicConfig& p) {
  using plinth::storage::ReadKey;
  ReadKey(j, "manifest_timeout", p.ManifestTimeout);
  ReadKey(j, "polling_interval", p.PollingInterval);
  ReadKey(j, "enmira_gql_url", p.EnmiraGqlURL);
  ReadKey(j, "client_id", p.ClientID);
  ReadKey(j, "token_expires_at", p.TokenExpiresAt);
  ReadKey(j, "ws_subscription_url", p.WSSubscriptionURL);
  ReadKey(j, "selected_homes", p.SelectedHomes);
  ReadKey(j, "linked_home_id", p.LinkedHomeID);
  ReadKey(j, "home_id", p.HomeID);
  ReadKey(j, "included_home_id", p.IncludedHomeID);
  ReadKey(j, "stream", p.Stream);
}

void to_json(plinth::storage::RecordJson& j, const Config& c);
void from_json(const plinth::storage::RecordJson& j, Config& c);

// What the getters give when the stored duration is empty or does not parse.
inline constexpr kovobus::Nanos kDefaultManifestTimeout = std::chrono::seconds(5);
inline constexpr kovobus::Nanos kDefaultPollingInterval = std::chrono::seconds(60);
inline constexpr kovobus::Nanos kDefaultStreamInitialBackoff = std::chrono::seconds(5);
inline constexpr kovobus::Nanos kDefaultStreamRepeatedBackoff = std::chrono::seconds(30);
inline constexpr kovobus::Nanos kDefaultStreamFinalBackoff = std::chrono::minutes(2);

// The whole-request timeout of supplier requests and of the live stream's
// handshake: the polling interval, or its default when that is not positive
// (a zero or negative setting must not leave a request unbounded).
inline constexpr kovobus::Nanos RequestTimeout(kovobus::Nanos polling_interval) {
  return polling_interval > kovobus::Nanos::zero() ? polling_interval : kDefaultPollingInterval;
}

// Inside Service this name is hidden by its base plinth::app::ConfigStorage:
// the class writes config::ConfigStorage.
using ConfigStorage = plinth::storage::Storage<Config>;

// Typed, thread-safe access to the configuration and its persistence.
//
// Every getter takes the service's lock for reading; every setter takes it
// for writing, changes the record, stamps `configured_at` with the local time
// to the whole second (except the two failure-count setters) and saves the
// whole file before it lets go. A failed save is returned; the new value stays
// in memory and goes to disk with the next successful save.
//
// The framework's own fields of the same record are served by the store from
// `NewDefaultStore`, which shares this service's lock: every save writes the
// whole record, so one lock must cover every access to it. Lock order: the
// service's lock, then the storage's.
//
// It is also the configuration storage of the app routes
// (plinth::app::RouteApp): they read the whole record through `Model() const`
// and show the hub only `PublicModel()`.
//
// All methods may be called from any thread, except the non-const `Model`.
class Service : public plinth::app::ConfigStorage, public plinth::app::PublicModeler {
 public:
  // Use NewConfigService.
  Service(std::string work_dir, const kovobus::Clock& clock);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The storage's operations, under the service's lock (Save reads the
  // record; Load and Reset replace it).
  kovobus::Result<> Load();
  kovobus::Result<> Save();
  // Deletes the data file and its backup; the record then holds the defaults
  // file and nothing else (its directories aside). On failure the record is
  // left as it was.
  kovobus::Result<> Reset();
  // The record itself, unguarded: for wiring at start, before other threads
  // use the service.
  Config& Model() { return storage_->Model(); }
  // A snapshot of the whole record as JSON, credentials included, under the
  // service's lock (plinth::app::ConfigStorage).
  plinth::storage::RecordJson Model() const override;
  // The storage itself; its own Load, Save and Reset do not take the
  // service's lock, so callers use the service's while others run.
  const std::shared_ptr<config::ConfigStorage>& Storage() const { return storage_; }

  // A framework store over the `Default` part of this record and file,
  // sharing this service's lock.
  std::shared_ptr<plinth::config::DefaultStore> NewDefaultStore() const;

  // Durations: the stored text, or the default when it is empty or does not
  // parse. A text that parses is given as it is: "0s" is zero, a negative
  // span stays negative.
  kovobus::Nanos ManifestTimeout() const;
  kovobus::Result<> SetManifestTimeout(kovobus::Nanos timeout);
  kovobus::Nanos PollingInterval() const;
  kovobus::Result<> SetPollingInterval(kovobus::Nanos interval);

  // Endpoints: the built-in one while the setting is empty. A stored value is
  // given unchecked.
  std::string EnmiraGqlURL() const;
  kovobus::Result<> SetEnmiraGqlURL(std::string url);
  std::string WSSubscriptionURL() const;
  // The endpoint for the bus: a copy of the access token in it hidden.
  std::string ShownWSSubscriptionURL() const;
  kovobus::Result<> SetWSSubscriptionURL(std::string url);

  std::string ClientID() const;
  kovobus::Result<> SetClientID(std::string id);
  std::string AccessToken() const;
  kovobus::Result<> SetAccessToken(std::string token);
  std::string RefreshToken() const;
  kovobus::Result<> SetRefreshToken(std::string token);
  std::string TokenExpiresAt() const;
  kovobus::Result<> SetTokenExpiresAt(std::string expires_at);

  // The framework's `log_level`, stored as given (the log manager checks
  // level names; see plinth::debug).
  std::string LogLevel() const;
  kovobus::Result<> SetLogLevel(std::string level);

  // Empty when never set.
  std::vector<std::string> SelectedHomes() const;
  kovobus::Result<> SetSelectedHomes(std::vector<std::string> homes);

  kovobus::Nanos StreamInitialBackoff() const;
  kovobus::Result<> SetStreamInitialBackoff(kovobus::Nanos backoff);
  kovobus::Nanos StreamRepeatedBackoff() const;
  kovobus::Result<> SetStreamRepeatedBackoff(kovobus::Nanos backoff);
  kovobus::Nanos StreamFinalBackoff() const;
  kovobus::Result<> SetStreamFinalBackoff(kovobus::Nanos backoff);
  // Setting either count leaves `configured_at` as it is.
  std::uint32_t StreamInitialFailureCount() const;
  kovobus::Result<> SetStreamInitialFailureCount(std::uint32_t count);
  std::uint32_t StreamRepeatedFailureCount() const;
  kovobus::Result<> SetStreamRepeatedFailureCount(std::uint32_t count);

  // A copy of the adapter's settings (never a credential), sharing nothing
  // with the record.
  enmira::config::PublicConfig PublicConfig() const;
  // The same copy as a JSON object: what the hub is shown of the configuration
  // (plinth::app::PublicModeler).
  plinth::storage::RecordJson PublicModel() const override;
  // A new, empty record, into which an incoming configuration is decoded.
  static Config Factory() { return Config{}; }

  // Upgrades the record to the current layout (see migration.h) and saves it
  // when a step was applied. A migration error is returned without saving.
  kovobus::Result<> Migrate();

 private:
  template <typename F>
  auto Read(F&& read) const;
  // Applies `change` to the record under the write lock, stamping
  // `configured_at` first when `stamp` is set, and saves.
  template <typename F>
  kovobus::Result<> Update(bool stamp, F&& change);

  const kovobus::Clock& clock_;
  const std::shared_ptr<std::shared_mutex> mu_;
  const std::shared_ptr<config::ConfigStorage> storage_;
};

// A service for a fresh record whose working and configuration directories
// are `work_dir`, over <work_dir>/data/config.json, its backup and
// <work_dir>/defaults/config.json. Touches no file: call Load, then Migrate.
// `clock` stamps `configured_at` and must outlive the service.
std::shared_ptr<Service> NewConfigService(std::string work_dir,
                                          const kovobus::Clock& clock = kovobus::SystemClock());

}  // namespace enmira::config
