/*
 * Tests the discovery route against a real MQTT broker, and the manifest loader that reads a data
 * file over a defaults file. The fixture starts a transport subscribed to the discovery command
 * topic, and a peer client that listens on the report topic. Ask builds a router with the
 * discovery route and has the peer publish a request. It then checks the reply's envelope and key
 * order, and returns its value. TearDown stops any router before the transport. The loader tests
 * work in a temporary directory with defaults and data subfolders.
 */
#include "framework/discovery/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "framework/manifest/loader.h"
#include "framework/router/router.h"
#include "kovobus/mqtt_transport.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace plinth {
namespace {

using namespace std::chrono_literals;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = kovobus::NewMqttTransport(broker_.Uri(), "discovery-test", "", "", true, 1, 1, nullptr);
    // ASSERT in SetUp aborts the test before its body, so no test runs on a transport that never
    // started.
    ASSERT_TRUE(transport_->Start(10s).has_value());
    // The router built on this transport only sees what the transport receives, so the command
    // topic is subscribed here.
    ASSERT_TRUE(transport_->Subscribe(discovery::kDiscoveryCommandTopic).has_value());
    // The peer subscribes before any request is sent, so the report cannot arrive unheard.
    peer_.Subscribe("pt:j1/mt:evt/rt:discovery");
  }
  void TearDown() override {
    // The router is null when a test never called Ask. Stop's result is discarded because a test
    // may already have stopped it.
    if (router_) (void)router_->Stop();
    transport_->Stop();
  }

  // Starts a router with the discovery route and asks once.
  nlohmann::json Ask(const lifecycle::Lifecycle* lc) {
    // Assigning replaces any earlier router, so a running one should be stopped first, as the
    // first test does.
    router_ = NewRouter(*transport_, "main_router",
                        discovery::Route("enmira", "ad", "enmira", "1", "1.2.3", lc));
    EXPECT_TRUE(router_->Start().has_value());
    // The request carries no value; its UID is what the report must echo as corid.
    auto request = kovobus::NewNullMessage("cmd.discovery.request", "system", {}, {}, nullptr);
    peer_.Publish(discovery::kDiscoveryCommandTopic, request->SerializeToJson().value());
    auto reply = peer_.Receive(10s);
    EXPECT_TRUE(reply.has_value());
    // With no reply, an empty JSON value comes back, so the caller's checks fail instead of
    // parsing nothing.
    if (!reply) return {};
    EXPECT_EQ(reply->topic, "pt:j1/mt:evt/rt:discovery");
    auto j = nlohmann::json::parse(reply->payload);
    EXPECT_EQ(j["type"], "evt.discovery.report");
    EXPECT_EQ(j["serv"], "system");
    EXPECT_EQ(j["val_t"], "object");
    EXPECT_EQ(j["corid"], request->UID);
    EXPECT_TRUE(j["props"].is_null());
    EXPECT_TRUE(j["tags"].is_null());
    // The identity keys come in their fixed order.
    auto val = reply->payload.substr(reply->payload.find("\"val\":"));
    // rfind with position 0 matches only at the start, so this is a starts-with check on the val
    // object.
    EXPECT_EQ(val.rfind(R"("val":{"resource_name":"enmira","resource_type":"ad","package_name":"enmira","instance_id":"1","version":"1.2.3")", 0), 0u) << val;
    return j["val"];
  }

  testing_support::Mosquitto broker_;
  testing_support::MqttTestClient peer_{broker_};
  std::shared_ptr<kovobus::MqttTransport> transport_;
  std::unique_ptr<Router> router_;
};

// app_state appears in the report only when a lifecycle is given to the route.
TEST_F(DiscoveryTest, ReportCarriesAppStatesOnlyWithALifecycle) {
  auto lc = lifecycle::New(nullptr);
  lc->SetAppHealth(lifecycle::State(lifecycle::kAppStateRunning));
  auto with = Ask(lc.get());
  EXPECT_EQ(with["app_state"]["app"], "RUNNING");
  // The first router is stopped and dropped so only the second one answers the next request.
  ASSERT_TRUE(router_->Stop().has_value());
  router_.reset();

  auto without = Ask(nullptr);
  EXPECT_FALSE(without.contains("app_state"));
}

struct Page {
  std::string title;
  int version = 0;
};
void to_json(storage::RecordJson& j, const Page& p) {
  j = {{"title", p.title}, {"version", p.version}};
}
// j.value falls back to the field's current value, so a key absent from j leaves that field
// unchanged.
void from_json(const storage::RecordJson& j, Page& p) {
  p.title = j.value("title", p.title);
  p.version = j.value("version", p.version);
}

TEST(ManifestLoaderTest, ReadsDataOverDefaultsAfreshAndNeverWrites) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "defaults");
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "defaults/app-manifest.json") << R"({"title":"default","version":1})";
  auto loader = manifest::NewLoader<Page>(dir.Path().string());
  auto first = loader.Load();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->title, "default");

  // Load rereads the files each time. The data file sets only version, and title still comes from
  // defaults.
  std::ofstream(dir / "data/app-manifest.json") << R"({"version":2})";
  auto second = loader.Load();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->title, "default");
  EXPECT_EQ(second->version, 2);
  // Loading writes no backup beside the data file.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/app-manifest.json.bak"));
}

TEST(ManifestLoaderTest, FailureIsWrapped) {
  testing_support::TempDir dir;
  // The directory passed does not exist, so loading fails.
  auto loaded = manifest::NewLoader<Page>((dir / "missing").string()).Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Text().starts_with("manifest loader: failed to load the manifest: "))
      << loaded.error().Text();
  // The underlying error stays reachable as the cause.
  EXPECT_NE(loaded.error().Cause(), nullptr);
}

}  // namespace
}  // namespace plinth
