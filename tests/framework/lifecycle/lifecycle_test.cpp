/*
 * Tests the lifecycle state holder: its initial states and setters, and restart counting through a
 * config store when it is built. It also covers change-only announcements, drops for full
 * subscribers without blocking, and subscribing and unsubscribing by id. Uptime follows clock
 * advances and ignores the clock being set. The last test runs setters from several threads.
 * Subscribers receive state events on bounded channels.
 */
#include "framework/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace plinth::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

TEST(LifecycleTest, StartsAtTheInitialStates) {
  auto lc = New(nullptr);
  // The four states in order are app, connection, config and auth.
  EXPECT_EQ(lc->AllStates(), (AppStateT{"STARTING", "NA", "NOT_CONFIGURED", "NA"}));
  EXPECT_EQ(lc->RestartsCount(), 0);
  // The JSON form keeps this key order.
  EXPECT_EQ(storage::RecordJson(lc->AllStates()).dump(),
            R"({"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA"})");

  lc->SetAppHealth("RUNNING");
  lc->SetConnState("CONNECTED");
  lc->SetAuthState("AUTHENTICATED");
  lc->SetConfigState("CONFIGURED");
  EXPECT_EQ(lc->AppHealth(), "RUNNING");
  EXPECT_EQ(lc->ConnectionState(), "CONNECTED");
  EXPECT_EQ(lc->AuthState(), "AUTHENTICATED");
  EXPECT_EQ(lc->ConfigState(), "CONFIGURED");
}

TEST(LifecycleTest, CountsRestartsThroughTheStore) {
  config::Default record;
  record.RestartsCount = 41;
  bool fail = false;
  int saves = 0;
  // The store reads the record through the first lambda and saves through the second; fail makes
  // the save return an error.
  config::DefaultStore store([&]() -> config::Default& { return record; },
                             [&]() -> kovobus::Result<> {
                               if (fail) return kovobus::Failf("read-only file system");
                               ++saves;
                               return {};
                             });
  // Building a lifecycle adds one to the stored count, 41 to 42, and saves once.
  EXPECT_EQ(New(&store)->RestartsCount(), 42);
  EXPECT_EQ(saves, 1);

  LogCapture logs;
  fail = true;
  // When the save fails, the count reads 0 and an error is logged.
  EXPECT_EQ(New(&store)->RestartsCount(), 0);
  auto lines = logs.WithMessage("Increment restart count err: read-only file system");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kovobus::log::Level::kError);
}

TEST(LifecycleTest, AnnouncesOnlyChanges) {
  auto lc = New(nullptr);
  auto events = lc->Subscribe("watcher", 5);
  lc->SetAuthState("LOST");
  // Setting the same value again announces nothing.
  lc->SetAuthState("LOST");
  lc->SetAppHealth("STARTUP_ERROR", Params{{"cause", "boom"}});
  // The new value is compared with the current one, not the initial one, so this counts as a
  // change.
  lc->SetAppHealth("STARTING");  // back to the initial value: a change
  lc->SetConnState("NA");        // unchanged: nothing

  auto first = events->TryTake();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "AUTH_STATE");
  EXPECT_EQ(first->State, "LOST");
  // A setter called without params leaves the event's Params empty.
  EXPECT_FALSE(first->Params);
  auto second = events->TryTake();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type, "APP_HEALTH");
  EXPECT_EQ(second->Params, (Params{{"cause", "boom"}}));
  auto third = events->TryTake();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->State, "STARTING");
  EXPECT_FALSE(events->TryTake());
}

TEST(LifecycleTest, FullSubscriberLosesEventsWithoutBlocking) {
  LogCapture logs;
  auto lc = New(nullptr);
  auto slow = lc->Subscribe("slow", 1);
  auto other = lc->Subscribe("other", 5);
  lc->SetConfigState("CONFIGURED");
  // slow keeps only the first event and other gets both; the drop is logged, not waited on.
  lc->SetConfigState("NOT_CONFIGURED");  // returns although "slow" is full
  EXPECT_EQ(slow->Size(), 1u);
  EXPECT_EQ(other->Size(), 2u);
  auto lines = logs.WithMessage(
      "[plinth] State event channel=slow busy drop event CONFIG_STATE/NOT_CONFIGURED");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kovobus::log::Level::kWarn);
}

TEST(LifecycleTest, SubscribeAndUnsubscribe) {
  auto lc = New(nullptr);
  auto channel = lc->Subscribe("a", 5);
  // The existing channel comes back with its original capacity, 5, not 1.
  EXPECT_EQ(lc->Subscribe("a", 1), channel);
  EXPECT_EQ(channel->Capacity(), 5u);

  // Take blocks until Unsubscribe closes the channel, then returns empty.
  std::jthread reader([&] { EXPECT_FALSE(channel->Take()) << "the end of the channel"; });
  lc->Unsubscribe("a");
  reader.join();
  EXPECT_TRUE(channel->IsClosed());
  lc->SetAuthState("LOST");  // no subscriber left
  lc->Unsubscribe("a");
  // After unsubscribing, the id is free and gets a fresh channel.
  EXPECT_NE(lc->Subscribe("a", 5), channel) << "a new subscription after unsubscribing";
}

TEST(LifecycleTest, UptimeCountsWholeSecondsAndIgnoresClockSetting) {
  kovobus::ManualClock clock(kovobus::TimePoint(1714559445s));
  auto lc = New(nullptr, clock);
  EXPECT_EQ(lc->Uptime(), 0);
  clock.Advance(1900ms);
  // 1900 ms counts as one whole second.
  EXPECT_EQ(lc->Uptime(), 1);
  clock.Set(kovobus::TimePoint(1614559445s));  // the wall clock is set a year back
  // Setting the clock back leaves uptime unchanged, so it counts elapsed advances rather than a
  // wall-clock difference.
  EXPECT_EQ(lc->Uptime(), 1);
  clock.Advance(100ms);
  // Advances total 1900 + 100 = 2000 ms, which is 2 seconds.
  EXPECT_EQ(lc->Uptime(), 2);
}

TEST(LifecycleTest, SettersFromManyThreads) {
  LogCapture logs;  // the late subscribers are full at once
  auto lc = New(nullptr);
  auto events = lc->Subscribe("all", 1000);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        lc->SetConnState(i % 2 ? "CONNECTED" : "DISCONNECTED");
        // Thread 0 adds ten capacity-1 subscribers while the others keep setting.
        if (t == 0 && i % 10 == 0) lc->Subscribe("late-" + std::to_string(i), 1);
        auto states = lc->AllStates();
        EXPECT_NE(states.Connection, "");
      }
    });
  }
  // Destroying the jthreads joins them, so all setters have finished.
  threads.clear();
  // Every announced change alternates with the one before it.
  std::string previous = "NA";
  // At most 400 sets happen and capacity is 1000, so all drops nothing and each event differs from
  // the one before it.
  while (auto e = events->TryTake()) {
    EXPECT_NE(e->State, previous);
    previous = e->State;
  }
  // The last announced state is the one the lifecycle ends in.
  EXPECT_EQ(previous, lc->ConnectionState());
}

}  // namespace
}  // namespace plinth::lifecycle
