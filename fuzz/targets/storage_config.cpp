// config.json, the adapter's configuration, as the storage decodes it over
// the record in memory, writes it back, and as the migration upgrades it.
//
// Input: the file's contents.
#include <string>
#include <string_view>
#include <utility>

#include "framework/storage/storage.h"
#include "fuzz_target.h"
#include "internal/config/config.h"
#include "internal/config/migration.h"
#include "kovobus/util/log.h"

namespace {

using enmira::config::Config;
using plinth::storage::DecodeOver;
using plinth::storage::EncodeModel;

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
  auto encoded = EncodeModel(model);
  FUZZ_CHECK(encoded.has_value(), "{} model does not encode: {}", what, encoded.error().Text());
  Config again = Fresh();
  auto decoded = DecodeOver(*encoded, again);
  FUZZ_CHECK(decoded.has_value(), "{} model wrote {:?}, which reads as: {}", what, *encoded,
             decoded.error().Text());
  auto reencoded = EncodeModel(again);
  FUZZ_CHECK(reencoded.has_value(), "{:?} reads back and does not encode: {}", *encoded,
             reencoded.error().Text());
  FUZZ_CHECK(again == model, "{} model wrote {:?}, which reads back as {:?}", what, *encoded,
             *reencoded);
  FUZZ_CHECK(*reencoded == *encoded, "{} model wrote {:?}, then {:?}", what, *encoded, *reencoded);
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
  static const bool quiet = [] {
    // Unreadable times are logged as warnings; a run would print little else.
    kovobus::log::SetLevel(kovobus::log::Level::kError);
    return true;
  }();
  (void)quiet;
  static const Config kBase = Base();

  const std::string bytes(fuzz::AsText(data, size));
  Config model = kBase;
  auto decoded = DecodeOver(bytes, model);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty(), "for {:?}", bytes);
    FUZZ_CHECK(model == kBase, "a failed decode changed the model: {}", decoded.error().Text());
    return 0;
  }
  CheckRoundTrip(model, "decoded");
  CheckMigration(model);
  return 0;
}
