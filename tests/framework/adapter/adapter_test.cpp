/*
 * Runs the adapter against a real broker. AdapterTest adds a working directory, a fake thing
 * factory and an adapter on top of BusFixture's transport and publisher. Restart builds a new
 * state and adapter over the same directory, so a test can check what survives a process restart.
 * Tests call the adapter's methods and check the stored file, the live connectors and what Drain
 * reads off the bus. The later tests pass commands straight to the routes' voters and handlers
 * through Offer, and call the task handlers directly, with no router or scheduler.
 */
#include "framework/adapter/adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/adapter/adapter_fixture.h"
#include "framework/adapter/fake_things.h"
#include "framework/adapter/routes.h"
#include "support/assert_result.h"
#include "support/log_capture.h"
#include "support/received_command.h"
#include "support/temp_dir.h"

namespace plinth::adapter {
namespace {

using namespace std::chrono_literals;
using testing::BusFixture;
using testing::FakeFactory;
using testing::Published;
using testing::Seed;

class AdapterTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // Must follow BusFixture::SetUp, because NewAdapter takes the publisher_ that it creates.
    Restart();
  }

  // A new adapter over the same working directory, as after a process
  // restart; the things of the previous one are left as they are.
  void Restart() {
    // Reads whatever state an earlier adapter left under dir_, so a restart picks up the stored
    // things and the last address number.
    auto state = NewState(dir_.Path().string());
    ASSERT_OK(state);
    state_ = *state;
    // Each restart gets a fresh factory, so `creates` and LiveConnectors count only what the
    // current adapter built. Connectors of the previous factory are not counted.
    factory_ = std::make_shared<FakeFactory>();
    adapter_ = NewAdapter(publisher_, state_, factory_, "enmira", "1");
  }

  std::string StateFile() { return testing_support::ReadFile(dir_ / "data/adapter.json"); }

  // Sorted for stable comparison. Digits sort before letters, which is why "custom" comes after
  // "3".
  std::vector<std::string> Addresses() {
    std::vector<std::string> out;
    for (const auto& view : state_->all()) out.push_back(view->Address());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Makes every later save fail: the data directory becomes a file.
  void BreakSaves() {
    std::filesystem::remove_all(dir_ / "data");
    std::ofstream(dir_ / "data") << "not a directory";
  }

  testing_support::TempDir dir_;
  StatePtr state_;
  std::shared_ptr<FakeFactory> factory_;
  AdapterPtr adapter_;
};

TEST_F(AdapterTest, NumbersThingsFromOneAndGoesOnAfterARestart) {
  // Automatic addresses start at 1 and follow seed order: a gets 1 and b gets 2.
  ASSERT_OK(adapter_->EnsureThings({{Seed("a"), Seed("b")}}));
  EXPECT_EQ(Addresses(), (std::vector<std::string>{"1", "2"}));
  auto published = DrainOfType("evt.thing.inclusion_report");
  ASSERT_EQ(published.size(), 2u);
  // One inclusion report per new thing, in creation order.
  EXPECT_EQ(published[0].val()["address"], "1");

  Restart();
  // a and b keep 1 and 2 from the stored state. c takes the next number, 3. d has its own address
  // and consumes no number.
  ASSERT_OK(adapter_->EnsureThings({{Seed("a"), Seed("b"), Seed("c"), Seed("d", "custom")}}));
  EXPECT_EQ(Addresses(), (std::vector<std::string>{"1", "2", "3", "custom"}));
  // AddressIndex holds the last automatic number given out, 3 here, and is not moved by the custom
  // address.
  EXPECT_EQ(state_->Model().AddressIndex, 3);
}

TEST_F(AdapterTest, EnsureThingsIsIdempotentAndKeepsStoredEntriesUntouched) {
  ThingSeeds seeds({Seed("a", "", {{"label", "first"}}), Seed("b", "home-b")});
  ASSERT_OK(adapter_->EnsureThings(seeds));
  const std::string file = StateFile();
  Drain();

  // Seeds are matched by ID only. An existing ID keeps its stored address and info even when the
  // seed names others.
  ASSERT_OK(adapter_->EnsureThings(seeds));
  // Same IDs with another address and info: nothing changes either.
  ASSERT_OK(
      adapter_->EnsureThings({{Seed("a", "elsewhere", {{"label", "second"}}), Seed("b", "x")}}));
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(StateFile(), file);
  // Two creates in total: the repeat calls built nothing.
  EXPECT_EQ(factory_->creates.load(), 2);
  ASSERT_NE(adapter_->ThingByAddress("home-b"), nullptr);
  // Product name comes from the info of the first seed, not the later "second".
  EXPECT_EQ(adapter_->ThingByAddress("1")->InclusionReport()->ProductName, "first");
}

TEST_F(AdapterTest, EnsureThingsDestroysWhatTheSeedsNoLongerName) {
  ASSERT_OK(adapter_->EnsureThings({{Seed("a"), Seed("b"), Seed("c")}}));
  Drain();
  ASSERT_OK(adapter_->EnsureThings({{Seed("b")}}));
  // Seeds a and c are no longer named, so their addresses 1 and 3 are excluded in that order.
  auto excluded = DrainOfType("evt.thing.exclusion_report");
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded[0].val(), nlohmann::json({{"address", "1"}}));
  EXPECT_EQ(excluded[1].val(), nlohmann::json({{"address", "3"}}));
  // The connector of a destroyed thing is disconnected, while the kept thing's stays live.
  EXPECT_FALSE(factory_->Connector("1")->Live());
  EXPECT_TRUE(factory_->Connector("2")->Live());

