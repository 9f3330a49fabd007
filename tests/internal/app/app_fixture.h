// The application among the real parts it drives: the configuration service
// over its files, the supplier API client and the live stream against the
// supplier peer, the adapter with the meter thing factory publishing on a
// real broker. Each `World` is one installation in a directory of its own,
// built as the entry point builds it; a second world over the same directory
// is a restart.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/adapter/adapter.h"
#include "framework/adapter/adapter_fixture.h"
#include "framework/adapter/state.h"
#include "framework/lifecycle/lifecycle.h"
#include "internal/api/client.h"
#include "internal/api/http.h"
#include "internal/app/app.h"
#include "internal/config/config.h"
#include "internal/enmira/thing.h"
#include "internal/stream/client.h"
#include "internal/stream/manager.h"
#include "support/assert_result.h"
#include "support/log_capture.h"
#include "support/supplier_peer.h"
#include "support/temp_dir.h"

namespace enmira::app::apptest {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr auto kWait = 10s;
// 2024-05-01 10:30:45 UTC.
inline constexpr kovobus::TimePoint kStart{std::chrono::seconds(1714559445)};
inline constexpr kovobus::Nanos kManifestTimeout = 3s;

// The stream manager as built at start, wrapped so that a test can count the
// reconnect requests and hold them (a manager busy elsewhere).
class ManagerProbe final : public stream::Manager {
 public:
  explicit ManagerProbe(std::shared_ptr<stream::Manager> inner) : inner_(std::move(inner)) {}

  void Register(const std::string& home_id, std::shared_ptr<Handler> handler) override {
    inner_->Register(home_id, std::move(handler));
  }
  void Unregister(const std::string& home_id) override { inner_->Unregister(home_id); }
  bool Connected(const std::string& home_id) const override { return inner_->Connected(home_id); }
  void TriggerReconnect() override {
    {
      std::unique_lock lock(mu_);
      ++reconnects_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    inner_->TriggerReconnect();
  }
  kovobus::Result<> Start() override { return inner_->Start(); }
  kovobus::Result<> Stop() override { return inner_->Stop(); }
  std::uint64_t OperationsHandled() const override { return inner_->OperationsHandled(); }

  // Reconnect requests from now on wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Reconnects() const {
    std::lock_guard lock(mu_);
    return reconnects_;
  }
  // Waits until `n` reconnects were requested (held ones included).
  bool WaitForReconnects(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return reconnects_ >= n; });
  }

 private:
  const std::shared_ptr<stream::Manager> inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int reconnects_ = 0;
  bool held_ = false;
};

// A home as the supplier peer serves it, with a live meter reader.
inline json PeerHome(const std::string& id, const std::string& nickname) {
  return {{"id", id},
          {"type", "HOUSE"},
          {"appNickname", nickname},
          {"features", {{"realTimeConsumptionEnabled", true}}},
          {"address", {{"address1", ""}, {"address2", ""}, {"address3", ""}}},
          {"size", 80}};
}

inline void WriteJson(const std::filesystem::path& path, const json& value) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << value.dump(1, '\t');
}

