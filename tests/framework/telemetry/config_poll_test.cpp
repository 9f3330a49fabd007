/*
 * Tests the telemetry config poll, which subscribes to reports after a short delay, asks for
 * configuration on a request topic when no report arrives in time, hands each parsed report to a
 * callback, and schedules the next poll from the report's next_update plus a spread. Each test
 * drives a manual clock: Sleeping waits until the poll blocks for a given duration, then Advance
 * lets that wait expire. PollBusTest talks to a broker through a peer client, while
 * PollOfflineTest uses a transport that cannot connect, so subscribing and sending fail.
 */
#include "framework/telemetry/config_poll/config_poll.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/telemetry/telemetry_fixture.h"
#include "kovobus/util/channel.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/time_format.h"

namespace plinth::telemetry::config_poll {
namespace {

using namespace std::chrono_literals;
using testing::BusTest;
using testing::FixedSpread;
using testing::kWait;
using testing::TimeTest;

const std::string kRequestTopic = "pt:j1/mt:cmd/rt:cloud/rn:telemetry/ad:config";
// Tests count this line to tell whether the poll subscribed, and how many times.
const std::string kSubscribed = "debug [plinth] Telemetry config poll subscribed";
// The fixed spread added to the delay after a report; in the cases below each expected delay is
// the offset plus these 7 minutes.
constexpr Nanos kSpread = 7min;

struct Applied {
  bool enabled;
  SuppressedMap suppressed;
};

// A poll whose applied configurations are kept for the test.
class PollFixture {
 protected:
  // Every configuration the poll applies goes into applied_, where Report and the tests take it.
  std::unique_ptr<Config> MakePoll(std::shared_ptr<kovobus::MessageBus> mqtt,
                                   const kovobus::Clock& clock, Nanos fallback = 6h,
                                   std::string requestTopic = kRequestTopic) {
    Options options;
    // A fixed spread instead of a random one makes each delay an exact value the clock can be
    // advanced by.
    options.random = FixedSpread(spread_);
    return std::make_unique<Config>(
        std::move(mqtt), "enmira", fallback, std::move(requestTopic),
        [this](bool enabled, const SuppressedMap& suppressed) {
          applied_.Put({enabled, suppressed});
        },
        clock, options);
  }

  // Read only when MakePoll runs, so a test that changes it must do so before StartSubscribed.
  Nanos spread_ = kSpread;
  kovobus::Channel<Applied> applied_{8};
};

class PollBusTest : public BusTest, public PollFixture {
 protected:
  // Starts the poll and lets its first subscription attempt through.
  void StartSubscribed() {
    poll_ = MakePoll(transport_, clock_);
    ASSERT_TRUE(poll_->Start());
    ASSERT_TRUE(Sleeping(3s));
    // The first poll's 6 h wait is already running while the subscription waits its 3 s, so after
    // this advance the first request is 6 h - 3 s away.
    ASSERT_TRUE(Sleeping(6h));
    clock_.Advance(3s);
    ASSERT_TRUE(logs_.WaitForPrefix(kSubscribed, 1, kWait));
  }

  // Publishes a configuration report as the cloud does and waits until it is
  // applied.
  Applied Report(const nlohmann::json& value) {
    auto m =
        kovobus::NewObjectMessage(std::string(kReportType), "telemetry", value, {}, {}, nullptr);
    peer_.Publish(std::string(kConfigTopic), m->SerializeToJson().value());
    // On timeout the failure is recorded and a default Applied comes back, so the caller's checks
    // fail instead of crashing.
    auto applied = applied_.TakeFor(kWait);
    EXPECT_TRUE(applied.has_value());
    return applied.value_or(Applied{});
  }

  // Whether the next request comes now (within kWait), or none (in a short
  // while) when `expected` is false.
  bool Requested(bool expected = true) {
    // A short window when no request is expected keeps negative checks quick.
    auto m = Next(kRequestTopic, expected ? kWait : 300ms);
    if (m.is_null()) return false;
    EXPECT_EQ(m["type"], "cmd.telemetry.get_config");
    EXPECT_EQ(m["serv"], "enmira");
    EXPECT_EQ(m["src"], "enmira");
    EXPECT_EQ(m["val_t"], "null");
    EXPECT_EQ(m["resp_to"], std::string(kConfigTopic));
    return true;
  }

  // An RFC 3339 timestamp d after the clock's current time, as the cloud sends in next_update.
  std::string In(Nanos d) { return kovobus::FormatRFC3339(clock_.Now() + d); }