  // Empty seeds remove everything left, here only b, with one exclusion report.
  ASSERT_OK(adapter_->EnsureThings({}));
  EXPECT_EQ(DrainOfType("evt.thing.exclusion_report").size(), 1u);
  EXPECT_TRUE(adapter_->Things().empty());
  EXPECT_EQ(factory_->LiveConnectors(), 0);
}

TEST_F(AdapterTest, DestroyingAnUnknownAddressStillPublishesItsExclusion) {
  // No thing has this address, yet the call succeeds and the exclusion report still goes out.
  ASSERT_OK(adapter_->DestroyThingByAddress("nowhere"));
  auto excluded = Drain();
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].type(), "evt.thing.exclusion_report");
  // Exclusions go out on the adapter's own event topic, with the adapter name as the service.
  EXPECT_EQ(excluded[0].topic, testing::kAdapterEventTopic);
  EXPECT_EQ(excluded[0].envelope["serv"], "enmira");
  EXPECT_EQ(excluded[0].val(), nlohmann::json({{"address", "nowhere"}}));
}

TEST_F(AdapterTest, InitializeAfterARestartPublishesOnlyChangedInclusionReports) {
  ASSERT_OK(adapter_->EnsureThings({{Seed("a", "", {{"label", "one"}}), Seed("b")}}));
  Restart();
  // The stored info of "b" changes behind the adapter's back: its report
  // differs from the one published before.
  {
    // Writes to the state directly, bypassing the adapter, so the stored info no longer matches
    // the report published earlier.
    auto model = state_->Model().Things.at("b");
    model.Info = {{"label", "renamed"}};
    ASSERT_OK(state_->add(model));
  }
  Drain();
  EXPECT_FALSE(adapter_->IsInitialized());
  // Only b's report is republished. a's report matches its stored inclusion checksum.
  ASSERT_OK(adapter_->InitializeThings());
  EXPECT_TRUE(adapter_->IsInitialized());
  auto included = DrainOfType("evt.thing.inclusion_report");
  ASSERT_EQ(included.size(), 1u);
  EXPECT_EQ(included[0].val()["product_name"], "renamed");
  EXPECT_EQ(adapter_->Things().size(), 2u);
  EXPECT_EQ(factory_->LiveConnectors(), 2);

  // A second initialisation builds nothing: `creates` stays at 2.
  ASSERT_OK(adapter_->InitializeThings());
  EXPECT_EQ(factory_->creates.load(), 2);
  Restart();
  // After the first initialisation stored the new checksums, a fresh adapter has nothing changed
  // to report.
  ASSERT_OK(adapter_->InitializeThings());
  EXPECT_TRUE(Drain().empty());
}

