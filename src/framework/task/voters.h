// Ready-made task voters over the lifecycle's app health.
#pragma once

#include <memory>

#include "framework/lifecycle/lifecycle.h"
#include "framework/task/task.h"

namespace plinth::task {

// Agrees while app health is "RUNNING".
VoterPtr WhenAppIsRunning(std::shared_ptr<const lifecycle::Lifecycle> lifecycle);
// Agrees while app health is "STARTUP_ERROR".
VoterPtr WhenAppEncounteredStartupError(std::shared_ptr<const lifecycle::Lifecycle> lifecycle);
// Agrees exactly when `voter` does not.
VoterPtr WhenNot(VoterPtr voter);

}  // namespace plinth::task
