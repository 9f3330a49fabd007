/*
 * Tests how RouteApp turns an application's capabilities into command routes and how each of those
 * routes answers. AppRoutesTest builds the routes over a manual clock, a lifecycle, a FakeApp, a
 * config storage and one shared message-handler lock. Send offers a message to every route and
 * expects exactly one route to take it. The tests cover which routes exist for which app, the auth
 * state RouteApp sets up, the read commands, decoding in extended_set, uninstall with a clean-up,
 * the reset button action, hiding credentials, refusal while the lock is held, and builders that
 * reject a null lock. AppRoutesOnTheBusTest puts the same routes behind a real broker and router,
 * so that commands overlap across router workers.
 */
#include "framework/app/routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app/fake_app.h"
#include "framework/auth/routes.h"
#include "framework/router/router.h"
#include "kovobus/mqtt_transport.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"

namespace plinth::app {
namespace {

using namespace std::chrono_literals;
using kovobus::Result;
using storage::RecordJson;
using testing::FakeApp;
using testing::Offer;
using testing::Outcome;
using testing::PublicTestConfigStorage;
using testing::Received;
using testing::TestConfig;
using testing::TestConfigStorage;
using testing_support::LogCapture;

using testing::BasicApp;
using testing::kWait;
// Error text a locked command gives when the shared lock is already held. It is compared with
// Outcome::Error() here and with the bus reply's props.msg in the bus test.
const std::string kRefused = "another operation is already running, skipping message";

// Apps offering only some capabilities.
class ResettableAuthorizableApp : public BasicApp, public ResettableApp, public AuthorizableApp {
 public:
  // Each capability succeeds without doing anything, so these tests check only which routes get
  // built.
  Result<> Reset() override { return {}; }
  Result<> Authorize(const auth::OAuth2TokenResponse&) override { return {}; }
  Result<> Logout() override { return {}; }
};

// The trailing underscore keeps this class's name apart from the LogginableApp interface it
// derives from.
class LogginableApp_ : public BasicApp, public LogginableApp {
 public:
  Result<> Login(const auth::LoginCredentials&) override { return {}; }
  Result<> Logout() override { return {}; }
};

// Holds LogoutableApp twice: once shared through AuthorizableApp, once in a
// plain base of its own, so that a cast from App to LogoutableApp is
// ambiguous (and gives null). The compiler's warning about that shape is
// what this app is for.
class PlainLogout : public LogoutableApp {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"
class TwiceLogoutableApp : public BasicApp, public AuthorizableApp, public PlainLogout {
 public:
  // One override serves both LogoutableApp bases; the expected route list still holds a single
  // cmd.auth.logout.
  Result<> Authorize(const auth::OAuth2TokenResponse&) override { return {}; }
  Result<> Logout() override { return {}; }
};
#pragma GCC diagnostic pop

// The commands CommandsOf probes each route with. A route that takes any command missing from this
// list shows up as "?".
const std::vector<std::string> kAllCommands = {
    "cmd.app.get_state",    "cmd.config.get_extended_report",
    "cmd.app.get_manifest", "cmd.config.extended_set",
    "cmd.app.uninstall",    "cmd.app.reset",
    "cmd.auth.login",       "cmd.auth.logout",
    "cmd.auth.set_tokens",  "cmd.app.get_diag",
};

// The command each route takes, in list order ("?" for a route that takes
// none or several of them).
std::vector<std::string> CommandsOf(const Routes& routes) {
  // Filled in route order, so comparing the result checks both which routes exist and the order
  // they come in.
  std::vector<std::string> commands;
  for (const auto& route : routes) {
    std::string taken = "?";
    int count = 0;
    for (const auto& command : kAllCommands) {
      // A null-valued message for each known command, so a route is matched on its command alone.
      kovobus::Message msg = Received(command, "null", "null");
      bool all = true;
      // A route takes a message only when every voter agrees. With no voters `all` would stay
      // true, which the EXPECT below rules out.
      for (const auto& voter : route->voters) all = all && voter->Vote(msg);
      if (all) {
        taken = command;
        ++count;
      }
      // Another service's command is never taken.
      EXPECT_FALSE(route->voters.empty());
      // Expects the first voter to act as the service filter: it must reject the same command
      // addressed to "enmira_2".
      EXPECT_FALSE(route->voters.front()->Vote(Received(command, "null", "null", "enmira_2")));
    }
    // A route that takes two commands (for example both login and logout) gets count 2 and is
    // shown as "?".
    commands.push_back(count == 1 ? taken : "?");
  }
  return commands;
}

// A lifecycle, an application offering every capability, its configuration
// and the app's routes over them.
class AppRoutesTest : public ::testing::Test {
 protected:
  // Builds at once, so tests that never call Build use the fixture's storage, app and lock.
  AppRoutesTest() { Build(); }

