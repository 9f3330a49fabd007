// `Default`, the framework's configuration record, embedded at the top of
// every service's configuration file.
//
// JSON keys, in this order: config_version (left out when 0),
// mqtt_server_uri, mqtt_server_username, mqtt_server_password,
// mqtt_client_id_prefix, info_file, log_file, log_level, log_format,
// log_revert_timeout (integer nanoseconds, left out when 0), log_revert_at
// (RFC 3339 with up to nine fraction digits, the zero time too),
// restarts_count (left out when 0), telemetry (left out when absent),
// configured_at. WorkDir and ConfigDir are never written.
//
// A service record that embeds these keys in its own flat object derives
// from `Default` and calls this to_json first, then appends its own keys;
// from_json reads only the keys above and ignores the rest (see
// storage/record_json.h).
//
// The record has no lock: its owner guards it (see DefaultStore).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/config/telemetry_config.h"
#include "framework/storage/record_json.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace plinth::config {

// One step of a configuration migration: upgrades the layout from version
// `From` to `To`. `Apply` may be empty.
struct MigrationStep {
  int From = 0;
  int To = 0;
  std::function<kovobus::Result<>()> Apply;
};

// How a migration ended: the number of steps applied, and the error that
// stopped it, if any.
struct MigrationResult {
  int Applied = 0;
  kovobus::Result<> Status;
};

struct Default {
  std::string WorkDir;    // never written
  std::string ConfigDir;  // never written
  int ConfigVersion = 0;
  std::string MQTTServerURI;
  std::string MQTTUsername;
  std::string MQTTPassword;
  std::string MQTTClientIDPrefix;
  std::string InfoFile;
  std::string LogFile;
  std::string LogLevel;
  std::string LogFormat;
  kovobus::Nanos LogRevertTimeout{0};
  kovobus::TimePoint LogRevertAt = kovobus::kZeroTime;
  int RestartsCount = 0;
  std::optional<TelemetryConfig> Telemetry;
  std::string ConfiguredAt;

  // Stamps the time of the last change, with up to nine fraction digits.
  void SetConfiguredAt(kovobus::TimePoint t);

  // Adds one to the restart counter and gives the new count.
  int IncrementRestartsCount();

  // Applies, one after the other, the first step (in list order) whose From
  // is the record's ConfigVersion, advancing ConfigVersion to its To. Stops
  // when no step starts at the current version, or with an error on a step
  // that does not advance, on a cycle, or when Apply fails; the record then
  // keeps the version reached. Takes no lock and does not save.
  MigrationResult Migrate(const std::vector<MigrationStep>& steps);

  friend bool operator==(const Default&, const Default&) = default;
};

// A record with only the two directories set.
Default NewDefault(std::string work_dir, std::string config_dir);

void to_json(storage::RecordJson& j, const Default& d);
void from_json(const storage::RecordJson& j, Default& d);

}  // namespace plinth::config
