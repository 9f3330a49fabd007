// The stream client with the longest reconnection delay the settings allow.
#include <gtest/gtest.h>

#include "internal/stream/stream_fixture.h"

namespace enmira::stream::streamtest {
namespace {

using Line = testing_support::LogCapture::Line;

// "2562047h47m16.854775807s" is a valid backoff. The wait it makes must not
// overflow into a deadline in the past, which would turn it into no wait at
// all: a reconnect loop as fast as the machine can run it.
TEST_F(StreamTest, TheLongestReconnectionDelayIsAWait) {
  ASSERT_OK(config_->SetAccessToken(""));  // every attempt fails at once
  SetBackoff(kovobus::Nanos::max(), kovobus::Nanos::max(), kovobus::Nanos::max(), 0, 0);
  auto client = NewStream();
  client->Start();
  ASSERT_TRUE(logs_.WaitFor(
      1,
      [](const Line& l) { return l.Text() == "info Reconnection delay 2562047h47m16.854775807s"; },
      kWait));
  // A second attempt would follow within microseconds; the bound only ends
  // the wait when there is none.
  EXPECT_FALSE(logs_.WaitFor(
      2, [](const Line& l) { return l.message == "Unable to prepare connection"; }, 200ms));
  client->TriggerReconnect();  // ends the wait
  EXPECT_TRUE(logs_.WaitFor(
      1, [](const Line& l) { return l.Text() == "info Backoff interrupted by TriggerReconnect"; },
      kWait));
  client->Stop();
}

}  // namespace
}  // namespace enmira::stream::streamtest