// The manifest template: the four entries the application adjusts, in the
// state a deployment ships them, and one setting it leaves alone.
inline json ManifestTemplate() {
  return json::parse(R"({
    "configs": [
      {"id": "selected_homes", "label": {"en": "Homes"}, "val_t": "str_array",
       "ui": {"type": "list_checkbox", "select": [{"val": "none", "label": {"en": "No homes"}}]},
       "val": {"default": []}, "is_required": false, "config_point": "", "hidden": true},
      {"id": "connection_state", "label": {"en": "Connection"}, "val_t": "string",
       "ui": {"type": "input_readonly", "select": null}, "val": {"default": ""},
       "is_required": false, "config_point": "", "hidden": false},
      {"id": "errors", "label": {"en": "Errors"}, "val_t": "string",
       "ui": {"type": "input_readonly", "select": null}, "val": {"default": ""},
       "is_required": false, "config_point": "", "hidden": false},
      {"id": "polling", "label": {"en": "Polling"}, "val_t": "string",
       "ui": {"type": "input_string", "select": null}, "val": {"default": "1m0s"},
       "is_required": false, "config_point": "", "hidden": false}
    ],
    "ui_blocks": [
      {"id": "reset", "header": {"en": "Reset"}, "text": {}, "configs": [], "buttons": ["reset"],
       "footer": {}, "hidden": true},
      {"id": "homes", "header": {}, "text": {}, "configs": ["selected_homes"], "buttons": [],
       "footer": {}, "hidden": false}
    ],
    "ui_buttons": [
      {"id": "reset", "label": {"en": "Reset"},
       "req": {"serv": "enmira", "intf_t": "cmd.app.reset", "val": ""}, "hidden": false}
    ],
    "auth": {"type": "oauth2_code_grant", "code_grant_login_page_url": "", "redirect_url": "",
             "client_id": "", "secret": "", "partner_id": "enmira",
             "auth_endpoint": "/enmira/auth"},
    "init_flow": ["auth", "config"],
    "services": []
  })");
}

struct WorldOptions {
  std::string environment;       // the hub's
  bool configDefaults = true;    // ship defaults/config.json
  bool manifestTemplate = true;  // ship defaults/app-manifest.json
  kovobus::Nanos manifestTimeout = kManifestTimeout;
  kovobus::Nanos streamBackoff = 20ms;  // before the stream's next connection
};

inline WorldOptions Opts(const std::function<void(WorldOptions&)>& set) {
  WorldOptions options;
  set(options);
  return options;
}

// One installation in `dir`. Destroying it stops what it started.
class World {
 public:
  World(const std::filesystem::path& dir, testing_support::SupplierPeer& peer,
        plinth::adapter::PublisherPtr publisher, WorldOptions options = {})
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (options.configDefaults) {
      WriteJson(dir / "defaults" / "config.json",
                {{"enmira_gql_url", peer.GraphqlUrl()},
                 {"ws_subscription_url", peer.WebsocketUrl()},
                 {"polling_interval", "5s"},
                 {"manifest_timeout", kovobus::FormatDuration(options.manifestTimeout)},
                 {"client_id", "enmira-client"},
                 {"stream",
                  {{"initialBackoff", kovobus::FormatDuration(options.streamBackoff)},
                   {"repeatedBackoff", "40ms"},
                   {"finalBackoff", "60ms"},
                   {"initialFailureCount", 1},
                   {"repeatedFailureCount", 1}}}});
    }
    if (options.manifestTemplate) {
      WriteJson(dir / "defaults" / "app-manifest.json", ManifestTemplate());
    }
    config = config::NewConfigService(dir.string(), clock);
    if (options.configDefaults || std::filesystem::exists(dir / "data" / "config.json")) {
      EXPECT_OK(config->Load());
    } else {
      // What the defaults would give, set directly.
      EXPECT_OK(config->SetEnmiraGqlURL(peer.GraphqlUrl()));
      EXPECT_OK(config->SetWSSubscriptionURL(peer.WebsocketUrl()));
      EXPECT_OK(config->SetPollingInterval(5s));
      EXPECT_OK(config->SetManifestTimeout(options.manifestTimeout));
      EXPECT_OK(config->SetStreamInitialBackoff(options.streamBackoff));
    }

    api = api::NewClient(config, api::NewGqlClient(config, lifecycle, peer.CaFile().string()));
    stream::ClientOptions clientOptions;
    clientOptions.ca_file = peer.CaFile().string();
    clientOptions.random = ZeroRandom;
    streamClient = stream::NewClient(api, config, lifecycle, nullptr, clientOptions);
    stream::ManagerOptions managerOptions;
    managerOptions.random = ZeroRandom;
    manager = std::make_shared<ManagerProbe>(
        stream::NewManager(streamClient, config, nullptr, managerOptions));
    EXPECT_OK(manager->Start());

