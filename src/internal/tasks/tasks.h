// The adapter's periodic tasks.
#pragma once

#include <memory>
#include <vector>

#include "framework/adapter/adapter.h"
#include "framework/app/app.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/task/task.h"
#include "internal/config/config.h"
#include "kovobus/util/duration.h"

namespace enmira::tasks {

// The period of the adapter's tasks for a configured polling interval: the
// interval itself, or 60 s when it is zero or less.
kovobus::Nanos AdapterInterval(kovobus::Nanos pollingInterval);

// The app tasks (initialisation, its retry, the check) followed by the
// adapter's two tasks. The polling interval is read once, here: a later
// change takes effect at the next start.
std::vector<plinth::task::TaskPtr> New(const config::Service& cfg,
                                       std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle,
                                       std::shared_ptr<plinth::app::App> application,
                                       plinth::adapter::AdapterPtr adapter);

}  // namespace enmira::tasks