TEST_F(AdapterTest, InitializeIsAllOrNothing) {
  ASSERT_OK(adapter_->EnsureThings({{Seed("a"), Seed("b")}}));
  Restart();
  // The thing at address 2 fails to build after the one at address 1 may already be built.
  factory_->Fail("2", true);
  auto failed = adapter_->InitializeThings();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to create thing with address 2: factory refused 2");
  EXPECT_FALSE(adapter_->IsInitialized());
  // After the failure neither thing stays registered and no connector stays live, and the adapter
  // is still uninitialised.
  EXPECT_TRUE(adapter_->Things().empty());
  EXPECT_EQ(factory_->LiveConnectors(), 0);

  factory_->Fail("2", false);
  ASSERT_OK(adapter_->InitializeThings());
  EXPECT_EQ(adapter_->Things().size(), 2u);
}

TEST_F(AdapterTest, StateFileRoundTrip) {
  // A custom address takes no automatic number, so address_index stays 0. The label holds
  // characters that markup would escape.
  ASSERT_OK(adapter_->EnsureThings({{Seed("home-1", "home-1", {{"label", "<Flat> & co"}})}}));
  auto file = nlohmann::json::parse(StateFile());
  EXPECT_EQ(file["address_index"], 0);
  const auto& entry = file["things"]["home-1"];
  EXPECT_EQ(entry["id"], "home-1");
  EXPECT_EQ(entry["address"], "home-1");
  // Info is stored as a JSON object inside the entry.
  EXPECT_EQ(entry["info"], nlohmann::json({{"label", "<Flat> & co"}}));  // embedded, not a string
  EXPECT_FALSE(entry.contains("state"));
  const std::uint32_t checksum = state_->byID("home-1")->InclusionChecksum();
  // The checksum is written once the inclusion report is published, so a nonzero value shows it
  // was stored.
  EXPECT_NE(checksum, 0u);
  EXPECT_EQ(entry["inclusion_checksum"], checksum);

  // The largest checksum reads back; one past it or a negative one does not.
  auto model = state_->Model().Things.at("home-1");
  // 0xFFFFFFFF is 4294967295, the largest 32-bit checksum.
  model.InclusionChecksum = 0xFFFFFFFFu;
  ASSERT_OK(state_->add(model));
  Restart();
  EXPECT_EQ(state_->byID("home-1")->InclusionChecksum(), 0xFFFFFFFFu);
  std::map<std::string, std::string> info;
  ASSERT_OK(state_->byID("home-1")->Info(info));
  EXPECT_EQ(info["label"], "<Flat> & co");

  const std::string good = StateFile();
  // The .bak copy is removed before the state file is overwritten with bad values.
  std::filesystem::remove(dir_ / "data/adapter.json.bak");
  for (const char* bad : {"4294967296", "-1"}) {
    std::string text = good;
    // Swaps the ten digits of 4294967295 for 4294967296 (one past 32 bits) or -1. Each must make
    // loading fail.
    text.replace(text.find("4294967295"), 10, bad);
    std::ofstream(dir_ / "data/adapter.json", std::ios::trunc) << text;
    auto state = NewState(dir_.Path().string());
    ASSERT_FALSE(state.has_value()) << bad;
    EXPECT_TRUE(
        state.error().Text().starts_with("state: failed to load the initial adapter state: "))
        << state.error().Text();
  }
}

