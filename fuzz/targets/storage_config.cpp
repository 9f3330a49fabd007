// config.json, the adapter's configuration, as the storage decodes it over
// the record in memory, writes it back, and as the migration upgrades it.
//
// Input: the file's contents.
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_target.h"
#include "internal/config/config.h"
#include "internal/config/migration.h"
#include "storage_checks.h"

namespace {

using enmira::config::Config;

// A record as the configuration service makes it: only its directories set.
Config Fresh() {
  Config c;
  static_cast<plinth::config::Default&>(c) = plinth::config::NewDefault("/w", "/w");
  return c;
}

// A record that holds something in every kind of field, so that a failed
// decode visibly keeps it and a successful one lays the file over it.
Config Base() {
  Config c = Fresh();
  c.MQTTServerURI = "tcp://localhost:1883";
  c.MQTTPassword = "mqtt-secret";
  c.LogLevel = "info";
  c.LogRevertAt = kovobus::TimePoint(std::chrono::seconds(1714559445));
  c.RestartsCount = 3;
  c.Telemetry = plinth::config::TelemetryConfig{
      true, kovobus::kZeroTime, std::chrono::hours(1),
      plinth::config::SuppressedEntry{std::vector<std::string>{"panic"}, std::nullopt}};
  c.PollingInterval = "1m0s";
  c.SelectedHomes = std::vector<std::string>{"h-1"};
  c.Stream = {"5s", "30s", "5m0s", 3, 10};
  c.AccessToken = "access-secret";
  return c;
}

// `model` writes a text that reads back over a fresh record as the same
// model and then writes the same text again.
void CheckRoundTrip(const Config& model, std::string_view what) {
  fuzz::CheckRoundTrip(model, Fresh(), what);
}

void CheckMigration(const Config& decoded) {
  Config migrated = decoded;
  auto result = migrated.Migrate(enmira::config::MigrationSteps(migrated));
  FUZZ_CHECK(result.Status.has_value(), "migration from {} failed: {}", decoded.ConfigVersion,
             result.Status.error().Text());
  const int from = decoded.ConfigVersion;
  if (from != 0 && from != 1) {
    FUZZ_CHECK(result.Applied == 0 && migrated == decoded, "version {} changed", from);
    return;
  }
  FUZZ_CHECK(migrated.ConfigVersion == enmira::config::kConfigVersion && result.Applied == 2 - from,
             "from {}: version {} after {} steps", from, migrated.ConfigVersion, result.Applied);
  FUZZ_CHECK(
      migrated.LinkedHomeID.empty() && migrated.HomeID.empty() && migrated.IncludedHomeID.empty(),
      "from {}: a single-home field is left", from);
  // A list already chosen is never replaced by an old single home.
  if (decoded.SelectedHomes && !decoded.SelectedHomes->empty()) {
    FUZZ_CHECK(migrated.SelectedHomes == decoded.SelectedHomes, "from {}: selection replaced",
               from);
  }
  CheckRoundTrip(migrated, "migrated");
}

}  // namespace

FUZZ_TARGET(storage_config) {
  fuzz::QuietLogs();
  static const Config kBase = Base();

  auto decoded = fuzz::DecodeChecked(std::string(fuzz::AsText(data, size)), kBase);
  if (!decoded) return 0;
  CheckRoundTrip(*decoded, "decoded");
  CheckMigration(*decoded);
  return 0;
}
