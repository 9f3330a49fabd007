// The configuration service as the storage of the app routes: what the hub is
// shown of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "framework/app/fake_app.h"
#include "framework/app/routes.h"
#include "internal/config/config.h"
#include "support/assert_result.h"
#include "support/temp_dir.h"

namespace enmira::config {
namespace {

using namespace std::chrono_literals;
using plinth::app::testing::Offer;
using plinth::app::testing::Outcome;
using plinth::app::testing::Received;
using plinth::storage::RecordJson;

constexpr const char* kAccessToken = "access-secret-0123456789";
constexpr const char* kRefreshToken = "refresh-secret-0123456789";
constexpr const char* kBrokerPassword = "broker-secret-0123456789";

TEST(ConfigServiceAsAppStorage, TheHubIsShownExactlyThePublicModel) {
  testing_support::TempDir dir;
  kovobus::ManualClock clock{kovobus::TimePoint(1714559445s)};
  std::filesystem::create_directories(dir / "data");
  auto service = NewConfigService(dir.Path().string(), clock);
  // The broker password is put straight into the model, since the service has no setter for it.
  service->Model().MQTTPassword = kBrokerPassword;
  ASSERT_OK(service->SetAccessToken(kAccessToken));
  ASSERT_OK(service->SetRefreshToken(kRefreshToken));
  ASSERT_OK(service->SetTokenExpiresAt("2024-05-01T11:30:45Z"));
  ASSERT_OK(service->SetClientID("client-1"));
  ASSERT_OK(service->SetSelectedHomes({"h1", "h2"}));
  ASSERT_OK(service->SetPollingInterval(90s));

  // The storage the routes read holds the credentials.
  const RecordJson whole = std::as_const(*service).Model();
  EXPECT_EQ(whole["access_token"], kAccessToken);
  EXPECT_EQ(whole["refresh_token"], kRefreshToken);
  EXPECT_EQ(whole["mqtt_server_password"], kBrokerPassword);

  auto lifecycle = plinth::lifecycle::New(nullptr);
  // The routes get the service as their storage, so replies are built from what it holds.
  const auto routes = plinth::app::RouteApp(
      "enmira", lifecycle, service, plinth::app::RecordFactory<Config>(Service::Factory), nullptr,
      std::make_shared<plinth::app::testing::FakeApp>());
  // Offers a message to each route in order and returns the outcome of the first that handles it;
  // if none does, the test fails and an empty outcome comes back.
  const auto send = [&](const kovobus::Message& msg) {
    for (const auto& route : routes) {
      if (Outcome out = Offer(route, msg); out.handled) return out;
    }
    ADD_FAILURE() << "no route took " << msg.Payload->Interface;
    return Outcome{};
  };

  const RecordJson want = service->PublicModel();
  EXPECT_EQ(want["client_id"], "client-1");
  // The extended report takes a null payload; the manifest request asks for the full form.
  const Outcome report = send(Received("cmd.config.get_extended_report", "null", "null"));
  const Outcome manifest = send(Received("cmd.app.get_manifest", "string", R"("full")"));
  ASSERT_TRUE(report.reply.is_object());
  ASSERT_TRUE(manifest.reply.is_object());
  EXPECT_EQ(report.reply["type"], "evt.config.extended_report");
  // The reported value must be exactly the public model, not the whole record.
  EXPECT_EQ(report.Value().dump(), want.dump());
  EXPECT_EQ(manifest.reply["type"], "evt.app.manifest_report");
  // The manifest carries the config under config_state, and that too must equal the public model.
  EXPECT_EQ(manifest.Value()["config_state"].dump(), want.dump());
  // Whole serialized replies are searched, so a secret anywhere in a reply, not only in the value,
  // fails the test.
  for (const std::string& text : {report.reply.dump(), manifest.reply.dump()}) {
    for (const char* secret : {kAccessToken, kRefreshToken, kBrokerPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace enmira::config