TEST_F(AdapterTest, FailedSavesAreReportedWithTheirContext) {
  ASSERT_OK(adapter_->EnsureThings({{Seed("a")}}));
  BreakSaves();
  // Seed b needs a new automatic address, and persisting the address index fails. Each layer adds
  // its own context to the error text.
  auto created = adapter_->EnsureThings({{Seed("a"), Seed("b")}});
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Text().starts_with(
      "failed to create thing with ID b: failed to create state for thing with ID b: failed to "
      "accquire a new address for thing with ID b: state: failed to persist address index: "))
      << created.error().Text();

  // Removing a's stored entry fails, so the destroy stops before disconnecting the thing or
  // publishing.
  auto destroyed = adapter_->DestroyAllThings();
  ASSERT_FALSE(destroyed.has_value());
  EXPECT_TRUE(destroyed.error().Text().starts_with(
      "failed to destroy thing with ID a: failed to remove state for thing with ID a: "))
      << destroyed.error().Text();
  // The live thing stays registered and connected: nothing was published.
  EXPECT_NE(adapter_->ThingByAddress("1"), nullptr);
  EXPECT_TRUE(factory_->Connector("1")->Live());
  EXPECT_TRUE(DrainOfType("evt.thing.exclusion_report").empty());

  // Its entry is gone from memory, yet the next reset still takes it away
  // and tells the hub.
  ASSERT_OK(adapter_->DestroyAllThings());
  EXPECT_EQ(factory_->LiveConnectors(), 0);
  auto excluded = DrainOfType("evt.thing.exclusion_report");
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].val(), nlohmann::json({{"address", "1"}}));
}

TEST_F(AdapterTest, ThingsThatCannotBecomeTopicSegmentsAreRefused) {
  // Refused IDs: empty, slash, plus, hash, colon, embedded NUL, newline, and 257 characters, one
  // past the longest length accepted.
  for (const std::string& id : {std::string(""), std::string("a/b"), std::string("a+"),
                                std::string("#"), std::string("x:y"), std::string("n\0l", 3),
                                std::string("line\nbreak"), std::string(257, 'i')}) {
    auto created = adapter_->EnsureThings({{Seed(id)}});
    EXPECT_FALSE(created.has_value()) << id;
  }
  // Refused addresses: slash, a byte that is never valid UTF-8, and 257 characters.
  for (const std::string& address :
       {std::string("a/b"), std::string("bad\xff"), std::string(257, 'a')}) {
    EXPECT_FALSE(adapter_->EnsureThings({{Seed("ok", address)}}).has_value()) << address;
  }
  // A UTF-8 lead byte with no continuation byte is refused as an ID.
  EXPECT_FALSE(adapter_->EnsureThings({{Seed("caf\xc3")}}).has_value());
  // Refused seeds leave no entry behind and consume no address number.
  EXPECT_TRUE(state_->all().empty());
  EXPECT_EQ(state_->Model().AddressIndex, 0);
}

TEST_F(AdapterTest, TheLongestIdAndAddressAreTaken) {
  // 256 characters is the longest ID and the longest address accepted.
  ASSERT_OK(adapter_->EnsureThings({{Seed(std::string(256, 'i'), std::string(256, 'a'))}}));
  EXPECT_EQ(adapter_->ExchangeAddress(std::string(256, 'a')),
            std::pair(std::string(256, 'i'), true));
}

// An automatic address passes over a number that a custom address holds.
TEST_F(AdapterTest, AnAutomaticAddressSkipsANumberACustomAddressHolds) {
  // custom takes "2" first. Then first gets 1, and second skips the held 2 and gets 3.
  ASSERT_OK(adapter_->EnsureThings({{Seed("custom", "2"), Seed("first"), Seed("second")}}));
  EXPECT_EQ(adapter_->ExchangeAddress("1"), std::pair(std::string("first"), true));
  EXPECT_EQ(adapter_->ExchangeAddress("2"), std::pair(std::string("custom"), true));
  EXPECT_EQ(adapter_->ExchangeAddress("3"), std::pair(std::string("second"), true));
}

TEST_F(AdapterTest, AnAddressOrIdInUseIsNotTakenTwice) {
  ASSERT_OK(adapter_->EnsureThings({{Seed("a", "home")}}));
  // a already holds "home", so b's request for it fails. The repeated a seed is not the cause.
  auto clash = adapter_->EnsureThings({{Seed("a", "home"), Seed("b", "home")}});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Text(),
            "failed to create thing with ID b: failed to create state for thing with ID b: address "
            "home is taken by thing with ID a");
  // CreateThing, unlike EnsureThings, refuses an existing ID instead of skipping it.
  auto again = adapter_->CreateThing(*Seed("a"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "thing with ID a already exists");
  // The failed calls built no connector beyond a's.
  EXPECT_EQ(factory_->LiveConnectors(), 1);
  EXPECT_EQ(adapter_->ExchangeAddress("home"), std::pair(std::string("a"), true));
}

