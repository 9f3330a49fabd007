/*
 * Tests a thing that an adapter builds from a connector, an inclusion report and its services,
 * checking what it publishes on the bus and what it stores. Each test starts from a fixture that
 * opens a state in a temporary directory and adds a stored entry for address 7 with a zero
 * checksum. The thing is then built over that entry with a fake connector and a manual clock, so
 * checksum storage and hourly timing can be driven step by step. Published messages are read back
 * through the bus fixture's drain helpers, and events through subscriptions on its event bus. A
 * publisher that fails on demand covers retries, and a last test covers the reporting cache's
 * change detection.
 */
#include "framework/adapter/thing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "framework/adapter/adapter_fixture.h"
#include "framework/adapter/cache/reporting_cache.h"
#include "framework/adapter/fake_things.h"
#include "framework/adapter/state.h"
#include "support/assert_result.h"
#include "support/temp_dir.h"

namespace plinth::adapter {
namespace {

using namespace std::chrono_literals;
using testing::BusFixture;
using testing::FakeConnector;
using testing::kAdapterEventTopic;

// The compact form of GoldenReport(), and its CRC-32 as zlib computes it,
// worked out independently of this code.
constexpr const char* kGoldenJson =
    R"({"address":"7","services":[{"name":"meter_elec","alias":"","address":"/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7",)"
    R"("enabled":true,"groups":["ch_0"],"props":{"is_virtual":false,"sup_units":["W"]},"tags":null,)"
    R"("prop_set_ref":"","interfaces":[{"intf_t":"in","msg_t":"cmd.meter.get_report","val_t":"string","ver":"1"}]}],)"
    R"("groups":["ch_0"],"product_name":"Pulse \u003cone\u003e \u0026 two","product_hash":"h","product_id":"p",)"
    R"("manufacturer_id":"m","device_id":"d","hw_ver":"","sw_ver":"","comm_tech":"cloud","power_source":"ac",)"
    R"("wakeup_interval":"","security":"","tech_specific_props":{"a":"1","b":"2"},"prop_set":null})";
// The checksum the stored entry should hold after a successful inclusion publish; the entry is
// created with zero, and the failing-publisher test expects zero to remain after a failed send.
constexpr std::uint32_t kGoldenCrc = 369168154;

// Builds the only service the fixture's thing offers; its address ends in ad:7, which the topic
// lookup test matches as a suffix.
std::shared_ptr<kovobus::Service> GoldenSpec() {
  auto spec = std::make_shared<kovobus::Service>();
  spec->Name = "meter_elec";
  spec->Address = "/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7";
  spec->Enabled = true;
  spec->Groups = {"ch_0"};
  // Inserted in the opposite order to the golden body, which lists is_virtual first, so the
  // expected output also checks that props come out sorted by key.
  spec->Props["sup_units"] = {"W"};
  spec->Props["is_virtual"] = false;
  spec->Interfaces = {{"in", "cmd.meter.get_report", "string", "1"}};
  return spec;
}

std::shared_ptr<ThingInclusionReport> GoldenReport() {
  auto r = std::make_shared<ThingInclusionReport>();
  r->Address = "7";
  r->Groups = {"ch_0"};
  r->ProductName = "Pulse <one> & two";
  r->ProductHash = "h";
  r->ProductId = "p";
  r->ManufacturerId = "m";
  r->DeviceId = "d";
  r->CommTechnology = "cloud";
  r->PowerSource = "ac";
  // Given as b then a while the golden body lists a then b, so the expected output also checks key
  // order here.
  r->TechSpecificProps = {{"b", "2"}, {"a", "1"}};
  return r;
}

// Each test gets a fresh state directory, a stored entry with checksum 0, a fake connector and a
// thing over the golden report and one service.
class ThingTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    auto state = NewState(dir_.Path().string());
    ASSERT_OK(state);
    state_ = *state;
    // The last field is the stored inclusion checksum; starting at 0 makes the first unforced
    // inclusion send count as a change.
    auto view = state_->add(thingStateModel{"home-7", "7", {}, {}, 0});
    ASSERT_OK(view);
    view_ = *view;
    // The connector gets the manual clock; the ping cases expect the reported delay to follow the
    // time given to SetPing, in whole milliseconds.
    connector_ = std::make_shared<FakeConnector>(&clock_);
    thing_ = NewThing(publisher_, view_, {connector_, GoldenReport(), nullptr},
                      {NewService(publisher_, GoldenSpec())}, clock_);
  }

  // Declared first, so it is destroyed after the state that keeps files inside it.
  testing_support::TempDir dir_;
  kovobus::ManualClock clock_{kovobus::TimePoint{}};
  StatePtr state_;
  ThingStatePtr view_;
  std::shared_ptr<FakeConnector> connector_;
  ThingPtr thing_;
};