  // Replaces storage_ and routes_. Tests call it again to use another storage or clean-up, or
  // after they replace app_, so that the routes are built over the new app.
  void Build(std::shared_ptr<ConfigStorage> storage = nullptr, CleanUpFn cleanUp = {}) {
    // A null storage falls back to a TestConfigStorage over config_.
    storage_ = storage ? storage : std::make_shared<TestConfigStorage>(config_);
    routes_ = RouteApp("enmira", lifecycle_, storage_, RecordFactory<TestConfig>(), lock_, app_,
                       std::move(cleanUp));
  }

  // Offers the message to every route; the outcome of the one that took it.
  Outcome Send(const kovobus::Message& msg) {
    // Stays default-constructed when no route takes the message, and the count check below then
    // fails.
    Outcome taken;
    int count = 0;
    for (const auto& route : routes_) {
      Outcome out = Offer(route, msg);
      if (out.handled) {
        taken = out;
        ++count;
      }
    }
    // Names the message's interface in the failure, so it is clear which command was taken by no
    // route or by several.
    EXPECT_EQ(count, 1) << msg.Payload->Interface;
    return taken;
  }
  // A command with a null value unless a value type and value are given.
  Outcome Send(const std::string& type, const std::string& valueType = "null",
               const std::string& value = "null") {
    return Send(Received(type, valueType, value));
  }