TEST_F(AdapterTest, EveryConnectIsPairedWithADisconnect) {
  // Duplicate seeds: the first wins, one live thing.
  ASSERT_OK(adapter_->EnsureThings(
      {{Seed("a", "", {{"label", "first"}}), Seed("a", "", {{"label", "second"}})}}));
  EXPECT_EQ(factory_->creates.load(), 1);
  EXPECT_EQ(adapter_->ThingByAddress("1")->InclusionReport()->ProductName, "first");
  EXPECT_EQ(factory_->LiveConnectors(), 1);

  // A thing built by EnsureThings before the first initialisation is not
  // built a second time by it.
  Restart();
  // EnsureThings before initialisation already builds both things. InitializeThings must not build
  // them again, so creates stays 2.
  ASSERT_OK(adapter_->EnsureThings({{Seed("a"), Seed("b")}}));
  ASSERT_OK(adapter_->InitializeThings());
  EXPECT_EQ(factory_->creates.load(), 2);
  EXPECT_EQ(factory_->LiveConnectors(), 2);

  ASSERT_OK(adapter_->DestroyAllThings());
  EXPECT_EQ(factory_->LiveConnectors(), 0);
  EXPECT_TRUE(adapter_->Things().empty());
  // Destroying all things leaves the adapter initialised.
  EXPECT_TRUE(adapter_->IsInitialized());
}

TEST_F(AdapterTest, AFailedCreationIsBuiltByTheNextEnsureOnceInitialised) {
  // Initialising with no stored things first, so that EnsureThings builds its things immediately.
  ASSERT_OK(adapter_->InitializeThings());
  factory_->Fail("1", true);
  auto failed = adapter_->EnsureThings({{Seed("a")}});
  // The stored entry with address 1 is written before the factory refuses, so it stays while no
  // live thing exists.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      failed.error().Text(),
      "failed to create thing with ID a: failed to create thing with ID a: factory refused 1");
  EXPECT_EQ(Addresses(), std::vector<std::string>{"1"});  // the entry stays
  EXPECT_EQ(adapter_->ThingByAddress("1"), nullptr);

  factory_->Fail("1", false);
  // The next EnsureThings builds the thing for the stored entry, keeps its address, and publishes
  // the report that was never sent.
  ASSERT_OK(adapter_->EnsureThings({{Seed("a")}}));
  ASSERT_NE(adapter_->ThingByAddress("1"), nullptr);
  EXPECT_TRUE(factory_->Connector("1")->Live());
  EXPECT_EQ(Addresses(), std::vector<std::string>{"1"});
  // Its inclusion report never went out, so it goes out now.
  EXPECT_EQ(DrainOfType("evt.thing.inclusion_report").size(), 1u);
}