TEST_F(ThingTest, InclusionReportIsTheGoldenBodyWithItsChecksum) {
  EXPECT_EQ(CompactInclusionJson(*thing_->InclusionReport()), kGoldenJson);
  // Ties the compact body to the stored value: the checksum of exactly this text is what the view
  // holds after the send.
  EXPECT_EQ(InclusionChecksum(kGoldenJson), kGoldenCrc);

  // Subscribed before sending so the inclusion event is queued and can be taken afterwards.
  auto sent_events = events_->Subscribe("inclusion", 4);
  // Unforced, yet sent, because the stored checksum is still 0 and differs from the report's.
  ASSERT_OK_AND_ASSIGN(bool sent, thing_->SendInclusionReport(false));
  EXPECT_TRUE(sent);
  auto published = Drain();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, kAdapterEventTopic);
  EXPECT_EQ(published[0].type(), "evt.thing.inclusion_report");
  EXPECT_EQ(published[0].envelope["serv"], "enmira");
  EXPECT_EQ(published[0].envelope["val_t"], "object");
  // The bus carries exactly the bytes the checksum covers.
  EXPECT_NE(published[0].payload.find(std::string(R"("val":)") + kGoldenJson + ","),
            std::string::npos)
      << published[0].payload;
  EXPECT_EQ(view_->InclusionChecksum(), kGoldenCrc);

  auto event = sent_events->TryTake();
  ASSERT_TRUE(event.has_value());
  // The event arrives as a base pointer; the cast checks it is a thingEvent before its fields are
  // read.
  const auto* thing_event = dynamic_cast<const thingEvent*>(event->get());
  ASSERT_NE(thing_event, nullptr);
  EXPECT_EQ(thing_event->Domain(), "adapter_thing");
  EXPECT_EQ(thing_event->Class(), "inclusion_report_sent");
  EXPECT_EQ(thing_event->Address(), "7");
  EXPECT_EQ(std::any_cast<ThingInclusionReport>(thing_event->Payload()).ProductName,
            "Pulse <one> & two");
}

TEST_F(ThingTest, UnforcedInclusionReportOnlyWhenItsChecksumChanged) {
  ASSERT_OK(thing_->SendInclusionReport(false));
  // The stored checksum now equals the report's, so an unforced call publishes nothing and yields
  // false.
  ASSERT_OK_AND_ASSIGN(bool again, thing_->SendInclusionReport(false));
  EXPECT_FALSE(again);
  ASSERT_OK_AND_ASSIGN(bool forced, thing_->SendInclusionReport(true));
  EXPECT_TRUE(forced);
  // One from the first send and one from the forced send; the skipped call adds none.
  EXPECT_EQ(DrainOfType("evt.thing.inclusion_report").size(), 2u);

  // A rebuilt thing over the same stored entry (a restart) with a changed
  // report publishes once more.
  auto changed = GoldenReport();
  // A new software version changes the compact body and so its checksum, which no longer matches
  // the one stored by the earlier sends.
  changed->SwVersion = "2";
  auto rebuilt = NewThing(publisher_, view_, {connector_, changed, nullptr},
                          {NewService(publisher_, GoldenSpec())}, clock_);
  ASSERT_OK_AND_ASSIGN(bool after_change, rebuilt->SendInclusionReport(false));
  EXPECT_TRUE(after_change);
  EXPECT_NE(view_->InclusionChecksum(), kGoldenCrc);
}

TEST_F(ThingTest, ConnectivityReportFillsWhatTheConnectorLeftEmpty) {
  // The expected JSON turns the empty optional into an empty operationability list, the empty
  // quality into undefined and the empty type into unknown, while hash, alias, power source and
  // comm tech come from the inclusion report.
  connector_->SetDetails({"DOWN", std::nullopt, "", ""});
  auto report = thing_->ConnectivityReport();
  EXPECT_EQ(ToJson(*report).dump(),
            R"({"address":"7","hash":"h","alias":"Pulse <one> & two","power_source":"ac",)"
            R"("wakeup_interval":"","comm_tech":"cloud","status":"DOWN","operationability":[],)"
            R"("conn_quality":"undefined","conn_type":"unknown"})");
}

