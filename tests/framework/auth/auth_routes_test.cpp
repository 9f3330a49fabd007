/*
 * Drives the three authentication routes (login, set tokens, logout) through a fake application
 * and a shared lifecycle. Each test sets how the fake behaves with Leaves or FailWith, offers one
 * received message to a route, and reads the outcome's reply or error. The checks cover the status
 * report each reply carries, what reaches the application, and that no log line repeats a
 * credential. All routes are built over one lifecycle, one lock and one application. So the state
 * an operation leaves is the state its report shows, and holding the lock stops every route. A
 * last test checks how the environment name picks the proxy endpoints.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/app/fake_app.h"
#include "framework/auth/endpoints.h"
#include "framework/auth/routes.h"
#include "support/log_capture.h"

namespace plinth::auth {
namespace {

using app::testing::FakeApp;
using app::testing::Offer;
using app::testing::Outcome;
using app::testing::Received;
using kovobus::Result;
using testing_support::LogCapture;

// Distinct, searchable values: ExpectNoCredentialLogged scans every captured entry for each of
// these three strings.
constexpr const char* kAccessToken = "access-0123456789abcdef";
constexpr const char* kRefreshToken = "refresh-0123456789abcdef";
constexpr const char* kPassword = "pass-0123456789abcdef";

class AuthRoutesTest : public ::testing::Test {
 protected:
  // The application leaves the authentication state at `state` and then
  // gives `result`.
  void Leaves(const std::string& op, std::string state, std::optional<std::string> error = {}) {
    // The handler captures state and error by value, so it stays valid after Leaves returns. It
    // writes the state before returning or failing, so even a failed operation leaves the state
    // the route then reports.
    app_->On(op, [this, state, error]() -> Result<> {
      lifecycle_->SetAuthState(state);
      if (error) return kovobus::Fail(kovobus::Error(*error));
      return {};
    });
  }

  // No log entry, message or field, quotes a credential.
  void ExpectNoCredentialLogged() const {
    // Every entry is checked against each of the three secrets, in the message and in every field
    // value. A failure prints the entry's text or the offending field key.
    for (const auto& entry : logs_.Entries()) {
      for (const char* secret : {kAccessToken, kRefreshToken, kPassword}) {
        EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.Text();
        for (const auto& [key, value] : entry.fields) {
          EXPECT_EQ(value.find(secret), std::string::npos) << key;
        }
      }
    }
  }

  LogCapture logs_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_ = lifecycle::New(nullptr);
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<MessageHandlerLocker> lock_ = NewMessageHandlerLocker();
  // All three routes share lifecycle_, lock_ and app_ and serve the service name enmira. The lock
  // test and the summed call counts depend on that sharing.
  RoutingPtr login_ = RouteCmdAuthLogin("enmira", lifecycle_, lock_, app_);
  RoutingPtr setTokens_ = RouteCmdAuthSetTokens("enmira", lifecycle_, lock_, app_);
  RoutingPtr logout_ = RouteCmdAuthLogout("enmira", lifecycle_, lock_, app_);
};

// A token body carrying both secrets; its fields are checked one by one after decoding, and
// neither secret may reach the logs.
const std::string kTokens = std::string(R"({"access_token":")") + kAccessToken +
                            R"(","token_type":"bearer","expires_in":3600,"refresh_token":")" +
                            kRefreshToken + R"(","scope":["read","write"]})";

TEST_F(AuthRoutesTest, SetTokensAuthorizesAndReportsTheState) {
  Leaves("Authorize", "AUTHENTICATED");
  Outcome out = Offer(setTokens_, Received("cmd.auth.set_tokens", "object", kTokens));
  ASSERT_TRUE(out.handled);
  EXPECT_EQ(out.reply["type"], "evt.auth.status_report");
  EXPECT_EQ(out.reply["serv"], "enmira");
  EXPECT_EQ(out.reply["val_t"], "object");
  EXPECT_EQ(out.reply["corid"], "req-1");
  // On success error_text and error_code are empty and the report has no errors key.
  EXPECT_EQ(out.Value().dump(), R"({"status":"AUTHENTICATED","error_text":"","error_code":""})");
  EXPECT_EQ(app_->Calls("Authorize"), 1);
  ASSERT_TRUE(app_->tokens.has_value());
  EXPECT_EQ(app_->tokens->AccessToken, kAccessToken);
  EXPECT_EQ(app_->tokens->TokenType, "bearer");
  EXPECT_EQ(app_->tokens->ExpiresIn, 3600);
  EXPECT_EQ(app_->tokens->RefreshToken, kRefreshToken);
  EXPECT_EQ(app_->tokens->Scope, storage::RecordJson::array({"read", "write"}));
  ExpectNoCredentialLogged();
}

TEST_F(AuthRoutesTest, BodiesThatDoNotDecodeFailWithoutCallingTheApplication) {
  struct Case {
    RoutingPtr route;
    kovobus::Message msg;
    std::string error;
  };
  // Each route has its own prefix, followed by the decoder's message naming the expected type and,
  // for object members, the key.
  const std::string tokens = "provided authorization credentials have an invalid format: ";
  const std::string login = "provided login credentials have an invalid format: ";
  const std::vector<Case> cases = {
      {setTokens_,
       Received("cmd.auth.set_tokens", "string", std::string("\"") + kAccessToken + "\""),
       tokens + "cannot decode string into object"},
      {setTokens_,
       Received("cmd.auth.set_tokens", "object",
                std::string(R"({"access_token":")") + kAccessToken + R"(","expires_in":"soon"})"),
       tokens + "cannot decode string into integer at key expires_in"},
      {setTokens_,
       Received("cmd.auth.set_tokens", "object", R"({"access_token":12345678901234567890})"),
       tokens + "cannot decode number into string at key access_token"},
      {login_,
       Received("cmd.auth.login", "object",
                std::string(R"({"username":"u","password":")") + kPassword + R"(","encrypted":1})"),
       login + "cannot decode number into bool at key encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Offer(c.route, c.msg).Error(), c.error);
  }
  EXPECT_EQ(app_->Calls("Authorize"), 0);
  EXPECT_EQ(app_->Calls("Login"), 0);
  // Each of the four decode failures writes exactly one line starting with error Process incoming
  // msg, so the count equals cases.size().
  EXPECT_EQ(logs_.CountPrefix("error Process incoming msg"), cases.size());
  ExpectNoCredentialLogged();
}

TEST_F(AuthRoutesTest, FailingAuthorizeIsReportedAndLoggedWithoutTheTokens) {
  // FailWith does not touch the lifecycle, so the state is preset here; the report shows it next
  // to the generic error_text.
  lifecycle_->SetAuthState("NOT_AUTHENTICATED");
  app_->FailWith("Authorize", std::string("supplier refused ") + kAccessToken + " and " +
                                  kRefreshToken + R"( in {"access_token":"x"})");
  Outcome out = Offer(setTokens_, Received("cmd.auth.set_tokens", "object", kTokens));
  EXPECT_EQ(out.Value().dump(),
            R"({"status":"NOT_AUTHENTICATED","error_text":"failed to authorize","error_code":""})");
  // Both tokens in the application's error become <redacted> before logging. The reported
  // error_text stays generic and never carries the error itself.
  EXPECT_EQ(logs_.CountPrefix("error Authorize err: supplier refused <redacted> and <redacted>"),
            1u);
  ExpectNoCredentialLogged();
}

TEST_F(AuthRoutesTest, LoginReportsAFailureOrAStateShortOfSignedIn) {
  struct Case {
    std::string name;
    std::string state;                 // left by the application
    std::optional<std::string> error;  // given by Login
    std::string report;
  };
  // A signed-in state gives no errors key. A state short of AUTHENTICATED adds errors failed to
  // login even when Login succeeded. A Login error also fills error_text.
  const std::vector<Case> cases = {
      {"signed in", "AUTHENTICATED", std::nullopt,
       R"({"status":"AUTHENTICATED","error_text":"","error_code":""})"},
      {"accepted but not signed in", "NOT_AUTHENTICATED", std::nullopt,
       R"({"status":"NOT_AUTHENTICATED","error_text":"","error_code":"","errors":"failed to login"})"},
      {"refused", "NOT_AUTHENTICATED", std::string("wrong password ") + kPassword,
       R"({"status":"NOT_AUTHENTICATED","error_text":"failed to login","error_code":"",)"
       R"("errors":"failed to login"})"},
  };
  const std::string body =
      std::string(R"({"username":"ann","password":")") + kPassword + R"(","encrypted":true})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case makes the log count below belong to this case only.
    logs_.Clear();
    Leaves("Login", c.state, c.error);
    Outcome out = Offer(login_, Received("cmd.auth.login", "object", body));
    EXPECT_EQ(out.reply["type"], "evt.auth.status_report");
    EXPECT_EQ(out.Value().dump(), c.report);
    EXPECT_EQ(logs_.Count("error Login err: wrong password <redacted>"), c.error ? 1u : 0u);
  }
  // Every case sent the same body, so the credentials last received are its decoded username,
  // password and encrypted flag.
  EXPECT_EQ(app_->login, (LoginCredentials{"ann", kPassword, true}));
  ExpectNoCredentialLogged();
}

TEST_F(AuthRoutesTest, LogoutReportsTheStateTheApplicationLeft) {
  lifecycle_->SetAuthState("AUTHENTICATED");
  // The report shows NOT_AUTHENTICATED, the state the application left, not the AUTHENTICATED set
  // before, with error_text failed to logout.
  Leaves("Logout", "NOT_AUTHENTICATED", "cannot clear the token");
  // The value is not read.
  Outcome failed = Offer(logout_, Received("cmd.auth.logout", "int", "7"));
  EXPECT_EQ(failed.Value().dump(),
            R"({"status":"NOT_AUTHENTICATED","error_text":"failed to logout","error_code":""})");
  EXPECT_EQ(logs_.Count("error Logout err: cannot clear the token"), 1u);

  Leaves("Logout", "NOT_AUTHENTICATED");
  EXPECT_EQ(Offer(logout_, Received("cmd.auth.logout", "null", "null")).Value().dump(),
            R"({"status":"NOT_AUTHENTICATED","error_text":"","error_code":""})");
}

// A route takes a message only when every voter accepts it; the loop stops at the first refusal.
bool Takes(const RoutingPtr& route, const kovobus::Message& msg) {
  for (const auto& voter : route->voters) {
    if (!voter->Vote(msg)) return false;
  }
  return true;
}

TEST_F(AuthRoutesTest, RoutesTakeOnlyTheirCommandAndShareTheOperationLock) {
  const std::vector<std::pair<RoutingPtr, kovobus::Message>> commands = {
      {login_, Received("cmd.auth.login", "object", R"({"username":"u"})")},
      {setTokens_, Received("cmd.auth.set_tokens", "object", R"({"access_token":"t"})")},
      {logout_, Received("cmd.auth.logout", "null", "null")},
  };
  for (const auto& [route, msg] : commands) {
    SCOPED_TRACE(msg.Payload->Interface);
    for (const auto& [other, otherMsg] : commands) {
      EXPECT_EQ(Takes(route, otherMsg), route == other);
    }
    // Same interface but service enmira_2: the service name alone makes the route refuse it.
    EXPECT_FALSE(Takes(route, Received(msg.Payload->Interface, "null", "null", "enmira_2")));

    // Holding the shared lock from outside makes each route skip its message with an error and
    // without calling the application, as the final sum of calls confirms.
    ASSERT_TRUE(lock_->Lock());
    EXPECT_EQ(Offer(route, msg).Error(), "another operation is already running, skipping message");
    lock_->Unlock();
  }
  EXPECT_EQ(app_->Calls("Login") + app_->Calls("Authorize") + app_->Calls("Logout"), 0);
}

TEST(AuthEndpoints, BetaSelectsTheTestSystemAndAnythingElseProduction) {
  struct Case {
    std::string environment;
    bool beta;
  };
  // Only the exact lowercase string beta selects the beta endpoints. The match is case-sensitive
  // and does not trim spaces, and an empty name gives production.
  const std::vector<Case> cases = {
      {"beta", true}, {"Beta", false}, {"BETA", false},
      {"", false},    {"prod", false}, {" beta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.environment + "\"");
    EXPECT_EQ(ProxyURL(c.environment), c.beta ? kProxyURLBeta : kProxyURLProduction);
    EXPECT_EQ(ProxyCallbackURL(c.environment),
              c.beta ? kProxyCallbackURLBeta : kProxyCallbackURLProduction);
  }
  // If the beta and production constants were equal, every case above would pass whatever ProxyURL
  // chose.
  EXPECT_NE(kProxyURLBeta, kProxyURLProduction);
  EXPECT_NE(kProxyCallbackURLBeta, kProxyCallbackURLProduction);
}

}  // namespace
}  // namespace plinth::auth