TEST_F(AdapterTest, LookupsByIdAddressAndTopic) {
  ASSERT_OK(adapter_->EnsureThings({{Seed("a"), Seed("b", "home-b")}}));
  // ExchangeID maps an ID to its address and ExchangeAddress does the reverse. The flag is false
  // for an unknown key.
  EXPECT_EQ(adapter_->ExchangeID("b"), std::pair(std::string("home-b"), true));
  EXPECT_EQ(adapter_->ExchangeAddress("1"), std::pair(std::string("a"), true));
  EXPECT_FALSE(adapter_->ExchangeID("zz").second);
  EXPECT_EQ(adapter_->ThingByID("b"), adapter_->ThingByAddress("home-b"));
  // A device topic resolves through its final ad: segment, home-b here.
  EXPECT_EQ(adapter_->ThingByTopic("pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:test_svc/ad:home-b"),
            adapter_->ThingByAddress("home-b"));
  // The adapter's own topic belongs to no thing.
  EXPECT_EQ(adapter_->ThingByTopic("pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1"), nullptr);
  // An empty service name matches every service: each of the two fake things has one test_svc
  // service.
  EXPECT_EQ(adapter_->Services("").size(), 2u);
  EXPECT_EQ(adapter_->Services("test_svc").size(), 2u);
  EXPECT_TRUE(adapter_->Services("meter_elec").empty());
  auto service = adapter_->ServiceByTopic("pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:test_svc/ad:1");
  ASSERT_NE(service, nullptr);
  // A service's Topic omits the leading pt: and mt: segments of the full topic.
  EXPECT_EQ(service->Topic(), "/rt:dev/rn:enmira/ad:1/sv:test_svc/ad:1");
  EXPECT_EQ(adapter_->ServiceByTopic("pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:test_svc/ad:9"),
            nullptr);

  ASSERT_OK(adapter_->DestroyThingByID("b"));
  EXPECT_EQ(adapter_->ThingByAddress("home-b"), nullptr);
  // Destroying an ID that is already gone still succeeds.
  EXPECT_OK(adapter_->DestroyThingByID("b"));
}

TEST_F(AdapterTest, AllNodesReportListsEveryThingAndIsNullWithoutThings) {
  // With no things, the report's value is JSON null rather than an empty array.
  ASSERT_OK(adapter_->SendConnectivityReport());
  auto empty = DrainOfType("evt.network.all_nodes_report");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].val().is_null());

  ASSERT_OK(adapter_->EnsureThings({{Seed("a"), Seed("b")}}));
  Drain();
  ASSERT_OK(adapter_->SendConnectivityReport());
  auto two = DrainOfType("evt.network.all_nodes_report");
  ASSERT_EQ(two.size(), 1u);
  ASSERT_TRUE(two[0].val().is_array());
  ASSERT_EQ(two[0].val().size(), 2u);
  EXPECT_EQ(two[0].val()[0]["status"], "UP");
  EXPECT_EQ(two[0].val()[0]["operationability"], nlohmann::json::array());
}

// ---- routes and tasks ----

Message Command(const std::string& type, const std::string& value_type, const std::string& value,
                const std::string& service = "enmira") {
  // Builds a command addressed to the adapter's own command topic, with "enmira" as the service
  // unless one is given.
  return testing_support::ReceivedCommand(type, value_type, value, service,
                                          "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1");
}

// `handled` is true once any route's voters all agree, and `reply` keeps the parsed reply of the
// last handler that returned one.
struct Outcome {
  bool handled = false;
  std::optional<nlohmann::json> reply;
  // Gives the message of an error report reply and an empty string for no reply or any other
  // reply.
  std::string Error() const {
    return reply && (*reply)["type"] == "evt.error.report"
               ? (*reply)["props"]["msg"].get<std::string>()
               : "";
  }
};

// Goes through every route, not just the first match. Voting stops at the first refusal because
// `&&` skips the remaining Vote calls.
Outcome Offer(const Routes& routes, const Message& msg) {
  Outcome out;
  for (const RoutingPtr& route : routes) {
    bool agreed = true;
    for (const auto& voter : route->voters) agreed = agreed && voter->Vote(msg);
    if (!agreed) continue;
    out.handled = true;
    if (auto reply = route->handler->Handle(msg)) {
      out.reply = nlohmann::json::parse(reply->Payload->SerializeToJson().value());
    }
  }
  return out;
}

