/*
 * Builds the framework's default service configuration and converts it to and from JSON.
 * NewDefault sets the two directories; the setters record the configuration time as RFC 3339 text
 * and count restarts. The writer leaves out several keys whose values are zero or empty, and the
 * reader takes every key.
 */
#include "framework/config/default.h"

#include "kovobus/util/time_format.h"

namespace plinth::config {

using storage::ReadKey;
using storage::WriteKey;

// All other fields keep Default's member initialisers.
Default NewDefault(std::string work_dir, std::string config_dir) {
  Default d;
  d.WorkDir = std::move(work_dir);
  d.ConfigDir = std::move(config_dir);
  return d;
}

void Default::SetConfiguredAt(kovobus::TimePoint t) {
  // Stored as text with nanosecond precision, so it passes through JSON as the formatted string.
  ConfiguredAt = kovobus::FormatRFC3339Nano(t);
}

// Returns the count after the increment, so a first call from zero gives 1.
int Default::IncrementRestartsCount() { return ++RestartsCount; }

void to_json(storage::RecordJson& j, const Default& d) {
  j = storage::RecordJson::object();
  // A zero version is omitted from the object, so reading the record back leaves ConfigVersion at
  // the value it already had.
  if (d.ConfigVersion != 0) WriteKey(j, "config_version", d.ConfigVersion);
  WriteKey(j, "mqtt_server_uri", d.MQTTServerURI);
  WriteKey(j, "mqtt_server_username", d.MQTTUsername);
  WriteKey(j, "mqtt_server_password", d.MQTTPassword);
  WriteKey(j, "mqtt_client_id_prefix", d.MQTTClientIDPrefix);
  WriteKey(j, "info_file", d.InfoFile);
  WriteKey(j, "log_file", d.LogFile);
  WriteKey(j, "log_level", d.LogLevel);
  WriteKey(j, "log_format", d.LogFormat);
  // A zero timeout is omitted, as are a zero restart count and an empty telemetry value, while
  // string keys such as log_revert_at and configured_at are written even when empty.
  if (d.LogRevertTimeout != kovobus::Nanos::zero()) {
    WriteKey(j, "log_revert_timeout", d.LogRevertTimeout);
  }
  WriteKey(j, "log_revert_at", d.LogRevertAt);
  if (d.RestartsCount != 0) WriteKey(j, "restarts_count", d.RestartsCount);
  if (d.Telemetry) WriteKey(j, "telemetry", d.Telemetry);
  WriteKey(j, "configured_at", d.ConfiguredAt);
}

void from_json(const storage::RecordJson& j, Default& d) {
  ReadKey(j, "config_version", d.ConfigVersion);
  ReadKey(j, "mqtt_server_uri", d.MQTTServerURI);
  ReadKey(j, "mqtt_server_username", d.MQTTUsername);
  ReadKey(j, "mqtt_server_password", d.MQTTPassword);
  ReadKey(j, "mqtt_client_id_prefix", d.MQTTClientIDPrefix);
  ReadKey(j, "info_file", d.InfoFile);
  ReadKey(j, "log_file", d.LogFile);
  ReadKey(j, "log_level", d.LogLevel);
  ReadKey(j, "log_format", d.LogFormat);
  ReadKey(j, "log_revert_timeout", d.LogRevertTimeout);
  ReadKey(j, "log_revert_at", d.LogRevertAt);
  ReadKey(j, "restarts_count", d.RestartsCount);
  ReadKey(j, "telemetry", d.Telemetry);
  ReadKey(j, "configured_at", d.ConfiguredAt);
}

}  // namespace plinth::config
