/*
 * Builds the upgrade steps the framework's runner applies to a loaded configuration: the first
 * sets the log defaults, the second moves the old single-home fields into SelectedHomes. Both
 * lambdas capture `config` by reference, so the returned steps must run while that object is
 * alive.
 */
#include "internal/config/migration.h"

#include <array>
#include <string>

#include "kovobus/util/text.h"

namespace enmira::config {

std::vector<plinth::config::MigrationStep> MigrationSteps(Config& config) {
  return {
      {0, 1,
       [&config]() -> kovobus::Result<> {
         config.LogLevel = "info";
         config.LogFormat = "ostrev";
         return {};
       }},
      {1, kConfigVersion,
       [&config]() -> kovobus::Result<> {
         std::array<std::string*, 3> legacy = {&config.LinkedHomeID, &config.HomeID,
                                               &config.IncludedHomeID};
         if (!config.SelectedHomes || config.SelectedHomes->empty()) {
           for (const std::string* id : legacy) {
             auto trimmed = kovobus::TrimSpace(*id);
             if (!trimmed.empty()) {
               // The trimmed text is stored, so " abc " becomes "abc", and a value of only spaces
               // is skipped.
               config.SelectedHomes = std::vector<std::string>{std::string(trimmed)};
               break;
             }
           }
         }
         // Clearing also runs when a list was already present, so no migrated file keeps the three
         // legacy IDs.
         for (std::string* id : legacy) id->clear();
         return {};
       }},
  };
}

}  // namespace enmira::config