TEST_F(AdapterTest, CommandsPublishTheirReportsOrFailWithTheirText) {
  testing_support::LogCapture quiet;
  ASSERT_OK(adapter_->EnsureThings({{Seed("a")}}));
  Drain();
  const Routes routes = RouteAdapter(adapter_);
  struct Case {
    std::string name;
    Message msg;
    std::string published;  // the type published, if any
    std::string error;
  };
  const Case cases[] = {
      {"inclusion", Command("cmd.thing.get_inclusion_report", "string", R"("1")"),
       "evt.thing.inclusion_report", ""},
      {"inclusion, unknown", Command("cmd.thing.get_inclusion_report", "string", R"("9")"), "",
       "thing not found under the provided address: 9"},
      {"inclusion, not a string", Command("cmd.thing.get_inclusion_report", "int", "1"), "",
       "provided address has an incorrect format: "},
      {"node", Command("cmd.network.get_node", "string", R"("1")"), "evt.network.node_report", ""},
      {"node, unknown", Command("cmd.network.get_node", "string", R"("")"), "",
       "thing not found under the provided address: "},
      {"all nodes", Command("cmd.network.get_all_nodes", "null", "null"),
       "evt.network.all_nodes_report", ""},
      {"ping", Command("cmd.ping.send", "string", R"("1")"), "evt.ping.report", ""},
      {"ping, unknown", Command("cmd.ping.send", "string", R"("2")"), "",
       "thing not found under the provided address: 2"},
      {"delete, not a map", Command("cmd.thing.delete", "string", R"("1")"), "",
       "provided address has an incorrect format: "},
      {"delete without address", Command("cmd.thing.delete", "str_map", "{}"),
       "evt.thing.exclusion_report", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must be taken by some route. Success means no direct reply, and failure means an
    // error report reply that starts with the expected text.
    Outcome out = Offer(routes, c.msg);
    ASSERT_TRUE(out.handled);
    if (c.error.empty()) {
      EXPECT_FALSE(out.reply.has_value()) << out.reply->dump();
    } else {
      EXPECT_TRUE(out.Error().starts_with(c.error)) << out.Error();
    }
    auto published = Drain();
    if (c.published.empty()) {
      EXPECT_TRUE(published.empty());
    } else {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].type(), c.published);
      if (c.published == "evt.thing.exclusion_report") {
        // A delete with no address excludes the empty address, like an unknown one.
        EXPECT_EQ(published[0].val(), nlohmann::json({{"address", ""}}));
      }
      // Reports published by commands carry an empty correlation ID.
      EXPECT_TRUE(published[0].envelope["corid"].get<std::string>().empty());
    }
  }
  // The inclusion command publishes even though nothing changed.
  EXPECT_EQ(Offer(routes, Command("cmd.thing.get_inclusion_report", "string", R"("1")")).reply,
            std::nullopt);
  // Asking again republishes the inclusion report even though its checksum has not changed.
  EXPECT_EQ(DrainOfType("evt.thing.inclusion_report").size(), 1u);

  // The service name must match exactly: "ENMIRA" is taken by no route, and neither is an unknown
  // command type.
  ASSERT_FALSE(
      Offer(routes, Command("cmd.thing.get_inclusion_report", "string", R"("1")", "ENMIRA"))
          .handled);
  ASSERT_FALSE(
      Offer(routes, Command("cmd.thing.get_inclusion_reports", "string", R"("1")")).handled);

  // A delete names its address in a string map and publishes the exclusion instead of replying.
  Outcome deleted = Offer(routes, Command("cmd.thing.delete", "str_map", R"({"address":"1"})"));
  EXPECT_FALSE(deleted.reply.has_value());
  EXPECT_EQ(adapter_->ThingByAddress("1"), nullptr);
  EXPECT_EQ(DrainOfType("evt.thing.exclusion_report").size(), 1u);
}

TEST_F(AdapterTest, NetworkResetAnswersEvenWithoutThings) {
  const Routes routes = RouteAdapter(adapter_);
  // Runs once with one thing, then again with none left after the first reset.
  for (int things : {1, 0}) {
    if (things) ASSERT_OK(adapter_->EnsureThings({{Seed("a")}}));
    Outcome out = Offer(routes, Command("cmd.network.reset", "null", "null"));
    // Reset replies directly with reset_done, carrying the request's correlation ID "req-1",
    // instead of publishing it.
    ASSERT_TRUE(out.reply.has_value());
    EXPECT_EQ((*out.reply)["type"], "evt.network.reset_done");
    EXPECT_EQ((*out.reply)["serv"], "enmira");
    EXPECT_EQ((*out.reply)["val_t"], "null");
    EXPECT_EQ((*out.reply)["corid"], "req-1");
    EXPECT_TRUE(adapter_->Things().empty());
  }
}

