/*
 * Builds task voters that check the application's lifecycle health on each vote, plus one that
 * inverts another voter.
 */
#include "framework/task/voters.h"

#include <string_view>

namespace plinth::task {
namespace {

// The health is read again at every vote, so one voter follows later state changes.
VoterPtr WhenAppHealthIs(std::shared_ptr<const lifecycle::Lifecycle> lifecycle,
                         std::string_view health) {
  // The captured shared pointer keeps the lifecycle alive as long as the voter.
  return std::make_shared<VoterFn>(
      [lifecycle = std::move(lifecycle), health] { return lifecycle->AppHealth() == health; });
}

}  // namespace

VoterPtr WhenAppIsRunning(std::shared_ptr<const lifecycle::Lifecycle> lifecycle) {
  return WhenAppHealthIs(std::move(lifecycle), lifecycle::kAppStateRunning);
}

VoterPtr WhenAppEncounteredStartupError(std::shared_ptr<const lifecycle::Lifecycle> lifecycle) {
  return WhenAppHealthIs(std::move(lifecycle), lifecycle::kAppStateStartupError);
}

VoterPtr WhenNot(VoterPtr voter) {
  // Asks the wrapped voter afresh on each call and returns the opposite answer.
  return std::make_shared<VoterFn>([voter = std::move(voter)] { return !voter->Vote(); });
}

}  // namespace plinth::task