    auto state = plinth::adapter::NewState(dir.string());
    EXPECT_TRUE(state.has_value()) << state.error().Text();
    adapter = plinth::adapter::NewAdapter(std::move(publisher), state.value_or(nullptr),
                                          NewThingFactory(config, manager), "enmira", "1");
    plinth::Info info;
    info.Environment = options.environment;
    Options appOptions;
    appOptions.clock = &clock;
    app = New(config, std::move(info), lifecycle, ManifestLoader(dir.string()), adapter, api,
              manager, appOptions);
  }

  ~World() {
    app.reset();  // waits for a connection check in flight
    (void)manager->Stop();
    streamClient->Stop();
  }

  // The four states at once.
  plinth::lifecycle::AppStateT States() const { return lifecycle->AllStates(); }

  std::vector<std::string> ThingAddresses() const {
    std::vector<std::string> out;
    for (const auto& thing : adapter->Things()) out.push_back(thing->Address());
    return out;
  }

  // The persisted configuration as the next start reads it.
  json ConfigFile() const {
    return json::parse(testing_support::ReadFile(dir_ / "data" / "config.json"));
  }

  // Makes every save of the named data file fail: its temporary file's
  // place is taken by a directory.
  void BreakSaves(const std::string& file) const {
    std::filesystem::create_directories(dir_ / "data" / (file + ".tmp"));
    std::filesystem::create_directories(dir_ / "data" / (file + ".bak.tmp"));
  }
  void RepairSaves(const std::string& file) const {
    std::filesystem::remove(dir_ / "data" / (file + ".tmp"));
    std::filesystem::remove(dir_ / "data" / (file + ".bak.tmp"));
  }

  static bool ZeroRandom(std::span<std::uint8_t> out) {
    for (auto& b : out) b = 0;
    return true;
  }

  const std::filesystem::path dir_;
  kovobus::ManualClock clock{kStart};
  std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle = plinth::lifecycle::New(nullptr);
  std::shared_ptr<config::Service> config;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<stream::Client> streamClient;
  std::shared_ptr<ManagerProbe> manager;
  plinth::adapter::AdapterPtr adapter;
  std::shared_ptr<App> app;
};

// A broker, the supplier peer and a place for worlds.
class ApplicationTest : public plinth::adapter::testing::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    if (HasFatalFailure()) return;
    auto started = testing_support::SupplierPeer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    peer_ = std::move(*started);
  }

  void TearDown() override {
    worlds_.clear();
    BusFixture::TearDown();
  }

  // A new installation (or, for a name used before, its restart: the
  // previous world of that name must be gone).
  World& MakeWorld(const std::string& name = "w", WorldOptions options = {}) {
    worlds_.push_back(std::make_unique<World>(dir_ / name, *peer_, publisher_, options));
    return *worlds_.back();
  }
  void DropWorld(World& world) {
    std::erase_if(worlds_, [&](const auto& w) { return w.get() == &world; });
  }

  void SetHomes(const std::vector<json>& homes) { ASSERT_OK(peer_->SetHomes(homes)); }

  // Tokens as the hub hands them over.
  plinth::auth::OAuth2TokenResponse Tokens(std::string access, std::int64_t expiresIn = 3600,
                                           std::string refresh = "refresh-secret-0123") const {
    plinth::auth::OAuth2TokenResponse t;
    t.AccessToken = std::move(access);
    t.TokenType = "Bearer";
    t.ExpiresIn = expiresIn;
    t.RefreshToken = std::move(refresh);
    return t;
  }

  // No log line, and no field of one, shows any of `secrets`.
  void ExpectNoSecretLogged(const std::vector<std::string>& secrets) const {
    for (const auto& line : logs_.Entries()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(line.message.find(secret), std::string::npos) << line.Text();
        for (const auto& [key, value] : line.fields) {
          EXPECT_EQ(value.find(secret), std::string::npos) << key << " of " << line.Text();
        }
      }
    }
  }

  testing_support::LogCapture logs_;
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::SupplierPeer> peer_;
  std::vector<std::unique_ptr<World>> worlds_;
};

}  // namespace enmira::app::apptest
