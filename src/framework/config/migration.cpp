/*
 * Walks the record's version forward one step at a time, logging each step before it is applied.
 */
#include <algorithm>
#include <set>

#include "framework/config/default.h"
#include "kovobus/util/log.h"

namespace plinth::config {

MigrationResult Default::Migrate(const std::vector<MigrationStep>& steps) {
  MigrationResult result;
  // Holds every version a step has started from, and a step leading back to one of them ends the
  // walk. For example, from version 1 with steps 1->2 and 2->1, the first is applied and the
  // second stops with a cycle error.
  std::set<int> visited;
  for (;;) {
    auto step = std::find_if(steps.begin(), steps.end(),
                             [&](const MigrationStep& s) { return s.From == ConfigVersion; });
    if (step == steps.end()) return result;
    if (step->From == step->To) {
      result.Status =
          kovobus::Failf("config migration {}->{} does not advance version", step->From, step->To);
      return result;
    }
    if (visited.contains(step->To)) {
      result.Status = kovobus::Failf("config migration cycle detected at version {}", step->To);
      return result;
    }
    visited.insert(ConfigVersion);
    kovobus::log::Infof("[plinth] Migrate config from {} to {}", step->From, step->To);
    if (step->Apply) {
      if (auto applied = step->Apply(); !applied) {
        result.Status = kovobus::Fail(kovobus::Wrap(
            applied.error(), "config migration {}->{} failed: {}", step->From, step->To));
        return result;
      }
    }
    // The version advances only after Apply succeeds, so a failed step leaves it at that step's
    // From, and Applied counts only finished steps.
    ConfigVersion = step->To;
    ++result.Applied;
  }
}

}  // namespace plinth::config