  // Starts at the zero time point and moves only when a test advances it, so uptime in the diag
  // report is exact.
  kovobus::ManualClock clock_{kovobus::TimePoint{}};
  // Built over clock_, so lifecycle uptime follows clock_.
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_ = lifecycle::New(nullptr, clock_);
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  // One lock shared by every locked route. Tests take it directly to stand in for another running
  // command.
  LockPtr lock_ = NewMessageHandlerLocker();
  // Credentials with distinctive text, so the redaction test can search the serialized replies for
  // them.
  TestConfig config_ = [] {
    TestConfig c;
    c.Name = "kitchen";
    c.SelectedHomes = {"h1"};
    c.AccessToken = "access-secret-0123456789";
    c.RefreshToken = "refresh-secret-0123456789";
    c.MQTTPassword = "broker-secret-0123456789";
    return c;
  }();
  std::shared_ptr<ConfigStorage> storage_;
  Routes routes_;
  LogCapture logs_;
};

TEST_F(AppRoutesTest, RoutesAreChosenByCapability) {
  struct Case {
    std::string name;
    std::shared_ptr<App> app;
    std::vector<std::string> commands;
  };
  // Five commands that every app gets, whatever its capabilities.
  const std::vector<std::string> always = {"cmd.app.get_state", "cmd.config.get_extended_report",
                                           "cmd.app.get_manifest", "cmd.config.extended_set",
                                           "cmd.app.uninstall"};
  // Appends the capability routes after the common ones, in the order RouteApp is expected to list
  // them.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = always;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"app only", std::make_shared<BasicApp>(), always},
      {"resettable and authorizable", std::make_shared<ResettableAuthorizableApp>(),
       with({"cmd.app.reset", "cmd.auth.set_tokens", "cmd.auth.logout"})},
      {"logginable", std::make_shared<LogginableApp_>(),
       with({"cmd.auth.login", "cmd.auth.logout"})},
      {"authorizable, logout base held twice", std::make_shared<TwiceLogoutableApp>(),
       with({"cmd.auth.set_tokens", "cmd.auth.logout"})},
      {"every capability: one logout route", std::make_shared<FakeApp>(),
       with({"cmd.app.reset", "cmd.auth.login", "cmd.auth.logout", "cmd.auth.set_tokens",
             "cmd.app.get_diag"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without a clean-up; only the route list is checked.
    auto routes =
        RouteApp("enmira", lifecycle_, storage_, RecordFactory<TestConfig>(), lock_, c.app);
    // For FakeApp this means the five common commands, then reset, login, one logout, set_tokens
    // and get_diag.
    EXPECT_EQ(CommandsOf(routes), c.commands);
  }
}

TEST_F(AppRoutesTest, TokenAuthorisedAppNeverReportsNA) {
  struct Case {
    std::string name;
    std::shared_ptr<App> app;
    std::string before;
    std::string after;
  };
  // NA turns into NOT_AUTHENTICATED only for an authorizable app. A state that is already set
  // stays, and a login-only app keeps NA.
  const std::vector<Case> cases = {
      {"authorizable, NA", std::make_shared<ResettableAuthorizableApp>(), "NA",
       "NOT_AUTHENTICATED"},
      {"authorizable, signed in", std::make_shared<ResettableAuthorizableApp>(), "AUTHENTICATED",
       "AUTHENTICATED"},
      {"logginable only, NA", std::make_shared<LogginableApp_>(), "NA", "NA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh lifecycle for each case, so one case's auth state does not carry into the next.
    auto lifecycle = lifecycle::New(nullptr);
    lifecycle->SetAuthState(c.before);
    RouteApp("enmira", lifecycle, storage_, RecordFactory<TestConfig>(), nullptr, c.app);
    EXPECT_EQ(lifecycle->AuthState(), c.after);
  }
}

TEST_F(AppRoutesTest, ReadingCommandsReplyStateAndDiagnostics) {
  lifecycle_->SetAppHealth("RUNNING");
  lifecycle_->SetConnState("CONNECTED");
  Outcome state = Send("cmd.app.get_state");
  EXPECT_EQ(state.reply["type"], "evt.app.state_report");
  EXPECT_EQ(state.reply["serv"], "enmira");
  EXPECT_EQ(state.reply["val_t"], "object");
  EXPECT_EQ(state.reply["corid"], "req-1");
  EXPECT_TRUE(state.reply["props"].is_null());
  EXPECT_TRUE(state.reply["tags"].is_null());
  // The config state defaults to NOT_CONFIGURED. The auth state reads NOT_AUTHENTICATED because
  // FakeApp is authorizable, so RouteApp has already moved it from NA.
  EXPECT_EQ(state.Value().dump(),
            R"({"app":"RUNNING","connection":"CONNECTED","config":"NOT_CONFIGURED",)"
            R"("auth":"NOT_AUTHENTICATED"})");

  // The lifecycle was created at the clock's zero point, so advancing 90s gives uptime 90 in the
  // report.
  clock_.Advance(90s);
  app_->errors = {"stream lost", "token rejected"};
  Outcome diag = Send("cmd.app.get_diag");
  EXPECT_EQ(diag.reply["type"], "evt.app.diag_report");
  EXPECT_EQ(diag.Value().dump(),
            R"({"uptime":90,"restarts_count":0,"errors":["stream lost","token rejected"]})");

  // The app's error comes back behind a fixed prefix.
  app_->FailWith("ErrorsReport", "log unreadable");
  EXPECT_EQ(Send("cmd.app.get_diag").Error(),
            "failed to retrieve error log entries: log unreadable");
}

TEST_F(AppRoutesTest, ManifestStateIsFilledOnlyWhenAskedFor) {
  lifecycle_->SetAppHealth("RUNNING");
  app_->manifest.InitFlow = {"auth"};
  app_->manifest.ConfigState = "from the app";
  // The default AppStateT, which is what the manifest carries when its state is not filled in.
  const RecordJson untouchedState = RecordJson(lifecycle::AppStateT{});
  const RecordJson filledState = RecordJson(lifecycle_->AllStates());
  struct Case {
    std::string valueType;
    std::string value;
    RecordJson appState;
    RecordJson configState;
  };
  // What a filled manifest should show as config_state: the public view of the stored record.
  const RecordJson publicConfig = publicConfigState(*storage_);
  // Only the strings "full" and "manifest_state" fill both states from the lifecycle and the
  // storage. Null, other strings and the empty string keep the app's own manifest values.
  const std::vector<Case> cases = {
      {"null", "null", untouchedState, "from the app"},
      {"string", R"("full")", filledState, publicConfig},
      {"string", R"("manifest_state")", filledState, publicConfig},
      {"string", R"("other")", untouchedState, "from the app"},
      {"string", R"("")", untouchedState, "from the app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Outcome out = Send("cmd.app.get_manifest", c.valueType, c.value);
    EXPECT_EQ(out.reply["type"], "evt.app.manifest_report");
    EXPECT_EQ(out.Value()["init_flow"], RecordJson::array({"auth"}));
    EXPECT_EQ(out.Value()["app_state"], c.appState);
    EXPECT_EQ(out.Value()["config_state"], c.configState);
  }

  // An int value is neither null nor a string, so the handler rejects it as a format error.
  EXPECT_TRUE(Send("cmd.app.get_manifest", "int", "5")
                  .Error()
                  .starts_with("provided value has an incorrect format: "));
  app_->FailWith("GetManifest", "template missing");
  EXPECT_EQ(Send("cmd.app.get_manifest", "null", "null").Error(),
            "failed to retrieve the manifest: template missing");
}

// A command built in this process whose raw object value is `raw`.
kovobus::Message BuiltObject(const std::string& type, const std::string& raw) {
  // Sets ValueObj to the raw text as given, so a value that is not valid JSON can still reach the
  // handler.
  auto payload = kovobus::NewMessage(type, "enmira", "object", kovobus::Value(), {}, {}, nullptr);
  payload->ValueObj = raw;
  payload->UID = "req-1";
  return kovobus::Message{"pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1", nullptr, payload};
}

TEST_F(AppRoutesTest, ExtendedSetDecodesTheRecordAndReportsTheOutcome) {
  // The app's state as the application leaves it is what the reply shows.
  app_->On("Configure", [&]() -> Result<> {
    lifecycle_->SetConfigState("CONFIGURED");
    return {};
  });
  Outcome ok = Send("cmd.config.extended_set", "object",
                    R"({"name":"garage","selected_homes":["h2","h3"],"unknown":{"x":1}})");
  EXPECT_EQ(ok.reply["type"], "evt.app.config_report");
  EXPECT_EQ(ok.Value()["op_status"], "ok");
  EXPECT_EQ(ok.Value()["op_error"], "");
  EXPECT_EQ(ok.Value()["app_state"]["config"], "CONFIGURED");
  ASSERT_TRUE(app_->configured.has_value());
  EXPECT_EQ(app_->configured->Name, "garage");
  EXPECT_EQ(app_->configured->SelectedHomes, (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(app_->configured->AccessToken, "") << "a new record: missing keys stay empty";

  struct Case {
    std::string name;
    kovobus::Message msg;
    std::string opError;
  };
  // Each decode failure gets the "configure the app err:" prefix and never reaches Configure. The
  // call count stays at 1, from the successful call above.
  const std::vector<Case> cases = {
      {"not JSON", BuiltObject("cmd.config.extended_set", R"({"access_token":"tok-0123456789)"),
       "configure the app err: [json.exception.parse_error.101] parse error at line 1, column 32: "
       "syntax error while parsing value - invalid string: missing closing quote"},
      {"not an object", Received("cmd.config.extended_set", "string", R"("garage")"),
       "configure the app err: cannot decode string into object"},
      {"wrong key type", Received("cmd.config.extended_set", "object", R"({"name":5})"),
       "configure the app err: cannot decode number into string at key name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Send(c.msg);
    EXPECT_EQ(out.reply["type"], "evt.app.config_report");
    EXPECT_EQ(out.Value()["op_status"], "error");
    EXPECT_EQ(out.Value()["op_error"], c.opError);
    EXPECT_EQ(app_->Calls("Configure"), 1) << "the application is not called";
  }

  // Clears the earlier lines, so only the log line from this failure is found.
  logs_.Clear();
  app_->FailWith("Configure", "unknown home");
  Outcome failed = Send("cmd.config.extended_set", "object", R"({"selected_homes":["h9"]})");
  EXPECT_EQ(failed.Value()["op_status"], "error");
  EXPECT_EQ(failed.Value()["op_error"], "configure the app err: unknown home");
  auto lines = logs_.WithMessage("failed to configure the application");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kovobus::log::Level::kError);
  // The logged fields carry the message's topic, service and type next to the application's error.
  EXPECT_EQ(lines[0].fields,
            (std::map<std::string, std::string>{{"error", "unknown home"},
                                                {"topic", "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1"},
                                                {"service", "enmira"},
                                                {"type", "cmd.config.extended_set"}}));
}

TEST_F(AppRoutesTest, UninstallRunsAfterAFailedCleanUpAndReportsOnlyItsOwnResult) {
  struct Case {
    std::string name;
    std::optional<std::string> cleanUpError;  // nullopt: no clean-up given
    std::optional<std::string> uninstallError;
    std::string opError;
  };
  // A failing clean-up is only logged, and the uninstall still runs and reports ok. Only the
  // uninstall's own error reaches op_error. An empty cleanUpError means a clean-up that succeeds.
  const std::vector<Case> cases = {
      {"no clean-up", std::nullopt, std::nullopt, ""},
      {"clean-up fails", "thing busy", std::nullopt, ""},
      {"uninstall fails", "", "files locked", "configure the app err: files locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int cleanUps = 0;
    CleanUpFn cleanUp;
    if (c.cleanUpError) {
      // Copies the text out of the case. cleanUps is captured by reference and lives for one loop
      // pass, which is as long as the routes built in that pass.
      cleanUp = [&, text = *c.cleanUpError]() -> Result<> {
        ++cleanUps;
        if (text.empty()) return {};
        return kovobus::Fail(kovobus::Error(text));
      };
    }
    // A new FakeApp for each case, so the Uninstall call counts start at zero.
    app_ = std::make_shared<FakeApp>();
    if (c.uninstallError) app_->FailWith("Uninstall", *c.uninstallError);
    // Rebuilds the routes so they use the new app_ and this case's clean-up.
    Build(nullptr, cleanUp);
    logs_.Clear();

    Outcome out = Send("cmd.app.uninstall");
    EXPECT_EQ(out.reply["type"], "evt.app.uninstall_report");
    EXPECT_EQ(out.Value()["op_status"], c.opError.empty() ? "ok" : "error");
    EXPECT_EQ(out.Value()["op_error"], c.opError);
    EXPECT_EQ(app_->Calls("Uninstall"), 1);
    EXPECT_EQ(cleanUps, c.cleanUpError ? 1 : 0);
    const bool cleanUpFailed = c.cleanUpError && !c.cleanUpError->empty();
    // A failed clean-up is logged as an error that names excluding all things.
    EXPECT_EQ(logs_.Count("error Exclude all things err: thing busy"), cleanUpFailed ? 1u : 0u);
  }
}

TEST_F(AppRoutesTest, ResetAnswersAsAButtonAction) {
  Outcome ok = Send("cmd.app.reset", "int", "5");  // a value of another type reads as empty
  EXPECT_EQ(ok.reply["type"], "evt.app.config_action_report");
  // On success the action asks for "reload". On failure it answers next "ok" with a fixed
  // error_text, and the app's own error goes only to the log.
  EXPECT_EQ(ok.Value().dump(),
            R"({"op":"cmd.app.reset","op_status":"ok","next":"reload","error_code":"",)"
            R"("error_text":""})");

  app_->FailWith("Reset", "disk gone");
  Outcome failed = Send("cmd.app.reset", "string", R"("all")");
  EXPECT_EQ(failed.Value().dump(),
            R"({"op":"cmd.app.reset","op_status":"error","next":"ok","error_code":"",)"
            R"("error_text":"failed to reset the application"})");
  // Both commands reached the app, whatever their value type.
  EXPECT_EQ(app_->Calls("Reset"), 2);
  auto lines = logs_.WithMessage("failed to reset the application");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kovobus::log::Level::kError);
  EXPECT_EQ(lines[0].fields.at("error"), "disk gone");

  // The action gets the command's string value.
  std::vector<std::string> values;
  // Builds the config-action handler directly to see which value the action is given.
  auto handler = HandleConfigActionCommand(
      "enmira",
      [&](const std::string& value) {
        values.push_back(value);
        return ButtonActionResponse{"cmd.app.sync", "ok", "ok", "", ""};
      },
      lock_);
  handler->Handle(Received("cmd.app.sync", "string", R"("now")"));
  handler->Handle(Received("cmd.app.sync", "bool", "true"));
  // A string value is passed through without its JSON quotes, and a bool value reaches the action
  // as "".
  EXPECT_EQ(values, (std::vector<std::string>{"now", ""}));
}

TEST_F(AppRoutesTest, ConfigurationShownToTheHubCarriesNoCredential) {
  const std::vector<std::string> secrets = {config_.AccessToken, config_.RefreshToken,
                                            config_.MQTTPassword};
  struct Case {
    std::string name;
    std::shared_ptr<ConfigStorage> storage;
    RecordJson want;  // null: the whole record with the credentials hidden
  };
  // A public modeler returns only its chosen fields. The whole record keeps every field but shows
  // each credential as "<redacted>".
  const std::vector<Case> cases = {
      {"public modeler", std::make_shared<PublicTestConfigStorage>(config_),
       RecordJson{{"name", "kitchen"}, {"selected_homes", {"h1"}}}},
      {"whole record", std::make_shared<TestConfigStorage>(config_), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.storage);
    Outcome report = Send("cmd.config.get_extended_report");
    Outcome manifest = Send("cmd.app.get_manifest", "string", R"("full")");
    EXPECT_EQ(report.reply["type"], "evt.config.extended_report");
    // The manifest asked for "full" shows the same configuration as the extended report.
    EXPECT_EQ(manifest.Value()["config_state"], report.Value());
    if (c.want.is_null()) {
      EXPECT_EQ(report.Value()["name"], "kitchen");
      EXPECT_EQ(report.Value()["access_token"], "<redacted>");
      EXPECT_EQ(report.Value()["refresh_token"], "<redacted>");
      EXPECT_EQ(report.Value()["mqtt_server_password"], "<redacted>");
    } else {
      EXPECT_EQ(report.Value(), c.want);
    }
    // Searches the whole serialized reply, so a credential anywhere in it, not only in the value,
    // fails the test.
    for (const auto& text : {report.reply.dump(), manifest.reply.dump()}) {
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos);
    }
  }
}

TEST_F(AppRoutesTest, LockedCommandsAreRefusedWhileAnotherRuns) {
  struct Command {
    std::string type;
    std::string valueType;
    std::string value;
    std::string op;          // what the application is asked to do
    std::string error = {};  // how the command's handler fails once the lock is free
  };
  // The first command's handler fails; every one after it shows that the
  // failure let go of the lock.
  const std::vector<Command> locked = {
      {"cmd.auth.set_tokens", "object", R"({"access_token":5})", "Authorize",
       "provided authorization credentials have an invalid format: "},
      {"cmd.config.extended_set", "object", R"({"name":"x"})", "Configure"},
      {"cmd.app.uninstall", "null", "null", "Uninstall"},
      {"cmd.app.reset", "string", R"("")", "Reset"},
      {"cmd.auth.login", "object", R"({"username":"u","password":"p"})", "Login"},
      {"cmd.auth.set_tokens", "object", R"({"access_token":"t"})", "Authorize"},
      {"cmd.auth.logout", "null", "null", "Logout"},
  };
  const std::vector<std::string> reading = {"cmd.app.get_state", "cmd.config.get_extended_report",
                                            "cmd.app.get_manifest", "cmd.app.get_diag"};

  // Another locked command is running.
  ASSERT_TRUE(lock_->Lock());
  for (const Command& c : locked) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Send(c.type, c.valueType, c.value).Error(), kRefused);
    EXPECT_EQ(app_->Calls(c.op), 0);
  }
  for (const std::string& type : reading) {
    SCOPED_TRACE(type);
    // Reading commands do not take the lock, so they answer while it is held.
    EXPECT_EQ(Send(type).Error(), "");
  }

  // Once it ends, each runs, and lets go of the lock again.
  lock_->Unlock();
  for (const Command& c : locked) {
    SCOPED_TRACE(c.type + " " + c.value);
    const std::string error = Send(c.type, c.valueType, c.value).Error();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(app_->Calls(c.op), 1);
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      // The bad token never reaches Authorize, yet the commands after it still run, which shows
      // the failure let go of the lock.
      EXPECT_EQ(app_->Calls(c.op), 0);
    }
  }
  // Lock succeeds only if every command above, the failing one included, released it.
  EXPECT_TRUE(lock_->Lock());
  lock_->Unlock();
}

TEST_F(AppRoutesTest, LockedBuildersRejectANullLock) {
  const std::vector<std::pair<std::string, std::function<RoutingPtr()>>> builders = {
      {"cmd.config.extended_set",
       [&] {
         return RouteCmdConfigExtendedSet("enmira", lifecycle_, RecordFactory<TestConfig>(), app_,
                                          nullptr);
       }},
      {"cmd.app.uninstall",
       [&] { return RouteCmdAppUninstall("enmira", lifecycle_, app_, nullptr, {}); }},
      {"button action", [&] { return RouteCmdAppReset("enmira", nullptr, app_); }},
      {"cmd.auth.login",
       [&] { return auth::RouteCmdAuthLogin("enmira", lifecycle_, nullptr, app_); }},
      {"cmd.auth.set_tokens",
       [&] { return auth::RouteCmdAuthSetTokens("enmira", lifecycle_, nullptr, app_); }},
      {"cmd.auth.logout",
       [&] { return auth::RouteCmdAuthLogout("enmira", lifecycle_, nullptr, app_); }},
  };
  for (const auto& [command, build] : builders) {
    SCOPED_TRACE(command);
    try {
      build();
      // Reached only when the builder did not throw.
      ADD_FAILURE() << "built without a lock";
    } catch (const std::invalid_argument& e) {
      // The message is the command's name followed by a fixed text.
      EXPECT_EQ(std::string(e.what()),
                command + ": a locked command needs the shared operation lock, got none");
    }
  }
}

// The routes behind a real broker and router: commands overlap as they do on
// the hub, each router worker handling one.
class AppRoutesOnTheBusTest : public AppRoutesTest {
 protected:
  void SetUp() override {
    // The remaining transport arguments are passed through as given.
    transport_ =
        kovobus::NewMqttTransport(broker_.Uri(), "app-routes-test", "", "", true, 1, 1, nullptr);
    ASSERT_TRUE(transport_->Start(kWait).has_value());
    ASSERT_TRUE(transport_->Subscribe("pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1").has_value());
    peer_.Subscribe("pt:j1/mt:evt/#");
    // Runs over the routes_ the fixture constructor has already built.
    router_ = NewRouter(*transport_, "main_router", routes_);
    ASSERT_TRUE(router_->Start().has_value());
  }
  void TearDown() override {
    // Stops the router before the transport its workers reply on.
    if (router_) (void)router_->Stop();
    if (transport_) transport_->Stop();
  }

  void Publish(const std::string& type, const std::string& uid) {
    auto m = kovobus::NewNullMessage(type, "enmira", {}, {}, nullptr);
    // The UID comes back as the reply's corid, which tells the replies apart.
    m->UID = uid;
    peer_.Publish("pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1", m->SerializeToJson().value());
  }
  // The next reply, parsed.
  nlohmann::json NextReply() {
    auto m = peer_.Receive(kWait);
    // Returns null when nothing arrives within kWait, so the field checks that follow fail.
    if (!m) return nullptr;
    EXPECT_EQ(m->topic, "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1");
    return nlohmann::json::parse(m->payload);
  }

  // Declared before peer_, which is built from it; members are constructed in declaration order.
  testing_support::Mosquitto broker_;
  testing_support::MqttTestClient peer_{broker_};
  std::shared_ptr<kovobus::MqttTransport> transport_;
  std::unique_ptr<Router> router_;
};

TEST_F(AppRoutesOnTheBusTest, SecondUninstallIsRefusedWhileStateIsAnswered) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the first uninstall inside the app until the test releases it, so it keeps holding the
  // lock.
  app_->On("Uninstall", [released]() -> Result<> {
    released.wait();
    return {};
  });

  Publish("cmd.app.uninstall", "first");
  // Waits until the first uninstall has reached the app, and so holds the lock, before sending the
  // second one.
  ASSERT_TRUE(app_->WaitForCalls("Uninstall", 1));
  Publish("cmd.app.uninstall", "second");
  // The refusal is the first reply because the first uninstall is still blocked.
  auto refused = NextReply();
  EXPECT_EQ(refused["type"], "evt.error.report");
  EXPECT_EQ(refused["corid"], "second");
  EXPECT_EQ(refused["props"]["msg"], kRefused);

  // Answered by another worker while the uninstall still holds the lock.
  Publish("cmd.app.get_state", "state");
  auto state = NextReply();
  EXPECT_EQ(state["type"], "evt.app.state_report");
  EXPECT_EQ(state["corid"], "state");

  release.set_value();
  // The last reply is the first uninstall's report. Calls staying at 1 shows the refused one never
  // reached the app.
  auto done = NextReply();
  EXPECT_EQ(done["type"], "evt.app.uninstall_report");
  EXPECT_EQ(done["corid"], "first");
  EXPECT_EQ(done["val"]["op_status"], "ok");
  EXPECT_EQ(app_->Calls("Uninstall"), 1);
}

}  // namespace
}  // namespace plinth::app