TEST_F(AdapterTest, TasksInitialiseOnceThenReportConnectivity) {
  ASSERT_OK(adapter_->EnsureThings({{Seed("a")}}));
  Restart();
  Drain();
  // Two tasks: tasks[0] initialises the things and tasks[1] reports connectivity, both with the
  // given one-hour duration.
  auto tasks = TaskAdapter(adapter_, 1h);
  ASSERT_EQ(tasks.size(), 2u);
  auto votes = [](const task::TaskPtr& t) {
    for (const auto& v : t->voters) {
      if (!v->Vote()) return false;
    }
    return true;
  };
  EXPECT_EQ(tasks[0]->duration, 1h);
  EXPECT_EQ(tasks[1]->duration, 1h);
  // Before initialisation only the initialising task wants to run.
  EXPECT_TRUE(votes(tasks[0]));
  EXPECT_FALSE(votes(tasks[1]));

  testing_support::LogCapture logs;
  factory_->Fail("1", true);
  // A failing initialisation is logged with its error, and the task keeps voting to run again.
  tasks[0]->handler();  // logs and waits for the next run
  EXPECT_TRUE(votes(tasks[0]));
  auto failure = logs.WithMessage("failed to initialize things");
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].fields["error"], "failed to create thing with address 1: factory refused 1");
  factory_->Fail("1", false);
  tasks[0]->handler();
  // Once initialised, the first task stops voting and the reporting task starts.
  EXPECT_FALSE(votes(tasks[0]));
  EXPECT_TRUE(votes(tasks[1]));

  tasks[1]->handler();
  // The second run within the hour publishes nothing more, so one node report is drained.
  tasks[1]->handler();  // unchanged within the hour
  EXPECT_EQ(DrainOfType("evt.network.node_report").size(), 1u);

  ASSERT_OK(adapter_->DestroyAllThings());
  // Destroying everything keeps the adapter initialised, so the first task stays off.
  EXPECT_FALSE(votes(tasks[0]));  // a reset does not bring initialisation back
}

// Router workers and the reporting task on the same things while the set of
// things changes.
TEST_F(AdapterTest, ConcurrentCommandsTasksAndChanges) {
  // Commands can arrive for a thing that was just destroyed, and their failures are only logged.
  testing_support::LogCapture quiet;  // commands for a thing that is just gone fail
  // Initialising first, so EnsureThings builds live things immediately while the workers run.
  ASSERT_OK(adapter_->InitializeThings());
  ASSERT_OK(adapter_->EnsureThings({{Seed("a", "a"), Seed("b", "b")}}));
  const Routes routes = RouteAdapter(adapter_);
  auto tasks = TaskAdapter(adapter_, 1h);
  constexpr int kRounds = 20;
  std::vector<std::jthread> workers;
  for (const char* address : {"a", "b"}) {
    // The address is captured by value because the loop variable changes before the thread runs.
    workers.emplace_back([&, address] {
      const std::string value = std::string("\"") + address + "\"";
      for (int i = 0; i < kRounds; ++i) {
        Offer(routes, Command("cmd.network.get_node", "string", value));
        Offer(routes, Command("cmd.ping.send", "string", value));
        Offer(routes, Command("cmd.thing.get_inclusion_report", "string", value));
      }
    });
  }
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      tasks[1]->handler();
      Offer(routes, Command("cmd.network.get_all_nodes", "null", "null"));
    }
  });
  // Meanwhile b is destroyed and rebuilt twenty times while the workers query it.
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_OK(adapter_->EnsureThings({{Seed("a", "a")}}));
    EXPECT_OK(adapter_->EnsureThings({{Seed("a", "a"), Seed("b", "b")}}));
  }
  // Clearing the vector joins every jthread before the final counts.
  workers.clear();
  // Each loop ends with both seeds, so exactly a and b remain, each with one live connector.
  EXPECT_EQ(factory_->LiveConnectors(), 2);
  EXPECT_EQ(adapter_->Things().size(), 2u);
}

}  // namespace
}  // namespace plinth::adapter
