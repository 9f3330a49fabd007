/*
 * Exercises a bounded, thread-safe queue with non-blocking, timed and blocking puts and takes,
 * Close, and cancellation through std::stop_token. It then covers a Waker that several channels
 * notify, so that one consumer can wait on all of them. Blocking tests pair a producer or waiter
 * thread with the test thread. The short sleeps give that thread time to start blocking before
 * Close or request_stop wakes it.
 */
#include "kovobus/util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kovobus {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, NonBlockingPutAndTakeRespectCapacityAndOrder) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TryPut(1));
  EXPECT_TRUE(ch.TryPut(2));
  // Capacity 2 is already reached, so the third put is refused at once rather than blocking or
  // growing the queue.
  EXPECT_FALSE(ch.TryPut(3));
  EXPECT_EQ(ch.Size(), 2u);
  // Takes return values in put order, first in first out.
  EXPECT_EQ(ch.TryTake(), 1);
  EXPECT_EQ(ch.TryTake(), 2);
  EXPECT_EQ(ch.TryTake(), std::nullopt);
}

TEST(ChannelTest, TimedOperationsGiveUp) {
  Channel<int> ch(1);
  // On an empty channel TakeFor gives up with nullopt after the timeout; PutFor on a full channel
  // likewise returns false.
  EXPECT_EQ(ch.TakeFor(10ms), std::nullopt);
  ASSERT_TRUE(ch.PutFor(1, 10ms));
  EXPECT_FALSE(ch.PutFor(2, 10ms));
  EXPECT_EQ(ch.TakeFor(10ms), 1);
}

TEST(ChannelTest, BlockingPutWaitsForRoomAndTakeForAnItem) {
  Channel<int> ch(1);
  // Capacity 1 makes the producer block on each Put until the test thread takes the previous
  // value, so all 100 values cross one at a time and must arrive in order.
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Put(i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ch.Take(), i);
}

TEST(ChannelTest, CloseWakesWaitersAndLeavesQueuedItems) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TryPut(7));
  // The channel is full, so this Put blocks until Close makes it return false.
  std::jthread blocked_put([&] { EXPECT_FALSE(ch.Put(8)); });
  std::this_thread::sleep_for(5ms);
  ch.Close();
  blocked_put.join();
  // After Close no put succeeds, but queued items can still be taken; once drained, Take returns
  // nullopt and IsDone reports true.
  EXPECT_FALSE(ch.TryPut(9));
  EXPECT_EQ(ch.Take(), 7);
  EXPECT_EQ(ch.Take(), std::nullopt);
  EXPECT_TRUE(ch.IsDone());
}

TEST(ChannelTest, StopEndsBlockingWaits) {
  Channel<int> ch(1);
  std::stop_source stop;
  // Take on the empty channel blocks until the stop request wakes it with nullopt.
  std::jthread taker([&] { EXPECT_EQ(ch.Take(stop.get_token()), std::nullopt); });
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  taker.join();
  ASSERT_TRUE(ch.TryPut(1));
  std::stop_source stop2;
  // The channel holds one item, so this Put blocks until stop2 fires; the jthread joins when the
  // scope ends.
  std::jthread putter([&] { EXPECT_FALSE(ch.Put(2, stop2.get_token())); });
  std::this_thread::sleep_for(5ms);
  stop2.request_stop();
}

// A consumer told to stop takes nothing more, even with items still queued;
// the items stay for anyone who takes without that stop.
TEST(ChannelTest, StopWinsOverQueuedItems) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.TryPut(1));
  ASSERT_TRUE(ch.TryPut(2));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(ch.Take(stop.get_token()), std::nullopt);
  EXPECT_EQ(ch.TakeFor(1s, stop.get_token()), std::nullopt);
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryTake(), 1);
}

TEST(WakerTest, WaitsForFirstOfSeveralChannelsOrStop) {
  Channel<int> a(4), b(4);
  // A put on either watched channel notifies the shared waker; Wait returns true on a notification
  // and false once stop is requested.
  Waker waker;
  a.Watch(&waker);
  b.Watch(&waker);
  std::stop_source stop;
  std::vector<int> got;
  std::jthread consumer([&] {
    // One notification may stand for several puts, so each wake drains both channels until TryTake
    // comes back empty; b's values are scaled by ten so the sum tells the sources apart.
    while (waker.Wait(stop.get_token())) {
      while (auto v = a.TryTake()) got.push_back(*v);
      while (auto v = b.TryTake()) got.push_back(*v * 10);
      if (got.size() == 4) return;
    }
  });
  ASSERT_TRUE(a.Put(1));
  ASSERT_TRUE(b.Put(2));
  ASSERT_TRUE(a.Put(3));
  ASSERT_TRUE(b.Put(4));
  consumer.join();
  EXPECT_EQ(got.size(), 4u);
  int sum = 0;
  for (int v : got) sum += v;
  // 1 and 3 from a, plus 2 and 4 from b times ten: 1 + 20 + 3 + 40 = 64.
  EXPECT_EQ(sum, 1 + 20 + 3 + 40);

  // With nothing arriving, only the stop ends the wait.
  std::jthread idle([&] {
    waker.Wait(stop.get_token());  // may return once for an old notification
    EXPECT_FALSE(waker.Wait(stop.get_token()));
  });
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  idle.join();
  a.Unwatch(&waker);
  b.Unwatch(&waker);
}

TEST(WakerTest, WaitUntilTimesOut) {
  Waker waker;
  std::stop_source stop;
  // WaitUntil reports why it returned: kNotified, kTimeout once the deadline passes, or kStopped
  // after a stop request.
  EXPECT_EQ(waker.WaitUntil(stop.get_token(), std::chrono::steady_clock::now()),
            Waker::Wake::kNotified);  // the first wait returns at once
  EXPECT_EQ(waker.WaitUntil(stop.get_token(), std::chrono::steady_clock::now() + 5ms),
            Waker::Wake::kTimeout);
  stop.request_stop();
  EXPECT_EQ(waker.WaitUntil(stop.get_token(), std::chrono::steady_clock::now() + 1s),
            Waker::Wake::kStopped);
}

}  // namespace
}  // namespace kovobus
