// The adapter's application against the real supplier peer, a real broker
// and the real configuration, registry and stream.
#include "internal/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "framework/app/fake_app.h"
#include "framework/app/routes.h"
#include "framework/auth/endpoints.h"
#include "internal/app/app_fixture.h"
#include "kovobus/util/time_format.h"

namespace plinth::lifecycle {
// Lets GoogleTest print an AppStateT in failure messages as the four states joined by slashes
// instead of raw bytes. It is declared in the type's own namespace so that argument-dependent
// lookup finds it.
inline std::ostream& operator<<(std::ostream& os, const AppStateT& s) {
  return os << s.Health << "/" << s.Connection << "/" << s.Config << "/" << s.Auth;
}
}  // namespace plinth::lifecycle

namespace enmira::app::apptest {
namespace {

namespace lc = plinth::lifecycle;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Homes = std::vector<json>;
using Ids = std::vector<std::string>;

// Builds an expected AppStateT from four strings in aggregate order, so that each comparison below
// reads as one row of states.
lc::AppStateT States(std::string_view health, std::string_view connection, std::string_view config,
                     std::string_view auth) {
  return {std::string(health), std::string(connection), std::string(config), std::string(auth)};
}

// What the configure route hands over: a fresh record with `value` decoded over it.
kovobus::Result<> ConfigureWith(App& app, const json& value) {
  // The record comes from the same factory the configure route uses, so Configure receives the
  // record type it accepts in production and not a hand-built one.
  auto record = plinth::app::RecordFactory<config::Config>(config::Service::Factory)();
  // A decode failure is returned as it is, and Configure is then never called.
  if (auto decoded = record->Decode(plinth::storage::RecordJson::parse(value.dump())); !decoded) {
    return decoded;
  }
  return app.Configure(*record);
}

// The seconds `text` (RFC 3339) lies after kStart.
std::int64_t SecondsAfterStart(const std::string& text) {
  // For example, a text one hour after kStart parses and yields 3600.
  auto at = kovobus::ParseRFC3339(text);
  EXPECT_TRUE(at.has_value()) << text;
  // If parsing fails, the EXPECT above records the failure, and value_or(kStart) yields 0 so the
  // test goes on with a definite number.
  return std::chrono::duration_cast<std::chrono::seconds>(at.value_or(kStart) - kStart).count();
}

// The largest `expires_in` whose expiry after kStart is representable.
const std::int64_t kLargestExpiry =
    std::chrono::duration_cast<std::chrono::seconds>(kovobus::TimePoint::max() - kStart).count();

// --- The state changes of each operation --------------------------------

TEST_F(ApplicationTest, EachOperationSetsTheStatesOfItsRow) {
  // The token the peer accepts, so that checks and homes fetches made with it succeed.
  const std::string token = peer_->Token();
  // One operation per row: a setup on the fresh world, the operation itself, and the four states
  // it must leave.
  struct Row {
    std::string name;
    std::function<void(World&)> setup;
    std::function<kovobus::Result<>(World&)> op;
    lc::AppStateT want;
  };
  // Writes the token into the configuration only, so the operation starts on an installation that
  // looks signed in without any authorisation having run.
  auto storeToken = [&](World& w) { ASSERT_OK(w.config->SetAccessToken(token)); };
  auto nothing = [](World&) {};
  // Before each row: health "STARTING", connection "NA", configuration
  // "CONFIGURED", authentication "NA", so that every change shows.
  const Row rows[] = {
      {"authorize, connected after the check", nothing,
       [&](World& w) { return w.app->Authorize(Tokens(token)); },
       States("RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED")},
      {"authorize, otherwise", nothing, [&](World& w) { return w.app->Authorize(Tokens("")); },
       States("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED")},
      {"logout", storeToken, [](World& w) { return w.app->Logout(); },
       States("NOT_CONFIGURED", "NA", "NOT_CONFIGURED", "NOT_AUTHENTICATED")},
      {"reset", storeToken, [](World& w) { return w.app->Reset(); },
       States("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED")},
      {"uninstall", storeToken, [](World& w) { return w.app->Uninstall(); },
       States("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED")},
      {"initialize without token", nothing, [](World& w) { return w.app->Initialize(); },
       States("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED")},
      {"initialize with token", storeToken, [](World& w) { return w.app->Initialize(); },
       States("RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED")},
      {"check with token", storeToken, [](World& w) { return w.app->Check(); },
       States("STARTING", "CONNECTED", "CONFIGURED", "AUTHENTICATED")},
      {"check with token, authentication lost",
       [&](World& w) {
         storeToken(w);
         // Marks the authentication as lost before the check. The row expects the check to leave
         // both "LOST" and connection "NA" as they are.
         w.lifecycle->SetAuthState("LOST");
       },
       [](World& w) { return w.app->Check(); }, States("STARTING", "NA", "CONFIGURED", "LOST")},
      {"check without token", nothing, [](World& w) { return w.app->Check(); },
       States("STARTING", "DISCONNECTED", "CONFIGURED", "NOT_AUTHENTICATED")},
      // (Without homes: a thing's stream would set the authentication on its own.)
      {"configure", storeToken,
       [](World& w) {
         return ConfigureWith(*w.app, {{"selected_homes", json::array()}});
       },
       States("STARTING", "NA", "CONFIGURED", "NA")},
  };
  // One home, so an authorisation has a home to select and a thing to make.
  SetHomes({PeerHome("h1", "Flat")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a directory named after it, so no configuration or registry carries over
    // between rows.
    World& w = MakeWorld(row.name);
    w.lifecycle->SetConfigState("CONFIGURED");
    // The setup lambdas use ASSERT_OK, which only returns from the lambda. Wrapping the call stops
    // this row when such an assertion fails.
    ASSERT_NO_FATAL_FAILURE(row.setup(w));
    EXPECT_OK(row.op(w));
    // The states are read once the operation has returned, so the rows describe what each
    // operation has settled by then.
    EXPECT_EQ(w.States(), row.want);
    // Destroys the world before the next row, which stops its stream manager and stream client.
    DropWorld(w);
  }
  // A fresh installation checks its connection once an hour.
  EXPECT_EQ(MakeWorld("interval").app->CheckInterval(), std::chrono::hours(1));
}

// --- Authorisation ---------------------------------------------------------

TEST_F(ApplicationTest, AuthorizeSelectsTheOnlyHomeOfTheAccount) {
  // homesFail makes the peer fail its next answer, which here is the homes fetch of the
  // authorisation.
  struct Row {
    std::string name;
    Homes homes;
    bool homesFail;
    Ids selection;
    Ids things;
  };
  const Row rows[] = {
      // The supplier's id is trimmed; the thing's ID and address are the trimmed id.
      {"one home", {PeerHome(" h1 ", "Flat")}, false, {"h1"}, {"h1"}},
      {"two homes", {PeerHome("h1", "Flat"), PeerHome("h2", "House")}, false, {}, {}},
      {"no homes", {}, false, {}, {}},
      {"homes unavailable", {PeerHome("h1", "Flat")}, true, {}, {}},
  };
  const std::string token = peer_->Token();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetHomes(row.homes);
    // The fault is queued before the world is built, and the row expects it to land on the
    // authorisation's homes fetch: the error line must appear exactly once.
    if (row.homesFail) ASSERT_OK(peer_->FailNext(testing_support::Fault::Answer(500, "down")));
    World& w = MakeWorld(row.name);
    // Drains the broker and clears the log, so the inclusion reports and log lines below come only
    // from the authorisation.
    Drain();
    logs_.Clear();

    ASSERT_OK(w.app->Authorize(Tokens(token)));
    EXPECT_EQ(w.config->SelectedHomes(), row.selection);
    EXPECT_EQ(w.ThingAddresses(), row.things);
    // Every row ends in the same states, even when the homes cannot be fetched. A failed homes
    // fetch is only logged and does not fail the authorisation.
    EXPECT_EQ(w.States(), States("RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED"));
    EXPECT_EQ(logs_.Count("error authorize: failed to retrieve available homes"),
              row.homesFail ? 1u : 0u);
    // There is one inclusion report per thing made: one in the single-home row and none otherwise.
    auto included = DrainOfType("evt.thing.inclusion_report");
    ASSERT_EQ(included.size(), row.things.size());
    if (!row.things.empty()) {
      EXPECT_EQ(included[0].val()["address"], "h1");
      EXPECT_EQ(included[0].val()["device_id"], "h1");
      // The registry is persisted in data/adapter.json, keyed by address. The thing's info carries
      // the device id and the supplier's nickname as product label.
      auto registry = json::parse(testing_support::ReadFile(w.dir_ / "data" / "adapter.json"));
      EXPECT_EQ(registry["things"]["h1"]["info"],
                json({{"device_id", "h1"}, {"product_label", "Flat"}}));
      // The thing's home is subscribed on the live stream with the new token.
      ASSERT_OK(peer_->WaitForSubscriptions(1));
    }
    DropWorld(w);
  }
  // Checked once after all rows, over every log line captured during the test.
  ExpectNoSecretLogged({token, "refresh-secret-0123"});
}

// The ManagerProbe counts each reconnect request, which shows whether an authorisation counted as
// a token rotation.
TEST_F(ApplicationTest, ARotatedAccessTokenRenewsTheStreamAndTheSameOneDoesNot) {
  SetHomes({PeerHome("h1", "Flat")});
  World& w = MakeWorld();
  const std::string first = peer_->Token();
  ASSERT_OK(w.app->Authorize(Tokens(first)));
  // The probe saw exactly one request here, and it went through at once because nothing held it.
  EXPECT_EQ(w.manager->Reconnects(), 1);  // from none to the first token
  ASSERT_OK(peer_->WaitForSubscriptions(1));
  ASSERT_OK(peer_->WaitForOpenConnections(1));

  // The same token a second time is no rotation, so the count stays at one.
  ASSERT_OK(w.app->Authorize(Tokens(first)));
  EXPECT_EQ(w.manager->Reconnects(), 1);
  // This snapshot of the connection_init messages makes index before.size() below the first
  // sign-in after the rotation.
  ASSERT_OK_AND_ASSIGN(auto before, peer_->ClientMessages("connection_init"));

  const std::string second = "rotated-access-token-4711";
  // The peer must accept the new token before the authorisation. Otherwise the renewed connection
  // would be refused.
  ASSERT_OK(peer_->SetToken(second));
  ASSERT_OK(w.app->Authorize(Tokens(second)));
  EXPECT_EQ(w.manager->Reconnects(), 2);
  // The line appears twice: once for the change from no token to the first, and once for the
  // change to the second. The repeated first token logs nothing.
  EXPECT_EQ(logs_.Count("info application: access token rotated, triggering stream reconnect to "
                        "pick up new token"),
            2u);
  // The renewed connection signs in with the new token and subscribes again.
  ASSERT_OK_AND_ASSIGN(auto inits,
                       peer_->WaitForClientMessages("connection_init", before.size() + 1));
  // The first sign-in sent after the snapshot is the renewed connection.
  const auto& renewed = inits[before.size()];
  EXPECT_NE(renewed.raw.find(second), std::string::npos);
  ASSERT_OK_AND_ASSIGN(auto open, peer_->WaitForOpenConnections(1));
  // The only open connection is the renewed one, so the earlier connection was closed.
  EXPECT_EQ(open[0].id, renewed.connection);
  ASSERT_OK_AND_ASSIGN(auto subs, peer_->WaitForSubscriptions(1));
  // The home is subscribed again on the renewed connection and not on the old one.
  EXPECT_EQ(subs[0].connection, open[0].id);
  EXPECT_EQ(w.config->AccessToken(), second);

  ExpectNoSecretLogged({first, second, "refresh-secret-0123"});
}

// Tokens with an empty part, over an installation that has both tokens.
TEST_F(ApplicationTest, AnEmptyTokenOfAnAuthorisation) {
  // With no homes there is no thing whose stream could set the authentication state, so that state
  // comes from the authorisation and its check alone.
  SetHomes({});
  const std::string token = peer_->Token();
  const std::string storedRefresh = "stored-refresh-4242";
  struct Row {
    std::string name;
    plinth::auth::OAuth2TokenResponse tokens;
    std::string wantAccess, wantRefresh;
    std::string wantAuth;
  };
  // In the first row, the default refresh token of Tokens replaces the stored one. In the second,
  // the empty refresh token keeps the stored one.
  const Row rows[] = {
      // The empty access token is stored as it came; it renews nothing and
      // signs nothing in, so the check finds no token.
      {"empty access token", Tokens(""), "", "refresh-secret-0123", "NOT_AUTHENTICATED"},
      {"empty refresh token", Tokens(token, 3600, ""), token, storedRefresh, "AUTHENTICATED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World& w = MakeWorld(row.name);
    // Both tokens are stored before the operation, so each row shows which part the empty value
    // overwrote.
    ASSERT_OK(w.config->SetAccessToken(token));
    ASSERT_OK(w.config->SetRefreshToken(storedRefresh));

    ASSERT_OK(w.app->Authorize(row.tokens));
    // No reconnect in either row. The empty access token renews nothing, and in the second row the
    // access token equals the stored one.
    EXPECT_EQ(w.manager->Reconnects(), 0);
    EXPECT_EQ(w.config->AccessToken(), row.wantAccess);
    EXPECT_EQ(w.config->RefreshToken(), row.wantRefresh);
    // Reading the file confirms that what the next start reads matches the in-memory
    // configuration.
    const json file = w.ConfigFile();
    EXPECT_EQ(file["access_token"], row.wantAccess);
    EXPECT_EQ(file["refresh_token"], row.wantRefresh);
    EXPECT_EQ(w.lifecycle->AuthState(), row.wantAuth);
    DropWorld(w);
  }
  ExpectNoSecretLogged({token, storedRefresh, "refresh-secret-0123"});
}

// The steps run in order on one world. Each rejected lifetime leaves the expiry stored by the
// first step, 3600 seconds after kStart, because the manual clock never moves.
TEST_F(ApplicationTest, TokenExpiryIsStoredOnlyForAPositiveRepresentableLifetime) {
  SetHomes({});
  World& w = MakeWorld();
  const std::string token = peer_->Token();
  struct Step {
    std::int64_t expiresIn;
    std::int64_t wantAfterStart;  // of the stored expiry
    bool warned;                  // the failure to persist was logged
  };
  // Zero and negative lifetimes are dropped silently. The two lifetimes past the last
  // representable time point are dropped with a warning, and the largest representable one is
  // stored exactly.
  const Step steps[] = {
      {3600, 3600, false},
      {0, 3600, false},  // nothing stored, the old expiry stays
      {-5, 3600, false},
      {std::numeric_limits<std::int64_t>::max(), 3600, true},
      {kLargestExpiry + 1, 3600, true},
      {kLargestExpiry, kLargestExpiry, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expiresIn);
    // Cleared per step, so the warning count belongs to this step only.
    logs_.Clear();
    ASSERT_OK(w.app->Authorize(Tokens(token, step.expiresIn)));
    // As the next start reads it.
    EXPECT_EQ(SecondsAfterStart(w.ConfigFile()["token_expires_at"].get<std::string>()),
              step.wantAfterStart);
    // At most one warning per step: an overflowing lifetime is reported once.
    auto warnings = logs_.WithMessage("application: failed to persist token expiry");
    ASSERT_EQ(warnings.size(), step.warned ? 1u : 0u);
    if (step.warned) {
      EXPECT_EQ(warnings[0].level, kovobus::log::Level::kWarn);
      // The warning's error field tells that the time is out of range.
      EXPECT_THAT(warnings[0].fields["error"], HasSubstr("out of range"));
    }
    // The authorisation itself goes on.
    EXPECT_EQ(w.lifecycle->AuthState(), "AUTHENTICATED");
  }
}

// TokenExpiry adds the lifetime in seconds to the given time. It yields a text only for a positive
// lifetime whose sum still fits in a TimePoint.
TEST(ApplicationTokenExpiry, SaturatesAndReadsBack) {
  struct Row {
    std::int64_t expiresIn;
    bool ok;
  };
  const Row rows[] = {
      {1, true},
      {3600, true},
      {std::int64_t{1} << 31, true},  // past 2038: no 32-bit time_t on the way
      {kLargestExpiry, true},
      {kLargestExpiry + 1, false},
      {std::numeric_limits<std::int64_t>::max(), false},
      {0, false},
      {-1, false},
      {std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expiresIn);
    auto expiry = TokenExpiry(kStart, row.expiresIn);
    ASSERT_EQ(expiry.has_value(), row.ok);
    if (row.ok) {
      // Reading the text back gives the lifetime again, so no precision is lost, up to and
      // including kLargestExpiry.
      EXPECT_EQ(SecondsAfterStart(*expiry), row.expiresIn);
    }
  }
}

// --- Sign-out, configuration, reset, uninstall -----------------------------

TEST_F(ApplicationTest, LogoutClearsTheTokensAndKeepsTheHomes) {
  // One home, so the logout is seen to keep both the selection and the thing.
  SetHomes({PeerHome("h1", "Flat")});
  // The stream's renewal after the logout waits long: its refusal of the
  // empty token would mark the authentication lost on its own time.
  World& w = MakeWorld("w", Opts([](WorldOptions& o) { o.streamBackoff = 1h; }));
  const std::string token = peer_->Token();
  // The authorisation selects the only home and makes its thing, which the logout must leave in
  // place.
  ASSERT_OK(w.app->Authorize(Tokens(token)));
  // The stream is signed in before the logout: a sign-in still under way
  // would set "AUTHENTICATED" after it.
  ASSERT_OK(peer_->WaitForSubscriptions(1));
  // Taken after the authorisation's own reconnect, so the logout's request is counted alone.
  const int reconnects = w.manager->Reconnects();

  // The logout requests exactly one reconnect, which renews the stream without a token.
  ASSERT_OK(w.app->Logout());
  EXPECT_EQ(w.manager->Reconnects(), reconnects + 1);
  const json file = w.ConfigFile();
  // The access token stays in the file as an empty string, while the refresh token and the expiry
  // are removed altogether.
  EXPECT_EQ(file["access_token"], "");
  EXPECT_FALSE(file.contains("refresh_token"));
  EXPECT_FALSE(file.contains("token_expires_at"));
  EXPECT_EQ(file["selected_homes"], json({"h1"}));
  EXPECT_EQ(w.ThingAddresses(), Ids({"h1"}));
  // The connection stays "CONNECTED" from the authorisation's check: the logout itself does not
  // change the connection state.
  EXPECT_EQ(w.States(),
            States("NOT_CONFIGURED", "CONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED"));
  ExpectNoSecretLogged({token, "refresh-secret-0123"});
}

// The steps run on one world, each configuring over the result of the one before.
TEST_F(ApplicationTest, ConfigureMakesTheThingsOfTheSelectedHomes) {
  // The supplier's order decides the order of selection and things.
  SetHomes({PeerHome("h2", "House"), PeerHome(" h1 ", "Flat")});
  World& w = MakeWorld();
  // A token, so that each configuration can fetch the supplier's homes.
  ASSERT_OK(w.config->SetAccessToken(peer_->Token()));
  struct Step {
    json value;  // the configuration message's object
    Ids want;    // selection and things
  };
  const Step steps[] = {
      {{{"selected_homes", {"h1"}}}, {"h1"}},
      {{{"selected_homes", {"h1", "ghost", "h2"}}}, {"h2", "h1"}},  // unknown ids are dropped
      {{{"selected_homes", json::array()}}, {}},
      {{{"selected_homes", {"h2"}}}, {"h2"}},
      {{{"selected_homes", {" h2"}}}, {}},  // compared exactly with the trimmed ids
      {{{"selected_homes", {"h1"}}}, {"h1"}},
      {json::object(), {}},  // no list at all selects nothing, as an empty one
  };
  // Each step is traced by its JSON text, so a failure names the configuration that caused it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value.dump());
    ASSERT_OK(ConfigureWith(*w.app, step.value));
    EXPECT_EQ(w.config->SelectedHomes(), step.want);
    // The persisted list keeps the same order as the selection in memory.
    EXPECT_EQ(w.ConfigFile()["selected_homes"], json(step.want));
    auto things = w.ThingAddresses();
    // Only the set of things is compared, so the order in which the registry lists them is not
    // asserted.
    std::sort(things.begin(), things.end());
    auto want = step.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(things, want);
  }
  // The requested ids are logged as they came.
  auto lines = logs_.WithMessage("application: configure");
  ASSERT_EQ(lines.size(), std::size(steps));
  EXPECT_EQ(lines[1].fields["selected_homes"], "[h1 ghost h2]");
  EXPECT_EQ(lines[6].fields["selected_homes"], "[]");
}

// A configuration record of some other service.
struct OtherConfig {
  // The one field, written and read under the key "name".
  std::string Name;
};
// These serialisation hooks, found by argument-dependent lookup, let
// plinth::app::Record<OtherConfig> be built as a record of another type.
void to_json(plinth::storage::RecordJson& j, const OtherConfig& c) { j = {{"name", c.Name}}; }
void from_json(const plinth::storage::RecordJson& j, OtherConfig& c) {
  plinth::storage::ReadKey(j, "name", c.Name);
}

// Four failures in order on one world. Each broken save is repaired before the next stage, so that
// each stage fails for its own reason only.
TEST_F(ApplicationTest, ConfigureFailures) {
  SetHomes({PeerHome("h1", "Flat")});
  World& w = MakeWorld();
  ASSERT_OK(w.config->SetAccessToken(peer_->Token()));

  // Another service's record.
  auto failed = w.app->Configure(plinth::app::Record<OtherConfig>{});
  // The wrong record type is rejected before anything is fetched or stored.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "received an invalid configuration");
  // Matched by prefix, because the received type's name continues past the namespace shown here.
  EXPECT_EQ(logs_.CountPrefix("error application: invalid config received, should be of "
                              "plinth::app::Record<enmira::config::Config> type, received "
                              "plinth::app::Record<enmira::app::apptest::"),
            1u);

  // The supplier does not answer.
  ASSERT_OK(peer_->FailNext(testing_support::Fault::Answer(503, "maintenance")));
  // The 503 fault lands on the configure's homes fetch. The error keeps the fetch failure after
  // its prefix, and no thing is made.
  failed = ConfigureWith(*w.app, {{"selected_homes", {"h1"}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("configure: failed to fetch homes: "));
  EXPECT_THAT(w.ThingAddresses(), IsEmpty());

  // The selection cannot be stored: no thing is made.
  w.BreakSaves("config.json");
  failed = ConfigureWith(*w.app, {{"selected_homes", {"h1"}}});
  ASSERT_FALSE(failed.has_value());
  // The selection is saved before things are made, so a failed save leaves no thing behind.
  EXPECT_EQ(failed.error().Text(), "failed to set homes");
  EXPECT_THAT(w.ThingAddresses(), IsEmpty());
  EXPECT_EQ(logs_.WithMessage("application: failed to set homes").size(), 1u);
  w.RepairSaves("config.json");

  // The registry cannot be stored: the selection is stored all the same.
  w.BreakSaves("adapter.json");
  failed = ConfigureWith(*w.app, {{"selected_homes", {"h1"}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to ensure things");
  // The selection was stored before making things failed, and it stays stored.
  EXPECT_EQ(w.ConfigFile()["selected_homes"], json({"h1"}));
  EXPECT_EQ(logs_.WithMessage("application: failed to ensure things").size(), 1u);
  w.RepairSaves("adapter.json");
}

TEST_F(ApplicationTest, TokensThatCannotBeStoredChangeNothingElse) {
  World& w = MakeWorld();
  const std::string token = peer_->Token();
  const std::string another = "another-token-0815";
  ASSERT_OK(w.config->SetAccessToken(token));
  // A check first sets the states, so a failed operation can be shown to leave them unchanged.
  ASSERT_OK(w.app->Check());
  const auto before = w.States();
  // Saves of the configuration fail from here on, until a row repairs them.
  w.BreakSaves("config.json");

  struct Row {
    std::string name;
    bool repair;  // the saves work again before the operation
    std::function<kovobus::Result<>()> op;
    bool wantFail;
    int wantReconnects;  // in all, so far
    std::string wantToken;
  };
  // wantReconnects counts all requests so far: the two failing rows request none.
  const Row rows[] = {
      {"authorize", false, [&] { return w.app->Authorize(Tokens(another)); }, true, 0, token},
      {"logout", false, [&] { return w.app->Logout(); }, true, 0, token},
      // The failed attempt left the old token: the same new one is a rotation.
      {"authorize again, saves repaired", true, [&] { return w.app->Authorize(Tokens(another)); },
       false, 1, another},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.repair) w.RepairSaves("config.json");
    logs_.Clear();
    // The operation runs after any repair, with this row's log lines only.
    auto result = row.op();
    EXPECT_EQ(w.manager->Reconnects(), row.wantReconnects);
    // After a failure the in-memory token is still the old one, which is why the third row counts
    // as a rotation.
    EXPECT_EQ(w.config->AccessToken(), row.wantToken);
    if (!row.wantFail) {
      EXPECT_OK(result);
      // On success the file holds the token that is in memory.
      EXPECT_EQ(w.ConfigFile()["access_token"], row.wantToken);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "failed to persist the configuration");
    EXPECT_EQ(logs_.WithMessage("application: failed to persist the configuration").size(), 1u);
    // A failure to persist leaves the lifecycle states as they were before.
    EXPECT_EQ(w.States(), before);
  }
  ExpectNoSecretLogged({token, another});
}

TEST_F(ApplicationTest, ResetDestroysTheThingsAndRestoresTheDefaults) {
  SetHomes({PeerHome("h1", "Flat")});
  World& w = MakeWorld();
  ASSERT_OK(w.app->Authorize(Tokens(peer_->Token())));
  // The client id is changed so that the reset can be seen to restore it from the defaults file.
  ASSERT_OK(w.config->SetClientID("changed-client"));
  // Drained so that the one exclusion report below comes from the reset.
  Drain();

  ASSERT_OK(w.app->Reset());
  auto excluded = DrainOfType("evt.thing.exclusion_report");
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].val()["address"], "h1");
  EXPECT_THAT(w.ThingAddresses(), IsEmpty());
  EXPECT_EQ(w.config->AccessToken(), "");
  EXPECT_EQ(w.config->RefreshToken(), "");
  EXPECT_THAT(w.config->SelectedHomes(), IsEmpty());
  EXPECT_EQ(w.config->ClientID(), "enmira-client");  // from the defaults file
  // The reset removes the persisted configuration file, so the next start reads the defaults
  // again.
  EXPECT_FALSE(std::filesystem::exists(w.dir_ / "data" / "config.json"));
  EXPECT_EQ(w.States(),
            States("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED"));
  EXPECT_THAT(logs_.Lines(), ::testing::Contains("info application: reset"));
}

TEST_F(ApplicationTest, ResetWithoutADefaultsFileKeepsTheConfiguration) {
  SetHomes({PeerHome("h1", "Flat")});
  // Without a defaults file, the world sets its configuration directly, and the reset then has
  // nothing to restore from.
  World& w = MakeWorld("w", Opts([](WorldOptions& o) { o.configDefaults = false; }));
  ASSERT_OK(w.app->Authorize(Tokens(peer_->Token())));
  const auto before = w.States();

  // The things are destroyed before the configuration reset is tried, so that step cannot be
  // undone when the reset fails.
  auto failed = w.app->Reset();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to reset configuration");
  EXPECT_EQ(logs_.WithMessage("application: failed to reset configuration").size(), 1u);
  // The things went first; the configuration and the states stay.
  EXPECT_THAT(w.ThingAddresses(), IsEmpty());
  // The access token set by the authorisation is still there.
  EXPECT_EQ(w.config->AccessToken(), peer_->Token());
  EXPECT_EQ(w.States(), before);
}

TEST_F(ApplicationTest, UninstallRunsAfterAFailingCleanUp) {
  SetHomes({PeerHome("h1", "Flat")});
  const std::string token = peer_->Token();
  struct Row {
    std::string name;
    bool registryBroken;  // the uninstall's destroy fails too
    std::string wantStatus, wantError;
  };
  const Row rows[] = {
      {"uninstall succeeds", false, "ok", ""},
      {"uninstall cannot save the registry", true, "error",
       "configure the app err: failed to destroy all things"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World& w = MakeWorld(row.name);
    ASSERT_OK(w.app->Authorize(Tokens(token)));
    ASSERT_EQ(w.ThingAddresses(), Ids({"h1"}));
    logs_.Clear();
    // A clean-up that always fails. The route still goes on to the uninstall after it.
    plinth::app::CleanUpFn cleanUp = [] { return kovobus::Result<>(kovobus::Failf("not now")); };
    // Breaks saves of the registry, so the uninstall's destroy of all things fails as well.
    if (row.registryBroken) w.BreakSaves("adapter.json");
    // The route is built as a production route is, over this world's lifecycle and app.
    auto route = plinth::app::RouteCmdAppUninstall("enmira", w.lifecycle, w.app,
                                                   plinth::NewMessageHandlerLocker(), cleanUp);
    // Offer delivers the message to the route and captures the reply it publishes.
    auto outcome = plinth::app::testing::Offer(
        route, plinth::app::testing::Received("cmd.app.uninstall", "null", "null"));
    ASSERT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.reply["type"], "evt.app.uninstall_report");
    EXPECT_EQ(outcome.Value()["op_status"], row.wantStatus);
    EXPECT_EQ(outcome.Value()["op_error"], row.wantError);
    // Both rows log the failed clean-up exactly once.
    EXPECT_EQ(logs_.Count("error Exclude all things err: not now"), 1u);
    if (row.registryBroken) {
      // Nothing is reset after a failed destroy.
      EXPECT_EQ(logs_.WithMessage("application: failed to destroy all things").size(), 1u);
      EXPECT_EQ(w.config->AccessToken(), token);
      // The health stays "RUNNING", because no reset ran after the failed destroy.
      EXPECT_EQ(w.lifecycle->AppHealth(), "RUNNING");
      w.RepairSaves("adapter.json");
    } else {
      EXPECT_THAT(logs_.Lines(), ::testing::IsSupersetOf(
                                     {"info application: uninstall", "info application: reset"}));
      EXPECT_THAT(w.ThingAddresses(), IsEmpty());
      EXPECT_EQ(w.config->AccessToken(), "");
      // The report carries the four states after the reset, keyed as the route writes them.
      EXPECT_EQ(outcome.Value()["app_state"],
                plinth::storage::RecordJson::parse(
                    R"({"app":"NOT_CONFIGURED","connection":"DISCONNECTED",)"
                    R"("config":"NOT_CONFIGURED","auth":"NOT_AUTHENTICATED"})"));
    }
    DropWorld(w);
  }
}

// --- Initialisation --------------------------------------------------------

TEST_F(ApplicationTest, InitializeRestoresTheThingsOfTheSelection) {
  struct Row {
    std::string name;
    Homes homes;
    bool homesFail;
    Ids selection;
    Ids wantThings;
    std::vector<std::string> wantLines;
  };
  const Row rows[] = {
      {"registry lost",
       {PeerHome("h1", "Flat")},
       false,
       {"h1"},
       {"h1"},
       {"info Initialized 0 things:",
        "info No things initialized but 1 homes selected, attempting to re-register things",
        "info Re-registered 1 things", "info [1] address=h1 services=1"}},
      {"selection unknown to the supplier",
       {PeerHome("h1", "Flat")},
       false,
       {"h7", "h8"},
       {},
       {"warning Selected homes [h7 h8] not found in available homes, things may be missing"}},
      {"homes unavailable",
       {PeerHome("h1", "Flat")},
       true,
       {"h1"},
       {},
       {"warning Failed to retrieve homes during initialization, things may be missing"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetHomes(row.homes);
    if (row.homesFail) ASSERT_OK(peer_->FailNext(testing_support::Fault::Answer(500, "down")));
    World& w = MakeWorld(row.name);
    // The token and selection are set directly while the registry stays empty, which is the
    // "registry lost" case in the rows.
    ASSERT_OK(w.config->SetAccessToken(peer_->Token()));
    ASSERT_OK(w.config->SetSelectedHomes(row.selection));
    logs_.Clear();

    // Initialisation succeeds even when homes are unknown or cannot be fetched; those cases are
    // only logged.
    ASSERT_OK(w.app->Initialize());
    EXPECT_EQ(w.ThingAddresses(), row.wantThings);
    // A superset match, because initialisation logs more lines than each row lists.
    EXPECT_THAT(logs_.Lines(), ::testing::IsSupersetOf(row.wantLines));
    // All rows end running and connected, with or without things.
    EXPECT_EQ(w.States(), States("RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED"));
    DropWorld(w);
  }
}

TEST_F(ApplicationTest, InitializeAfterARestartBuildsThePersistedThings) {
  SetHomes({PeerHome("h1", "Flat"), PeerHome("h2", "House")});
  {
    // The first world configures two homes, which persists both the selection and the registry.
    World& w = MakeWorld();
    ASSERT_OK(w.config->SetAccessToken(peer_->Token()));
    ASSERT_OK(ConfigureWith(*w.app, {{"selected_homes", {"h1", "h2"}}}));
    DropWorld(w);
  }
  logs_.Clear();

  // The same name reuses the directory, so this world is a restart over the persisted files.
  World& w = MakeWorld();
  ASSERT_OK(w.app->Initialize());
  EXPECT_THAT(logs_.Lines(), ::testing::IsSupersetOf(
                                 {"info Initialized 2 things:", "info [1] address=h1, services=1",
                                  "info [2] address=h2, services=1"}));
  // The registry was found, so the re-registration branch never ran.
  EXPECT_EQ(logs_.CountPrefix("info No things initialized"), 0u);
  EXPECT_EQ(w.States(), States("RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED"));
  // One subscription per restored thing.
  ASSERT_OK(peer_->WaitForSubscriptions(2));
}

TEST_F(ApplicationTest, InitializeFailsWhenTheRegistryCannotBuildItsThings) {
  // A persisted entry whose info no meter thing can read.
  WriteJson(dir_ / "w" / "data" / "adapter.json",
            {{"address_index", 0},
             {"things", {{"h1", {{"id", "h1"}, {"address", "h1"}, {"info", "not an object"}}}}}});
  World& w = MakeWorld();
  ASSERT_OK(w.config->SetAccessToken(peer_->Token()));
  // The thing factory cannot read the string info, so building the thing fails.
  auto failed = w.app->Initialize();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(),
              ::testing::StartsWith("application: failed to initialize things: failed to create "
                                    "thing with address h1: "));
  // The states are the initialisation task's to set.
  EXPECT_EQ(w.lifecycle->AppHealth(), "STARTING");
}

// A reset while the start-up initialisation waits for the supplier's homes
// comes after it: it is not undone by things made from the old selection.
TEST_F(ApplicationTest, ResetDuringTheStartUpHomesFetchIsNotUndone) {
  SetHomes({PeerHome("h1", "Flat")});
  World& w = MakeWorld();
  ASSERT_OK(w.config->SetAccessToken(peer_->Token()));
  ASSERT_OK(w.config->SetSelectedHomes({"h1"}));
  // The peer delays its next answer by a second, which holds the initialisation's homes fetch.
  ASSERT_OK(peer_->FailNext(testing_support::Fault::Slow(1s)));

  kovobus::Result<> initialized;
  // Initialisation runs on its own thread so that the reset can run while the fetch is held.
  std::jthread start([&] { initialized = w.app->Initialize(); });
  // Waits until the fetch has reached the peer, so the reset really comes in the middle of it.
  ASSERT_OK(peer_->WaitForRequests(1));  // the homes fetch is held by the peer
  ASSERT_OK(w.app->Reset());
  start.join();

  // Initialisation itself still succeeds.
  ASSERT_OK(initialized);
  EXPECT_THAT(w.ThingAddresses(), IsEmpty());
  EXPECT_EQ(w.config->AccessToken(), "");
  EXPECT_EQ(w.States(),
            States("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED"));
  // The thing the initialisation made was excluded again.
  std::vector<std::string> reports;
  // All broker messages are drained, and only the inclusion and exclusion reports are kept in
  // their order.
  for (const auto& p : Drain()) {
    if (p.type() == "evt.thing.inclusion_report" || p.type() == "evt.thing.exclusion_report") {
      reports.push_back(p.type());
    }
  }
  EXPECT_THAT(reports, ElementsAre("evt.thing.inclusion_report", "evt.thing.exclusion_report"));
}

// --- Manifest ---------------------------------------------------------------

const plinth::app::AppConfig& SettingOf(const plinth::app::Manifest& m, std::string_view id) {
  // Throws when the setting is missing, so a test fails naming the id instead of dereferencing
  // null.
  const auto* setting = m.GetAppConfig(id);
  if (setting == nullptr) throw std::runtime_error("no setting " + std::string(id));
  return *setting;
}

TEST_F(ApplicationTest, ManifestOfAnAppNotConfigured) {
  World& w = MakeWorld();
  ASSERT_OK(w.config->SetAccessToken(peer_->Token()));
  // The same template, parsed as a manifest, for comparing the settings the application leaves
  // alone.
  const auto tmpl =
      plinth::storage::RecordJson::parse(ManifestTemplate().dump()).get<plinth::app::Manifest>();

  // GetManifest runs the connection check itself, before it fills the manifest.
  ASSERT_OK_AND_ASSIGN(auto manifest, w.app->GetManifest());
  // The check ran and its state is shown.
  EXPECT_EQ(SettingOf(manifest, "connection_state").Val.Default, "CONNECTED");
  EXPECT_TRUE(SettingOf(manifest, "errors").Hidden);
  // Not configured, so the homes setting is served as the template has it.
  EXPECT_EQ(SettingOf(manifest, "selected_homes"), SettingOf(tmpl, "selected_homes"));
  EXPECT_TRUE(manifest.GetUIBlock("reset")->Hidden);
  EXPECT_EQ(SettingOf(manifest, "polling"), SettingOf(tmpl, "polling"));
  // The template's endpoint path is joined onto the base address chosen for an empty environment.
  EXPECT_EQ(manifest.Auth.AuthEndpoint, "https://partners.kestrelova.example/api/enmira/auth");
  EXPECT_EQ(manifest.Auth.RedirectURL, plinth::auth::kProxyCallbackURLProduction);
  // The client id comes from the defaults configuration file.
  EXPECT_EQ(manifest.Auth.ClientID, "enmira-client");
  EXPECT_EQ(manifest.Auth.PartnerID, "enmira");
  // Not configured: the account's homes are not asked for.
  ASSERT_OK_AND_ASSIGN(auto requests, peer_->Requests());
  // The peer saw no request at all, not even the check's.
  EXPECT_THAT(requests, IsEmpty());
}

TEST_F(ApplicationTest, ManifestOfAConfiguredApp) {
  struct Row {
    std::string name;
    std::string environment;
    Homes homes;
    bool homesFail;
    std::string health;
    json wantSelect;  // null: the template's setting, hidden
    bool wantResetShown;
  };
  // Builds one entry of the homes list: the home id as value and the nickname as English label.
  const auto option = [](const std::string& id, const std::string& label) {
    return json{{"val", id}, {"label", {{"en", label}}}};
  };
  // The reset block is shown in the "RUNNING" rows and hidden in the "NOT_CONFIGURED" one. The
  // list keeps the supplier's order and the trimmed ids.
  const Row rows[] = {
      {"two homes",
       "",
       {PeerHome("h2", "House"), PeerHome(" h1 ", "Flat")},
       false,
       "RUNNING",
       {option("h2", "House"), option("h1", "Flat")},
       true},
      {"no homes", "beta", {}, false, "NOT_CONFIGURED", nullptr, false},
      {"homes unavailable", "", {PeerHome("h1", "Flat")}, true, "RUNNING", nullptr, true},
  };
  const auto tmpl =
      plinth::storage::RecordJson::parse(ManifestTemplate().dump()).get<plinth::app::Manifest>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetHomes(row.homes);
    if (row.homesFail) ASSERT_OK(peer_->FailNext(testing_support::Fault::Answer(500, "down")));
    World& w = MakeWorld(row.name, Opts([&](WorldOptions& o) { o.environment = row.environment; }));
    ASSERT_OK(w.config->SetAccessToken(peer_->Token()));
    // The states are set on the lifecycle directly, so GetManifest treats the app as configured
    // with the row's health.
    w.lifecycle->SetConfigState("CONFIGURED");
    w.lifecycle->SetAppHealth(row.health);
    logs_.Clear();

    ASSERT_OK_AND_ASSIGN(auto manifest, w.app->GetManifest());
    const auto& homes = SettingOf(manifest, "selected_homes");
    if (row.homesFail) {
      EXPECT_EQ(homes, SettingOf(tmpl, "selected_homes"));
      EXPECT_EQ(logs_.WithMessage("Unable to retrieve homes for manifest").size(), 1u);
    } else {
      EXPECT_FALSE(homes.Hidden);
      // Compared as JSON, so the "no homes" row expects the list to serialise to null.
      EXPECT_EQ(json::parse(plinth::storage::RecordJson(homes.UI.Select).dump()), row.wantSelect);
    }
    EXPECT_EQ(!manifest.GetUIBlock("reset")->Hidden, row.wantResetShown);
    EXPECT_TRUE(SettingOf(manifest, "errors").Hidden);
    // Only the beta row checks its auth addresses; the others leave the environment empty.
    if (row.environment == "beta") {
      EXPECT_EQ(manifest.Auth.AuthEndpoint,
                "https://partners-beta.kestrelova.example/api/enmira/auth");
      EXPECT_EQ(manifest.Auth.RedirectURL, plinth::auth::kProxyCallbackURLBeta);
    }
    DropWorld(w);
  }
}

TEST_F(ApplicationTest, ManifestTemplateProblems) {
  World& missing = MakeWorld("missing", Opts([](WorldOptions& o) { o.manifestTemplate = false; }));
  // Without a template file, there is no manifest at all.
  auto failed = missing.app->GetManifest();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to load the template");
  EXPECT_EQ(logs_.WithMessage("application: failed to load the template").size(), 1u);

  // A template without the entries the application adjusts is served as it is.
  World& bare = MakeWorld("bare", Opts([](WorldOptions& o) { o.manifestTemplate = false; }));
  // The minimal template is written after the world exists, and GetManifest reads it when asked.
  WriteJson(bare.dir_ / "defaults" / "app-manifest.json",
            {{"auth", {{"auth_endpoint", "login"}}}, {"init_flow", {"auth"}}});
  bare.lifecycle->SetAppHealth("RUNNING");
  ASSERT_OK_AND_ASSIGN(auto manifest, bare.app->GetManifest());
  // The template has no configs, and none are added.
  EXPECT_THAT(manifest.Configs, IsEmpty());
  EXPECT_EQ(manifest.Auth.AuthEndpoint, "https://partners.kestrelova.example/api/login");
  // The missing entries are each logged as a warning, and three warnings carry this prefix.
  EXPECT_EQ(logs_.CountPrefix("warning application: the manifest template has no "), 3u);
}

// A connection check that outlives the manifest time-out: here it waits for
// a logout whose stream reconnect is held up.
TEST_F(ApplicationTest, ManifestDoesNotWaitPastItsTimeOutForTheConnectionCheck) {
  World& w = MakeWorld();
  ASSERT_OK(w.config->SetAccessToken(peer_->Token()));
  // A first check, so the connection is "CONNECTED" before the late check begins.
  ASSERT_OK(w.app->Check());
  ASSERT_EQ(w.lifecycle->ConnectionState(), "CONNECTED");

  // Set by the two threads, and read only after they are joined.
  kovobus::Result<> loggedOut;
  kovobus::Result<plinth::app::Manifest> manifest = kovobus::Failf("not asked");
  std::promise<void> answered;
  std::jthread logout, request;
  // Declared after the threads, so gone before they are joined: a failed
  // assertion does not leave them waiting for each other.
  struct Release {
    ManagerProbe& manager;
    ~Release() { manager.Release(); }
  } release{*w.manager};

  // From here on, the logout's reconnect request blocks inside the probe until it is released.
  w.manager->Hold();
  logout = std::jthread([&] { loggedOut = w.app->Logout(); });
  // The logout has reached its reconnect request and now waits there.
  ASSERT_TRUE(w.manager->WaitForReconnects(1));
  request = std::jthread([&] {
    manifest = w.app->GetManifest();
    answered.set_value();
  });
  // Waits until the manifest request sleeps on the manual clock for exactly the manifest timeout.
  ASSERT_TRUE(w.clock.WaitForSleeper([](auto left) { return left == kManifestTimeout; }, kWait));
  // Advancing the manual clock ends that wait without any real delay.
  w.clock.Advance(kManifestTimeout);
  // Answered while the check still waits for the logout.
  ASSERT_EQ(answered.get_future().wait_for(kWait), std::future_status::ready);
  request.join();

  ASSERT_OK(manifest);
  // A check that times out is taken as disconnected, both in the manifest and in the lifecycle.
  EXPECT_EQ(SettingOf(*manifest, "connection_state").Val.Default, "DISCONNECTED");
  EXPECT_EQ(w.lifecycle->ConnectionState(), "DISCONNECTED");
  EXPECT_EQ(logs_.Count("warning application: check of connection status timeouted, assuming "
                        "disconnected state"),
            1u);
  // The logout has not yet cleared the authentication, since it still waits in the probe.
  EXPECT_EQ(w.lifecycle->AuthState(), "AUTHENTICATED");  // neither has gone on yet

  // Releases the held reconnect, so that the logout can finish.
  w.manager->Release();
  logout.join();
  ASSERT_OK(loggedOut);
  // A shared handle to the lifecycle is kept, so the states can be read after the app is released.
  auto lifecycle = w.lifecycle;
  w.app.reset();  // waits for the late check
  // It ran after the logout and found no token: no "CONNECTED" on a logged-out app.
  EXPECT_EQ(lifecycle->AllStates(),
            States("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED"));
}

// The path is joined onto the base with one slash. Empty, dot and double-dot segments are
// resolved, and the result never goes above the base.
TEST(ApplicationAuthEndpoint, JoinsWithExactlyOneSlash) {
  const std::string base = "https://partners.kestrelova.example/api";
  struct Row {
    std::string path, want;
  };
  // Leading, trailing and doubled slashes are dropped, and a path of only slashes or dot segments
  // yields the base itself.
  const Row rows[] = {
      {"", base},
      {"/", base},
      {"a", base + "/a"},
      {"/a/", base + "/a"},
      {"a//b", base + "/a/b"},
      {"./a", base + "/a"},
      {"../a", base + "/a"},  // never above the base address
      {"a/./b/../c", base + "/a/c"},
      {"a/../..", base},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(JoinAuthEndpoint(base, row.path), row.want) << '"' << row.path << '"';
  }
  // Trailing slashes on the base are dropped too.
  EXPECT_EQ(JoinAuthEndpoint(base + "//", "/a"), base + "/a");
}

}  // namespace
}  // namespace enmira::app::apptest