TEST_F(ThingTest, ConnectivityReportIsDueOnChangeOrAfterMoreThanAnHour) {
  auto connectivity = events_->Subscribe("connectivity", 16);
  // Turns an error into a failed expectation and false, so the timing checks below still run.
  auto send = [&](bool force) {
    auto sent = thing_->SendConnectivityReport(force);
    EXPECT_TRUE(sent.has_value()) << sent.error().Text();
    return sent.value_or(false);
  };
  EXPECT_TRUE(send(false));  // nothing reported yet
  EXPECT_FALSE(send(false));
  clock_.Advance(1h);
  EXPECT_FALSE(send(false));  // exactly an hour is not yet due
  clock_.Advance(1ns);
  EXPECT_TRUE(send(false));
  connector_->SetDetails({"UP", std::nullopt, "poor", "indirect"});
  EXPECT_TRUE(send(false));  // any change goes out at once
  clock_.Advance(30min);
  EXPECT_TRUE(send(true));  // forced, and restarts the hour
  clock_.Advance(31min);
  // Only 31 minutes have passed since the forced send and nothing changed, so this is not due.
  EXPECT_FALSE(send(false));

  auto reports = DrainOfType("evt.network.node_report");
  // Four calls returned true: the first, the one after 1h plus 1ns, the one after the change and
  // the forced one.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].topic, kAdapterEventTopic);
  // The third report is the one sent right after the connector's quality turned poor.
  EXPECT_EQ(reports[2].val()["conn_quality"], "poor");

  // Seven calls were made above, and only four of them published.
  int events = 0;
  while (auto e = connectivity->TryTake()) {
    const auto* c = dynamic_cast<const ConnectivityEvent*>(e->get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Class(), "thing");
    EXPECT_EQ(c->Address(), "7");
    ++events;
  }
  EXPECT_EQ(events, 7);  // one per call, published or not
}

TEST_F(ThingTest, PingReportCarriesTheTruncatedDelayAndTheConnectorsAnswer) {
  struct Case {
    std::string name;
    std::optional<PingDetails> details;
    std::chrono::nanoseconds takes;
    std::string json;
  };
  // 1900us is reported as a delay of 1, so the delay is truncated to whole milliseconds; without
  // details the report carries only address and delay.
  const Case cases[] = {
      {"failed, 1.9 ms", PingDetails{"FAILED", {}}, 1900us,
       R"({"address":"7","delay":1,"status":"FAILED"})"},
      {"with nodes", PingDetails{"SUCCESS", {{"n1", "hop", "3"}}}, 0ns,
       R"({"address":"7","delay":0,"status":"SUCCESS","nodes":[{"address":"n1","type":"hop","value":"3"}]})"},
      {"no details", std::nullopt, 25ms, R"({"address":"7","delay":25})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connector_->SetPing(c.details, c.takes);
    ASSERT_OK(thing_->SendPingReport());
    // Each case drains its own report, so exactly one ping report is expected per iteration.
    auto pings = DrainOfType("evt.ping.report");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_NE(pings[0].payload.find(std::string(R"("val":)") + c.json + ","), std::string::npos)
        << pings[0].payload;
  }
}

TEST_F(ThingTest, ServicesAreFoundByNameAndByAnyTopicEndingInTheirAddress) {
  // An empty name matches every service.
  EXPECT_EQ(thing_->Services("").size(), 1u);
  EXPECT_EQ(thing_->Services("meter_elec").size(), 1u);
  EXPECT_TRUE(thing_->Services("other").empty());
  // A bare address, a topic with a prefix and one with a further global prefix all end in the
  // service's address and must resolve.
  for (const std::string topic : {"/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7",
                                  "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7",
                                  "global/pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7"}) {
    EXPECT_NE(thing_->ServiceByTopic(topic), nullptr) << topic;
  }
  // Differs only in the last segment, ad:8 instead of ad:7, so suffix matching must reject it.
  EXPECT_EQ(thing_->ServiceByTopic("pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:8"),
            nullptr);
  // The inclusion report lists the services' specifications.
  ASSERT_EQ(thing_->InclusionReport()->Services.size(), 1u);
  EXPECT_EQ(thing_->InclusionReport()->Services[0].Name, "meter_elec");
}

TEST_F(ThingTest, ConnectAndDisconnectReachAControllableConnector) {
  thing_->Connect();
  EXPECT_TRUE(connector_->Live());
  thing_->Disconnect();
  EXPECT_FALSE(connector_->Live());
}

// Fails every publication while set; passes them to the real publisher
// otherwise.
class FlakyPublisher final : public Publisher {
 public:
  // Wraps the fixture's real publisher so successful publications still reach the bus.
  explicit FlakyPublisher(PublisherPtr real) : real_(std::move(real)) {}
  kovobus::Result<> PublishAdapterMessage(kovobus::KovoMessage& m) override {
    return failing ? kovobus::Failf("broker away") : real_->PublishAdapterMessage(m);
  }
  kovobus::Result<> PublishThingMessage(const Thing& t, kovobus::KovoMessage& m) override {
    return failing ? kovobus::Failf("broker away") : real_->PublishThingMessage(t, m);
  }
  // Events and service messages always pass through; only adapter and thing messages can fail.
  void PublishThingEvent(event::EventPtr e) override { real_->PublishThingEvent(std::move(e)); }
  kovobus::Result<> PublishServiceMessage(const Service& s, kovobus::KovoMessage& m) override {
    return real_->PublishServiceMessage(s, m);
  }
  void PublishServiceEvent(const Service& s, ServiceEventPtr e) override {
    real_->PublishServiceEvent(s, std::move(e));
  }
  // Atomic so the test can switch failure on and off between calls.
  std::atomic<bool> failing{false};

 private:
  PublisherPtr real_;
};

TEST_F(ThingTest, AFailedPublishLeavesChecksumAndCacheSoTheNextCallTriesAgain) {
  auto flaky = std::make_shared<FlakyPublisher>(publisher_);
  // Built without services, over the same stored entry whose checksum is still 0.
  auto thing = NewThing(flaky, view_, {connector_, GoldenReport(), nullptr}, {}, clock_);
  flaky->failing = true;
  auto inclusion = thing->SendInclusionReport(false);
  ASSERT_FALSE(inclusion.has_value());
  EXPECT_EQ(inclusion.error().Text(), "thing: failed to send inclusion report: broker away");
  // The checksum stays 0 after the failed publish, so the next unforced send is still due.
  EXPECT_EQ(view_->InclusionChecksum(), 0u);
  auto node = thing->SendConnectivityReport(false);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().Text(), "thing: failed to send node report: broker away");
  auto ping = thing->SendPingReport();
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().Text(), "thing: failed to send ping report: broker away");

  flaky->failing = false;
  // Succeeds unforced because the failed attempt stored no checksum.
  EXPECT_EQ(thing->SendInclusionReport(false).value_or(false), true);
  // The first connectivity report is still due, showing the failed attempt left the reporting
  // cache unchanged.
  EXPECT_EQ(thing->SendConnectivityReport(false).value_or(false), true);
}