  std::unique_ptr<Config> poll_;
};

TEST_F(PollBusTest, WithoutReportsItAsksSixHoursAfterStartAndEverySixHours) {
  StartSubscribed();
  ASSERT_TRUE(Sleeping(6h - 3s));
  // 3 s have already passed, so 1 ns before the 6 h mark nothing is sent and the last nanosecond
  // brings the request.
  clock_.Advance(6h - 3s - 1ns);
  EXPECT_FALSE(Requested(false));
  clock_.Advance(1ns);
  EXPECT_TRUE(Requested());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Sleeping(6h));  // no spread after a request
    clock_.Advance(6h);
    EXPECT_TRUE(Requested());
  }
}

TEST_F(PollBusTest, ReportIsAppliedAndSchedulesTheNextPoll) {
  StartSubscribed();
  struct Case {
    const char* name;
    Nanos ahead;  // next_update from now; zero: `text` instead
    std::string text;
    Nanos delay;
  };
  // "three days" is capped: 72 h becomes 24 h + 7 min. Empty, past and unparsable values all fall
  // back to 6 h + 7 min.
  const std::vector<Case> cases = {
      {"two hours", 2h, "", 2h + kSpread},
      {"three days", 72h, "", 24h + kSpread},
      {"empty", 0s, "", 6h + kSpread},
      {"past", -1h, "", 6h + kSpread},
      {"unparsable", 0s, "next week", 6h + kSpread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string nextUpdate = c.ahead != 0s ? In(c.ahead) : c.text;
    auto applied = Report({{"enabled", true},
                           {"suppressed", {{"enmira", {{"domains", {"panic"}}}}}},
                           {"next_update", nextUpdate}});
    EXPECT_TRUE(applied.enabled);
    EXPECT_EQ(applied.suppressed.at("enmira").Domains, std::vector<std::string>{"panic"});
    ASSERT_TRUE(Sleeping(c.delay));
    clock_.Advance(c.delay);
    EXPECT_TRUE(Requested());
  }
  // Only the unparsable value is logged, and only once.
  EXPECT_EQ(logs_.CountPrefix("warning [plinth] Parse next_update \"next week\" err: "), 1u);
}

TEST_F(PollBusTest, PollSoonAfterAReportSkipsItsRequest) {
  // With no spread the poll falls due exactly at next_update.
  spread_ = 0s;
  StartSubscribed();
  struct Case {
    Nanos after;  // when the poll falls due after the report
    bool skipped;
  };
  // A poll due 10 min after the report skips its request, one due 30 min after still sends it.
  for (const Case& c : {Case{10min, true}, Case{30min, false}}) {
    SCOPED_TRACE(kovobus::FormatDuration(c.after));
    Report({{"enabled", false}, {"next_update", In(c.after)}});
    ASSERT_TRUE(Sleeping(c.after));
    clock_.Advance(c.after);
    EXPECT_EQ(Requested(!c.skipped), !c.skipped);
    // In both cases the poll then waits the 6 h fallback.
    ASSERT_TRUE(Sleeping(6h));
  }
  // After a skip the next poll asks.
  Report({{"enabled", false}, {"next_update", In(10min)}});
  ASSERT_TRUE(Sleeping(10min));
  clock_.Advance(10min);
  ASSERT_TRUE(Sleeping(6h));
  clock_.Advance(6h);
  EXPECT_TRUE(Requested());
}

TEST_F(PollBusTest, MalformedReportIsLoggedAndChangesNothing) {
  StartSubscribed();
  for (const nlohmann::json& value :
       {nlohmann::json{{"enabled", "yes"}}, nlohmann::json{{"suppressed", {{"enmira", 1}}}}}) {
    logs_.Clear();
    auto m =
        kovobus::NewObjectMessage(std::string(kReportType), "telemetry", value, {}, {}, nullptr);
    peer_.Publish(std::string(kConfigTopic), m->SerializeToJson().value());
    ASSERT_TRUE(
        logs_.WaitForPrefix("warning [plinth] Telemetry config config parse err: ", 1, kWait));
  }
  // Neither malformed report reached the callback.
  EXPECT_FALSE(applied_.TryTake().has_value());
  // The first poll is still due when it was.
  clock_.Advance(6h - 3s);
  EXPECT_TRUE(Requested());
}

TEST_F(PollBusTest, StartTwiceStartsOnceAndStopEndsEverything) {
  poll_ = MakePoll(transport_, clock_);
  ASSERT_TRUE(poll_->Start());
  // A second Start also succeeds but does not start a second listener.
  ASSERT_TRUE(poll_->Start());
  ASSERT_TRUE(Sleeping(3s));
  clock_.Advance(3s);
  ASSERT_TRUE(logs_.WaitForPrefix(kSubscribed, 1, kWait));
  Report({{"enabled", true}});  // a second listener would have subscribed by now
  EXPECT_EQ(logs_.Count(kSubscribed), 1u);

  poll_->Stop();
  EXPECT_EQ(logs_.Count("info [plinth] Telemetry config poll stopped"), 1u);
  // After Stop nothing waits on the clock for any duration up to 10000 h.
  EXPECT_FALSE(SleepingNow(0s, 10000h));
  clock_.Advance(24h);
  EXPECT_FALSE(Requested(false));

  // Started again it subscribes and polls anew.
  ASSERT_TRUE(poll_->Start());
  // A new Start sets up both waits again: the 6 h poll and the 3 s before subscribing.
  ASSERT_TRUE(Sleeping(6h));
  ASSERT_TRUE(Sleeping(3s));
  clock_.Advance(3s);
  ASSERT_TRUE(logs_.WaitForPrefix(kSubscribed, 2, kWait));
  EXPECT_EQ(Report({{"enabled", false}}).enabled, false);
}

// Without a broker connection.
class PollOfflineTest : public TimeTest, public PollFixture {
 protected:
  // Port 1 on loopback refuses the connection, so the transport never reaches a broker.
  std::shared_ptr<kovobus::MqttTransport> transport_ =
      kovobus::NewMqttTransport("tcp://127.0.0.1:1", "telemetry-test", "", "", true, 1, 1, nullptr);
};

TEST_F(PollOfflineTest, StartChecks) {
  struct Case {
    Nanos fallback;
    std::string topic;
    std::string error;
  };
  // Start rejects a fallback of zero or below and an empty request topic.
  for (const Case& c : {
           Case{0s, kRequestTopic,
                "telemetry: config poll: fallback poll interval must be positive"},
           Case{-1s, kRequestTopic,
                "telemetry: config poll: fallback poll interval must be positive"},
           Case{6h, "", "telemetry: config poll: request topic must not be empty"},
       }) {
    auto poll = MakePoll(transport_, clock_, c.fallback, c.topic);
    auto r = poll->Start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A failed Start leaves no wait behind.
  EXPECT_FALSE(SleepingNow(0s, 10000h));
}

TEST_F(PollOfflineTest, SubscriptionIsRetriedWithTheBackoffUntilStop) {
  auto poll = MakePoll(transport_, clock_);
  ASSERT_TRUE(poll->Start());
  const std::string failed = "warning [plinth] Telemetry config subscribe err: ";
  std::size_t attempts = 0;
  // The subscription backoff goes 3 s, 60 s, then 1800 s for every later attempt.
  for (Nanos wait : {3s, 60s, 1800s, 1800s}) {
    SCOPED_TRACE(kovobus::FormatDuration(wait));
    ASSERT_TRUE(Sleeping(wait));
    clock_.Advance(wait);
    ASSERT_TRUE(logs_.WaitForPrefix(failed, ++attempts, kWait));
  }
  ASSERT_TRUE(Sleeping(1800s));
  poll->Stop();  // ends the wait at once
  EXPECT_FALSE(SleepingNow(0s, 10000h));
  EXPECT_EQ(logs_.Count(kSubscribed), 0u);
}

TEST_F(PollOfflineTest, FailedRequestIsLoggedAndRetriedAfterTheFallback) {
  auto poll = MakePoll(transport_, clock_, 2h);
  ASSERT_TRUE(poll->Start());
  // The first poll still comes 6 h after Start even with a 2 h fallback.
  ASSERT_TRUE(Sleeping(6h));
  clock_.Advance(6h);
  ASSERT_TRUE(logs_.WaitFor(1, [](const testing_support::LogCapture::Line& l) {
    return l.Text() ==
               "warning [plinth] Telemetry config poll: send request failed, retrying in 2h0m0s" &&
           !l.fields.at("error").empty();
  }));
  // After the failed send, the next attempt waits the 2 h fallback.
  EXPECT_TRUE(Sleeping(2h));
}

}  // namespace
}  // namespace plinth::telemetry::config_poll
