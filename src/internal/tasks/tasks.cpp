/*
 * Builds the task list: TaskApp's tasks come first, then TaskAdapter's. The adapter's period is
 * derived from the configured polling interval through config::RequestTimeout.
 */
#include "internal/tasks/tasks.h"

#include <utility>

#include "framework/adapter/routes.h"
#include "framework/app/tasks.h"

namespace enmira::tasks {

kovobus::Nanos AdapterInterval(kovobus::Nanos pollingInterval) {
  return config::RequestTimeout(pollingInterval);
}

std::vector<plinth::task::TaskPtr> New(const config::Service& cfg,
                                       std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle,
                                       std::shared_ptr<plinth::app::App> application,
                                       plinth::adapter::AdapterPtr adapter) {
  auto list = plinth::app::TaskApp(std::move(application), std::move(lifecycle));
  // The adapter's tasks are appended after the app's, in the order TaskAdapter returns them.
  for (auto& t :
       plinth::adapter::TaskAdapter(std::move(adapter), AdapterInterval(cfg.PollingInterval()))) {
    list.push_back(std::move(t));
  }
  return list;
}

}  // namespace enmira::tasks