TEST_F(ThingTest, AChecksumThatCannotBeStoredIsReportedAfterThePublish) {
  // Replacing the data directory with a plain file makes storing the checksum fail after the
  // publish.
  std::filesystem::remove_all(dir_ / "data");
  std::ofstream(dir_ / "data") << "not a directory";
  auto sent = thing_->SendInclusionReport(true);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Text().starts_with("thing: failed to set inclusion checksum: "))
      << sent.error().Text();
  // The report was still published once even though the call returned an error.
  EXPECT_EQ(DrainOfType("evt.thing.inclusion_report").size(), 1u);
}

TEST(ReportingCacheTest, ValuesDifferUnlessOfTheSameKindWithEqualContent) {
  kovobus::ManualClock clock{kovobus::TimePoint{}};
  auto cache = cache::NewReportingCache(clock);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    cache::CacheValue reported;
    cache::CacheValue offered;
    bool changed;
  };
  // Values compare exactly and by kind: 500 against 500.0000001 differs, NaN never equals itself,
  // even inside JSON, and a number never equals the same number held as JSON.
  const Case cases[] = {
      {"same number", 500.0, 500.0, false},
      {"last digit", 500.0, 500.0000001, true},
      {"NaN", nan, nan, true},
      {"number against JSON", 1.0, nlohmann::json(1.0), true},
      {"same object", nlohmann::json{{"a", {1, 2}}}, nlohmann::json{{"a", {1, 2}}}, false},
      {"null against empty list", nlohmann::json{{"a", nullptr}},
       nlohmann::json{{"a", nlohmann::json::array()}}, true},
      {"NaN inside JSON", nlohmann::json{{"a", nan}}, nlohmann::json{{"a", nan}}, true},
  };
  // Reports only on change and ignores the time, so ReportRequired must agree with HasChanged in
  // every case.
  auto never =
      cache::ReportingStrategyFn([](bool changed, kovobus::SteadyPoint) { return changed; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(cache->HasChanged("evt.x", c.name, c.offered));  // nothing reported yet
    EXPECT_TRUE(cache->ReportRequired(never, "evt.x", c.name, c.offered));
    // Each case uses its name as the key, so the cases do not share a cache entry.
    cache->Reported("evt.x", c.name, c.reported);
    EXPECT_EQ(cache->HasChanged("evt.x", c.name, c.offered), c.changed);
    EXPECT_EQ(cache->ReportRequired(never, "evt.x", c.name, c.offered), c.changed);
  }
  // The keys are independent.
  EXPECT_TRUE(cache->HasChanged("evt.y", "same number", 500.0));
}

}  // namespace
}  // namespace plinth::adapter
