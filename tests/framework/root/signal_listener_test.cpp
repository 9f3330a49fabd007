#include "framework/root/signal_listener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <stop_token>

#include "framework/root/disposition.h"
#include "support/assert_result.h"

namespace plinth::root {
namespace {

using namespace std::chrono_literals;
using testing::DefaultDisposition;

TEST(SignalListenerTest, CatchesSignalsUntilItGoes) {
  {
    ASSERT_OK_AND_ASSIGN(auto listener, SignalListener::Listen({SIGINT, SIGTERM}));
    EXPECT_FALSE(DefaultDisposition(SIGINT));
    EXPECT_FALSE(DefaultDisposition(SIGTERM));

    // Caught before anyone waits: kept for the next Waits (in the order of
    // delivery, which the process-directed kill does not fix).
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    std::multiset<std::optional<int>> caught = {listener->Wait({}), listener->Wait({})};
    EXPECT_EQ(caught, (std::multiset<std::optional<int>>{SIGINT, SIGTERM}));

    // One listener at a time.
    auto second = SignalListener::Listen({SIGINT});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "signal listener: another listener is active");
  }
  EXPECT_TRUE(DefaultDisposition(SIGINT));
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
  ASSERT_OK(SignalListener::Listen({SIGINT}));  // free again
}

TEST(SignalListenerTest, StopEndsAWaitAndLeavesNothingForTheNext) {
  ASSERT_OK_AND_ASSIGN(auto listener, SignalListener::Listen({SIGTERM}));
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return listener->Wait(stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);

  // The wake-up of the stopped wait does not end a later one.
  std::stop_source later;
  waiting = std::async(std::launch::async, [&] { return listener->Wait(later.get_token()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), SIGTERM);

  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(listener->Wait(already.get_token()), std::nullopt);
}

}  // namespace
}  // namespace plinth::root
