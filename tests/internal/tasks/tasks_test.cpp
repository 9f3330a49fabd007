// The adapter's task list: the app tasks first, then the adapter's two,
// whose period is the polling interval as it was when the list was built.
#include "internal/tasks/tasks.h"

#include <gtest/gtest.h>

#include <chrono>

#include "framework/app/tasks.h"
#include "internal/app/app_fixture.h"

namespace enmira::tasks {
namespace {

using namespace std::chrono_literals;

TEST(AdapterInterval, NotPositiveFallsBackToAMinute) {
  const struct {
    kovobus::Nanos configured, period;
  } cases[] = {{0s, 60s}, {-1ns, 60s}, {-5min, 60s}, {1ns, 1ns}, {5s, 5s}, {2h, 2h}};
  for (const auto& c : cases) {
    EXPECT_EQ(AdapterInterval(c.configured), c.period) << c.configured.count();
  }
}

class TasksTest : public app::apptest::ApplicationTest {};

TEST_F(TasksTest, AdapterTasksFollowTheAppTasksWithThePollingIntervalReadOnce) {
  auto& world = MakeWorld();
  const std::size_t appTasks = plinth::app::TaskApp(world.app, world.lifecycle).size();
  ASSERT_GT(appTasks, 0u);

  const struct {
    std::string stored;  // polling_interval as the file holds it
    kovobus::Nanos period;
  } cases[] = {{"90s", 90s}, {"0s", 60s}, {"-10s", 60s}, {"garbage", 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    world.config->Model().PollingInterval = c.stored;
    auto list = New(*world.config, world.lifecycle, world.app, world.adapter);
    ASSERT_EQ(list.size(), appTasks + 2);
    for (std::size_t i = appTasks; i < list.size(); ++i) EXPECT_EQ(list[i]->duration, c.period);

    // A later change is not seen by the list already built.
    ASSERT_OK(world.config->SetPollingInterval(7s));
    for (std::size_t i = appTasks; i < list.size(); ++i) EXPECT_EQ(list[i]->duration, c.period);
  }
}

}  // namespace
}  // namespace enmira::tasks
