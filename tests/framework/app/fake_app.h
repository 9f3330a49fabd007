// An application object for tests of the app framework, offering every
// capability, and a configuration record and storage like a service's.
//
// Each operation counts its calls and runs the hook the test set for it
// (none: success). Hooks run outside the fake's lock, so they may block to
// hold a command in flight or change the lifecycle as an application does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/config/default.h"
#include "framework/router/routing.h"
#include "kovobus/message.h"
#include "kovobus/mqtt_transport_defs.h"
#include "support/received_command.h"

namespace plinth::app::testing {

// A service's configuration: the framework's keys (the broker password
// among them), its own settings and the supplier's tokens.
struct TestConfig : config::Default {
  std::string Name;
  std::vector<std::string> SelectedHomes;
  std::string AccessToken;
  std::string RefreshToken;
};

inline void to_json(storage::RecordJson& j, const TestConfig& c) {
  to_json(j, static_cast<const config::Default&>(c));
  storage::WriteKey(j, "name", c.Name);
  storage::WriteKey(j, "selected_homes", c.SelectedHomes);
  storage::WriteKey(j, "access_token", c.AccessToken);
  storage::WriteKey(j, "refresh_token", c.RefreshToken);
}

inline void from_json(const storage::RecordJson& j, TestConfig& c) {
  from_json(j, static_cast<config::Default&>(c));
  storage::ReadKey(j, "name", c.Name);
  storage::ReadKey(j, "selected_homes", c.SelectedHomes);
  storage::ReadKey(j, "access_token", c.AccessToken);
  storage::ReadKey(j, "refresh_token", c.RefreshToken);
}

// The configuration storage as the routes read it: the whole record.
class TestConfigStorage : public ConfigStorage {
 public:
  explicit TestConfigStorage(TestConfig config) : config_(std::move(config)) {}
  storage::RecordJson Model() const override {
    std::lock_guard lock(mu_);
    return storage::RecordJson(config_);
  }

 protected:
  mutable std::mutex mu_;
  TestConfig config_;
};

// The same, showing the hub only the service's own settings.
class PublicTestConfigStorage final : public TestConfigStorage, public PublicModeler {
 public:
  using TestConfigStorage::TestConfigStorage;
  storage::RecordJson PublicModel() const override {
    std::lock_guard lock(mu_);
    return {{"name", config_.Name}, {"selected_homes", config_.SelectedHomes}};
  }
};

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds kWait{10};

// An application with only the capabilities every application has; tests
// derive apps offering some of the others from it.
class BasicApp : public App {
 public:
  kovobus::Result<> Configure(const ConfigRecord&) override { return {}; }
  kovobus::Result<Manifest> GetManifest() override { return Manifest{}; }
  kovobus::Result<> Uninstall() override { return {}; }
};

class FakeApp : public App,
                public ResettableApp,
                public LogginableApp,
                public AuthorizableApp,
                public LogProvider,
                public InitializableApp,
                public CheckableApp {
 public:
  using Hook = std::function<kovobus::Result<>()>;

  // Sets what `op` ("Configure", "Login", ...) does when called.
  void On(const std::string& op, Hook hook) {
    std::lock_guard lock(mu_);
    hooks_[op] = std::move(hook);
  }
  // `op` fails with `text`.
  void FailWith(const std::string& op, const std::string& text) {
    On(op, [text]() -> kovobus::Result<> { return kovobus::Fail(kovobus::Error(text)); });
  }
  int Calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  // Waits until `op` has been called `n` times.
  bool WaitForCalls(const std::string& op, int n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      auto it = calls_.find(op);
      return it != calls_.end() && it->second >= n;
    });
  }

  kovobus::Result<> Configure(const ConfigRecord& configuration) override {
    const TestConfig* config = RecordValue<TestConfig>(configuration);
    {
      std::lock_guard lock(mu_);
      configured = config != nullptr ? std::optional<TestConfig>(*config) : std::nullopt;
    }
    return Act("Configure");
  }
  kovobus::Result<Manifest> GetManifest() override {
    if (auto r = Act("GetManifest"); !r) return kovobus::Fail(r.error());
    std::lock_guard lock(mu_);
    return manifest;
  }
  kovobus::Result<> Uninstall() override { return Act("Uninstall"); }
  kovobus::Result<> Reset() override { return Act("Reset"); }
  kovobus::Result<> Logout() override { return Act("Logout"); }
  kovobus::Result<> Login(const auth::LoginCredentials& credentials) override {
    {
      std::lock_guard lock(mu_);
      login = credentials;
    }
    return Act("Login");
  }
  kovobus::Result<> Authorize(const auth::OAuth2TokenResponse& received) override {
    {
      std::lock_guard lock(mu_);
      tokens = received;
    }
    return Act("Authorize");
  }
  kovobus::Result<std::vector<std::string>> ErrorsReport() override {
    if (auto r = Act("ErrorsReport"); !r) return kovobus::Fail(r.error());
    std::lock_guard lock(mu_);
    return errors;
  }
  kovobus::Result<> Initialize() override { return Act("Initialize"); }
  kovobus::Result<> Check() override { return Act("Check"); }
  kovobus::Nanos CheckInterval() override { return checkInterval; }

  // What the operations give or received; the test sets them before use and
  // reads them after the call returned.
  Manifest manifest;
  std::vector<std::string> errors;
  kovobus::Nanos checkInterval{0};
  std::optional<TestConfig> configured;
  std::optional<auth::LoginCredentials> login;
  std::optional<auth::OAuth2TokenResponse> tokens;

 private:
  kovobus::Result<> Act(const std::string& op) {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      ++calls_[op];
      cv_.notify_all();
      if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
    }
    return hook ? hook() : kovobus::Result<>();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Hook> hooks_;
  std::map<std::string, int> calls_;
};

// A received command as the transport hands it over: parsed from its JSON.
inline Message Received(const std::string& type, const std::string& valueType,
                        const std::string& value, const std::string& service = "enmira") {
  return testing_support::ReceivedCommand(type, valueType, value, service,
                                          "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1");
}

// What a route makes of a message: not handled (a voter refused), or the
// reply as JSON (null when the handler gave none).
struct Outcome {
  bool handled = false;
  nlohmann::ordered_json reply;

  // The error report's message, or empty when the reply is no error report.
  std::string Error() const {
    return reply.is_object() && reply["type"] == "evt.error.report"
               ? reply["props"]["msg"].get<std::string>()
               : "";
  }
  const nlohmann::ordered_json& Value() const { return reply.at("val"); }
};

inline Outcome Offer(const RoutingPtr& route, const Message& msg) {
  for (const auto& voter : route->voters) {
    if (!voter->Vote(msg)) return {};
  }
  auto reply = route->handler->Handle(msg);
  if (!reply) return {true, nullptr};
  return {true, nlohmann::ordered_json::parse(reply->Payload->SerializeToJson().value())};
}

}  // namespace plinth::app::testing
