// Upgrades of config.json written by older versions of the adapter.
//
//   0 -> 1  log level "info" and log format "ostrev".
//   1 -> 2  the single home of old files (linked_home_id, home_id or
//           included_home_id, the first that is not blank) becomes the
//           selected home list, unless a list is already there; the three old
//           fields are cleared either way.
#pragma once

#include <vector>

#include "framework/config/default.h"
#include "internal/config/config.h"

namespace enmira::config {

// The layout version of files written by this version.
inline constexpr int kConfigVersion = 2;

// The steps, for the framework's migration runner (Default::Migrate). They
// change `config` in place and never fail; the caller holds the lock that
// guards it.
std::vector<plinth::config::MigrationStep> MigrationSteps(Config& config);

}  // namespace enmira::config
