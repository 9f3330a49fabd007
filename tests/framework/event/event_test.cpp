/*
 * Tests the event manager. A subscription receives an event only when all its filters pass, and a
 * full queue drops the event with a warning. Subscribing again with a known id returns the
 * existing channel. WaitFor gives a channel that collects matches and closes when its timeout
 * ends. DomainIs and ClassIs build the filters the tests pass in.
 */
#include "framework/event/event.h"

#include <gtest/gtest.h>

#include <any>
#include <string>

#include "support/log_capture.h"

namespace plinth::event {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

// The string is captured by value, so the filter stays valid after the argument is gone.
Filter DomainIs(std::string domain) {
  return [domain](const Event& e) { return e.Domain() == domain; };
}
Filter ClassIs(std::string cls) {
  return [cls](const Event& e) { return e.Class() == cls; };
}

TEST(EventManagerTest, PublishOffersToSubscriptionsWhoseFiltersAllAgree) {
  auto manager = NewManager();
  // Nothing is queued for later subscribers: all counts 3 below, not 4.
  manager->Publish(NewWithPayload("thing", "added", 1));  // nobody listens yet

  auto all = manager->Subscribe("all", 10);
  auto things = manager->Subscribe("things", 10, {DomainIs("thing")});
  // Both filters must agree, so only thing/removed passes.
  auto removals = manager->Subscribe("removals", 10, {DomainIs("thing"), ClassIs("removed")});
  manager->Publish(NewWithPayload("thing", "added", std::string("t-1")));
  manager->Publish(NewWithPayload("config", "changed", 2));
  manager->Publish(NewWithPayload("thing", "removed", std::string("t-1")));

  // all takes every event, things takes added and removed, and removals takes only removed.
  EXPECT_EQ(all->Size(), 3u);
  EXPECT_EQ(things->Size(), 2u);
  ASSERT_EQ(removals->Size(), 1u);
  auto removal = removals->TryTake();
  EXPECT_EQ((*removal)->Class(), "removed");
  // Payload events are EventWithPayload, and the payload comes back as a std::any.
  auto* with_payload = dynamic_cast<const EventWithPayload*>(removal->get());
  ASSERT_NE(with_payload, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(with_payload->Payload()), "t-1");

  // A plain event has only its domain and class, and is filtered by them.
  manager->Publish(std::make_shared<const EventT>("thing", "removed"));
  manager->Publish(std::make_shared<const EventT>("thing", "added"));
  ASSERT_EQ(removals->Size(), 1u);
  auto plain = removals->TryTake();
  EXPECT_EQ((*plain)->Domain(), "thing");
  EXPECT_EQ((*plain)->Class(), "removed");
  EXPECT_EQ(dynamic_cast<const EventWithPayload*>(plain->get()), nullptr);
  // all still holds its 3 earlier events plus the 2 plain ones, since nothing was taken from it.
  EXPECT_EQ(all->Size(), 5u);
}

TEST(EventManagerTest, FullSubscriptionLosesTheEvent) {
  LogCapture logs;
  auto manager = NewManager();
  // With capacity 1, the second publish finds the queue full.
  auto slow = manager->Subscribe("slow", 1);
  manager->Publish(NewWithPayload("thing", "added", 1));
  manager->Publish(NewWithPayload("thing", "updated", 2));
  EXPECT_EQ(slow->Size(), 1u);
  auto lines = logs.WithMessage(
      "[plinth] Event subscriber ID=slow busy, event domain=thing class=updated dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kovobus::log::Level::kWarn);
}

TEST(EventManagerTest, SubscribeAndUnsubscribe) {
  auto manager = NewManager();
  auto channel = manager->Subscribe("a", 2);
  // The same id returns the existing channel, and the new capacity and filters are ignored.
  EXPECT_EQ(manager->Subscribe("a", 5, {DomainIs("x")}), channel);
  manager->Publish(NewWithPayload("y", "c", 0));
  // The domain-x filter was not applied, so the y event still arrives.
  EXPECT_EQ(channel->Size(), 1u) << "the first subscription's filters stay";

  manager->Unsubscribe("a");
  EXPECT_TRUE(channel->IsClosed());
  // Unsubscribing an id that is already gone does nothing.
  manager->Unsubscribe("a");
  manager->Publish(NewWithPayload("y", "c", 0));
  // The closed channel gets no new events but keeps the one it held.
  EXPECT_EQ(channel->Size(), 1u);
}

TEST(EventManagerTest, WaitForCollectsMatchesUntilItsTimeout) {
  auto manager = NewManager();
  auto ready = manager->WaitFor(1h, {ClassIs("ready")});
  auto all = manager->WaitFor(1h);
  manager->Publish(NewWithPayload("app", "starting", 0));
  manager->Publish(NewWithPayload("app", "ready", 0));
  // starting was filtered out, so the only queued event is ready.
  auto got = ready->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Class(), "ready");
  EXPECT_EQ(ready->Size(), 0u);
  EXPECT_EQ(all->Size(), 2u);

  auto expiring = manager->WaitFor(20ms);
  // Take waits out the 20 ms, then returns empty because the channel closed.
  EXPECT_FALSE(expiring->Take()) << "closed when its time is up";
  manager->Publish(NewWithPayload("app", "ready", 0));
  EXPECT_EQ(expiring->Size(), 0u);
  EXPECT_EQ(all->Size(), 3u);
  EXPECT_FALSE(all->IsClosed());

  // Destroying the manager closes the channels that are still open.
  manager.reset();
  EXPECT_TRUE(all->IsClosed()) << "a manager that goes closes what is left";
}

}  // namespace
}  // namespace plinth::event
