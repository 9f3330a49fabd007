// The supplier API client against the supplier test peer over HTTPS.
#include "internal/api/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "framework/lifecycle/lifecycle.h"
#include "internal/api/http.h"
#include "internal/config/config.h"
#include "internal/config/endpoints.h"
#include "support/assert_result.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/supplier_peer.h"
#include "support/temp_dir.h"

namespace enmira::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing_support::Fault;
using testing_support::SupplierPeer;

// The manual clock starts at a fixed point, so the config service's time stamps depend only on
// what the tests advance.
const kovobus::TimePoint kStart = kovobus::TimePoint(1714559445s);

// The exact query the client must send for Homes; it is compared against the parsed request body.
const char kHomesQuery[] =
    "query{viewer{homes{id type appNickname features{realTimeConsumptionEnabled} "
    "address{address1 address2 address3} size}}}";

// Builds a home in the API's JSON shape. `live` sets realTimeConsumptionEnabled, the flag Homes
// filters on, and the null address2 checks that a null string is read as empty.
json LiveHome(const std::string& id, bool live) {
  return {{"id", id},
          {"type", "HOUSE"},
          {"appNickname", "Home " + id},
          {"features", {{"realTimeConsumptionEnabled", live}}},
          {"address", {{"address1", "Birch Lane 4"}, {"address2", nullptr}, {"address3", "Town"}}},
          {"size", 120}};
}

// An array in an array ... `levels` deep.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each test gets its own HTTPS supplier peer plus a config service in a fresh temporary directory
// that points at the peer's URL and token. The peer is started first because the configuration
// needs its URL and token.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SupplierPeer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    peer_ = std::move(*started);
    config_ = config::NewConfigService(dir_.Path().string(), clock_);
    ASSERT_OK(config_->SetEnmiraGqlURL(peer_->GraphqlUrl()));
    ASSERT_OK(config_->SetAccessToken(peer_->Token()));
  }

  // The client as the entry point builds it, reading the configuration now.
  std::shared_ptr<Client> NewApi() {
    // The peer's CA file lets the TLS handshake with the test peer verify.
    return NewClient(config_, NewGqlClient(config_, lifecycle_, peer_->CaFile().string()));
  }

  // Records a failure but still returns 0, so callers comparing counts carry on.
  std::size_t RequestCount() {
    auto requests = peer_->Requests();
    EXPECT_TRUE(requests) << requests.error().Text();
    return requests ? requests->size() : 0;
  }

  testing_support::TempDir dir_;
  kovobus::ManualClock clock_{kStart};
  std::unique_ptr<SupplierPeer> peer_;
  std::shared_ptr<config::Service> config_;
  std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle_ = plinth::lifecycle::New(nullptr);
};

TEST_F(ApiClientTest, EveryRequestCarriesTheCurrentTokenAndTheFixedHeaders) {
  auto api = NewApi();
  ASSERT_OK(api->Homes());
  // The token is read for every request, not when the client is built.
  ASSERT_OK(peer_->SetToken("second-token"));
  ASSERT_OK(config_->SetAccessToken("second-token"));
  ASSERT_OK(api->UpdateSubscriptionURL({}));

  ASSERT_OK_AND_ASSIGN(auto requests, peer_->Requests());
  ASSERT_EQ(requests.size(), 2u);
  // Indexed in request order: Homes first, then the subscription URL query.
  const std::pair<std::string, std::string> want[] = {
      {"test-access-token", kHomesQuery},
      {"second-token", "query{viewer{websocketSubscriptionUrl}}"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/graphql");
    EXPECT_EQ(r.headers["authorization"], "Bearer " + want[i].first);
    EXPECT_EQ(r.headers["user-agent"], "kestrelova-edge-enmira-app");
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // Bodies are compared as parsed JSON, so spacing and key order do not matter.
    EXPECT_EQ(json::parse(r.body), json({{"query", want[i].second}}));
  }
}

TEST_F(ApiClientTest, HomesKeepsOnlyLiveHomesInTheApiOrder) {
  // Traced: h-3 live, h-1 not live, h-2 live, h-4 with null features, h-5 without features. Only
  // h-3 and h-2 remain, in that order. h-2's null address and size come back as an empty address
  // and 0.
  json homes = json::array({LiveHome("h-3", true),
                            LiveHome("h-1", false),
                            LiveHome("h-2", true),
                            {{"id", "h-4"}, {"features", nullptr}},
                            {{"id", "h-5"}}});
  homes[2]["address"] = nullptr;
  homes[2]["size"] = nullptr;
  ASSERT_OK(peer_->SetHomes(homes));

  ASSERT_OK_AND_ASSIGN(auto got, NewApi()->Homes());
  ASSERT_EQ(got.size(), 2u);
  const Home first{"h-3", "HOUSE", "Home h-3", {true}, {"Birch Lane 4", "", "Town"}, 120};
  const Home second{"h-2", "HOUSE", "Home h-2", {true}, {}, 0};
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], second);
  EXPECT_EQ(RequestCount(), 1u);
}

// The answer is data: a token that also occurs in it (a short token the bus
// accepted, an id or an address that happens to hold it) stays as sent; only
// texts quoted into errors and log lines hide it.
TEST_F(ApiClientTest, ATokenInsideTheAnswerLeavesItsDataWhole) {
  // The token is built into the id and the address; both must come back unchanged, because
  // redaction applies only to error and log text.
  const std::string token = peer_->Token();
  json home = LiveHome("home-" + token, true);
  home["address"]["address1"] = token + " Street 1";
  ASSERT_OK(peer_->SetHomes(json::array({home})));
  ASSERT_OK_AND_ASSIGN(auto got, NewApi()->Homes());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "home-" + token);
  EXPECT_EQ(got[0].Address.Address1, token + " Street 1");

  ASSERT_OK(peer_->SetSubscriptionUrl("wss://live.test/s?token=" + token));
  ASSERT_OK(NewApi()->UpdateSubscriptionURL({}));
  // The stored subscription URL keeps the token; only the shown and public forms below replace it.
  EXPECT_EQ(config_->WSSubscriptionURL(), "wss://live.test/s?token=" + token);
  // What the bus is shown of it hides the token.
  EXPECT_EQ(config_->ShownWSSubscriptionURL(), "wss://live.test/s?token=<redacted>");
  EXPECT_EQ(config_->PublicConfig().WSSubscriptionURL, "wss://live.test/s?token=<redacted>");
}

TEST_F(ApiClientTest, UnauthorizedMarksTheAppDisconnectedWithAuthenticationLost) {
  // Only the peer's token changes, so the configured token no longer matches and the peer answers
  // 401.
  ASSERT_OK(peer_->SetToken("another-token"));
  auto lost = lifecycle_->Subscribe("test", 5);

  auto homes = NewApi()->Homes();
  ASSERT_FALSE(homes);
  EXPECT_THAT(homes.error().Text(), HasSubstr("401"));
  EXPECT_EQ(lifecycle_->ConnectionState(), "DISCONNECTED");
  EXPECT_EQ(lifecycle_->AuthState(), "LOST");
  // Events come in order: first the connection state change, then the authentication state set to
  // LOST.
  auto event = lost->TryTake();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "CONN_STATE");
  event = lost->TryTake();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "AUTH_STATE");
  EXPECT_EQ(event->State, "LOST");
}

// Each case makes exactly one request, seen by the count rising by one each time, so there are no
// retries. Afterwards the lifecycle still holds its initial states.
TEST_F(ApiClientTest, FailedAnswersFailTheCallAfterOneAttemptWithoutChangingStates) {
  struct Case {
    std::string name;
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {"server error", Fault::Answer(500, "down", "text/plain"),
       "graphql: unexpected http status 500: \"down\""},
      {"bad gateway json", Fault::Answer(502, R"({"data":{"viewer":{"homes":[]}}})"),
       "graphql: unexpected http status 502"},
      {"graphql errors",
       Fault::Answer(200, R"({"data":null,"errors":[{"message":"boom"},{"message":"bang"}]})"),
       "graphql: boom; bang"},
      // The server's texts go into the error without the token they echo.
      {"graphql error with the token",
       Fault::Answer(200, R"({"errors":[{"message":"token )" + peer_->Token() + R"( expired"}]})"),
       "graphql: token <redacted> expired"},
      {"server error with the token", Fault::Answer(403, "bad " + peer_->Token(), "text/plain"),
       "graphql: unexpected http status 403: \"bad <redacted>\""},
      // JSON escapes hide the token from the redaction of the raw answer.
      {"graphql error with the token escaped",
       Fault::Answer(200, R"({"errors":[{"message":"token \u00)" +
                              fmt::format("{:02x}", static_cast<int>(peer_->Token()[0])) +
                              peer_->Token().substr(1) + R"( expired"}]})"),
       "graphql: token <redacted> expired"},
      {"nested too deep", Fault::Answer(200, R"({"errors":{"at":)" + Nested(100000) + "}}"),
       "graphql: cannot decode response body: [json.exception.parse_error.101] parse error: JSON "
       "nested deeper than 512 levels"},
      {"empty body", Fault::Answer(200, ""), "graphql: empty response body"},
      {"not json", Fault::Answer(200, "<html>", "text/html"),
       "graphql: cannot decode response body: \"<html>\""},
      {"wrong data type", Fault::Answer(200, R"({"data":{"viewer":{"homes":{"id":1}}}})"),
       "graphql: cannot decode data"},
  };
  // One client serves all cases, so a failure must not leave it unable to make the next request.
  auto api = NewApi();
  std::size_t requests = 0;
  for (const auto& c : cases) {
    ASSERT_OK(peer_->FailNext(c.fault));
    auto homes = api->Homes();
    ASSERT_FALSE(homes) << c.name;
    EXPECT_THAT(homes.error().Text(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(RequestCount(), ++requests) << c.name;
  }
  EXPECT_EQ(lifecycle_->AllStates(),
            (plinth::lifecycle::AppStateT{"STARTING", "NA", "NOT_CONFIGURED", "NA"}));
}

TEST_F(ApiClientTest, CreatedIsASuccessfulAnswerToo) {
  ASSERT_OK(peer_->FailNext(Fault::Answer(
      201,
      R"({"data":{"viewer":{"homes":[{"id":"h-1","features":{"realTimeConsumptionEnabled":true}}]}}})")));
  // Status 201 is read like 200.
  ASSERT_OK_AND_ASSIGN(auto homes, NewApi()->Homes());
  ASSERT_EQ(homes.size(), 1u);
  EXPECT_EQ(homes[0].ID, "h-1");
}

TEST_F(ApiClientTest, AnswersNestedWithinTheLimitAreRead) {
  // 505 levels: the answer, data, viewer, homes, the home and its 500.
  ASSERT_OK(peer_->FailNext(Fault::Answer(
      200,
      R"({"data":{"viewer":{"homes":[{"id":"h-1","features":{"realTimeConsumptionEnabled":true},)"
      R"("extra":)" +
          Nested(500) + "}]}}}")));
  // 505 levels stay within the 512-level limit that "nested too deep" exceeds.
  ASSERT_OK_AND_ASSIGN(auto homes, NewApi()->Homes());
  ASSERT_EQ(homes.size(), 1u);
  EXPECT_EQ(homes[0].ID, "h-1");
}

TEST_F(ApiClientTest, TheWholeRequestIsBoundedByThePollingInterval) {
  // Long enough for the connection and its TLS handshake, also under an
  // emulator: the time limit must be what ends the request.
  ASSERT_OK(config_->SetPollingInterval(testing_support::Scaled(300ms)));
  // The polling interval bounds the whole request and is read when the client is built, so the 300
  // ms set before NewApi applies, not the minute set after. A 5 s slow answer must then fail with
  // "timed out" in under 4 s.
  auto api = NewApi();
  ASSERT_OK(config_->SetPollingInterval(1min));  // read once, when the client was built
  ASSERT_OK(peer_->FailNext(Fault::Slow(5s)));

  const auto start = std::chrono::steady_clock::now();
  auto homes = api->Homes();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(homes);
  EXPECT_THAT(homes.error().Text(), HasSubstr("timed out"));
  EXPECT_LT(elapsed, 4s);
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(ApiClientTest, AStopAbortsTheRequestAtOnce) {
  // The 20 s delay keeps the request in flight; finishing in under 10 s shows the stop ended it.
  ASSERT_OK(peer_->FailNext(Fault::Slow(20s)));
  auto api = NewApi();
  std::stop_source stop;
  kovobus::Result<> updated;
  const auto start = std::chrono::steady_clock::now();
  std::jthread caller([&] { updated = api->UpdateSubscriptionURL(stop.get_token()); });
  // Waiting until the peer has the request makes sure the stop hits a request in progress, not one
  // yet to start.
  ASSERT_OK(peer_->WaitForRequests(1));
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(updated);
  EXPECT_THAT(updated.error().Text(), HasSubstr("request cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A request stuck at the supplier holds the client's turn; a caller waiting
// for that turn leaves when its stop fires (the stream client's shutdown must
// not wait for the app's request), and the stuck request itself can be
// stopped too.
TEST_F(ApiClientTest, ACallWaitingForItsTurnOrItsAnswerEndsOnItsStop) {
  // The slow Homes call holds the client's turn, so the UpdateSubscriptionURL call below waits for
  // it.
  ASSERT_OK(peer_->FailNext(Fault::Slow(20s)));
  auto api = NewApi();
  const auto start = std::chrono::steady_clock::now();
  std::stop_source homes_stop;
  kovobus::Result<std::vector<Home>> homes;
  std::jthread homes_caller([&] { homes = api->Homes(homes_stop.get_token()); });
  ASSERT_OK(peer_->WaitForRequests(1));

  std::stop_source update_stop;
  kovobus::Result<> updated;
  std::jthread update_caller(
      [&] { updated = api->UpdateSubscriptionURL(update_stop.get_token()); });
  update_stop.request_stop();
  update_caller.join();
  ASSERT_FALSE(updated);
  // The text is exactly "request cancelled", without the "graphql:" prefix, because the waiting
  // call never reached the transport.
  EXPECT_EQ(updated.error().Text(), "request cancelled");

  homes_stop.request_stop();
  homes_caller.join();
  ASSERT_FALSE(homes);
  EXPECT_THAT(homes.error().Text(), HasSubstr("request cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(RequestCount(), 1u) << "the waiting call never sent its request";

  // The turn was given back.
  ASSERT_OK(api->UpdateSubscriptionURL({}));
}

TEST_F(ApiClientTest, AnAnswerBodyOverTheLimitFailsTheRequest) {
  // Just under the limit: read as usual.
  json padded = {{"data", {{"viewer", {{"homes", json::array({LiveHome("h-1", true)})}}}}},
                 {"padding", std::string(3 * 1024 * 1024, 'x')}};
  ASSERT_OK(peer_->FailNext(Fault::Answer(200, padded.dump())));
  auto api = NewApi();
  ASSERT_OK_AND_ASSIGN(auto homes, api->Homes());
  EXPECT_EQ(homes.size(), 1u);

  ASSERT_OK(peer_->FailNext(Fault::Answer(200, std::string(5 * 1024 * 1024, 'x'), "text/plain")));
  auto over = api->Homes();
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Text(), HasSubstr("response body larger than 4194304 bytes"));
}

// A control character in the token, a line break above all, would let the
// token write headers of its own: nothing is sent, and the error does not
// show the token.
TEST_F(ApiClientTest, NoRequestWithAControlCharacterInTheToken) {
  // CRLF, LF, CR, NUL, TAB and DEL. The NUL token is built with an explicit length of 7, because
  // construction from a C string would stop at the NUL.
  const std::string tokens[] = {"abc\r\nX-Injected: 1",     "abc\ndef", "abc\rdef",
                                std::string("abc\0def", 7), "abc\tdef", "abc\x7f"};
  auto api = NewApi();
  for (const std::string& token : tokens) {
    SCOPED_TRACE(testing::PrintToString(token));
    ASSERT_OK(config_->SetAccessToken(token));
    auto homes = api->Homes();
    ASSERT_FALSE(homes);
    EXPECT_EQ(homes.error().Text(),
              "graphql: transport: access token contains a control character");
    // The token's text, which each case starts with "abc", must not appear in the error.
    EXPECT_THAT(homes.error().Text(), testing::Not(HasSubstr("abc")));
  }
  EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(ApiClientTest, NoRequestWithoutAnAccessToken) {
  // With an empty token both calls fail before any connection is made, so the peer sees no
  // request.
  ASSERT_OK(config_->SetAccessToken(""));
  auto api = NewApi();
  auto homes = api->Homes();
  ASSERT_FALSE(homes);
  EXPECT_TRUE(homes.error().Is("transport: empty access token")) << homes.error().Text();
  auto updated = api->UpdateSubscriptionURL({});
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().Is("transport: empty access token")) << updated.error().Text();
  EXPECT_EQ(RequestCount(), 0u);
}

// The refusal happens before any connection, so the unreachable address makes no difference to the
// outcome or the time taken.
TEST_F(ApiClientTest, NoTokenOverPlainHttpToAHostOffThisMachine) {
  // 192.0.2.0/24 is reserved for documentation: nothing there would answer.
  ASSERT_OK(config_->SetEnmiraGqlURL("http://192.0.2.10:8080/graphql"));
  auto homes = NewApi()->Homes();
  ASSERT_FALSE(homes);
  EXPECT_EQ(homes.error().Text(),
            "graphql: transport: refusing to send the access token over http to \"192.0.2.10\"");
  EXPECT_THAT(homes.error().Text(), testing::Not(HasSubstr(peer_->Token())));
}

TEST_F(ApiClientTest, ANewSubscriptionUrlIsStoredOnce) {
  testing_support::LogCapture log;
  auto api = NewApi();
  // The config service writes the stored settings to this file under the temporary directory.
  const auto file = dir_ / "data/config.json";

  ASSERT_OK(peer_->SetSubscriptionUrl("wss://live.test/subscriptions"));
  clock_.Advance(1min);
  ASSERT_OK(api->UpdateSubscriptionURL({}));
  EXPECT_EQ(config_->WSSubscriptionURL(), "wss://live.test/subscriptions");
  EXPECT_EQ(log.Count("info updated subscription url to 'wss://live.test/subscriptions'"), 1u);

  const std::string written = testing_support::ReadFile(file);
  // The clock moves so that a rewrite would differ in its stamp; an identical file shows nothing
  // was written.
  clock_.Advance(1min);  // a second write would stamp a new time
  ASSERT_OK(api->UpdateSubscriptionURL({}));
  EXPECT_EQ(testing_support::ReadFile(file), written);
  EXPECT_EQ(log.CountPrefix("info updated subscription url"), 1u);

  // An empty answer leaves the stored endpoint alone.
  ASSERT_OK(peer_->SetSubscriptionUrl(""));
  // An empty answer is an error, and the URL and the file keep their earlier values.
  auto updated = api->UpdateSubscriptionURL({});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Text(), "received empty subscription url");
  EXPECT_EQ(config_->WSSubscriptionURL(), "wss://live.test/subscriptions");
  EXPECT_EQ(testing_support::ReadFile(file), written);
}

// An echo of the token that JSON escapes kept from the transport's redaction
// is still kept out of the log line.
TEST_F(ApiClientTest, TheNewSubscriptionUrlIsLoggedWithoutTheToken) {
  testing_support::LogCapture log;
  const std::string escaped =
      fmt::format("\\u{:04x}", static_cast<int>(peer_->Token()[0])) + peer_->Token().substr(1);
  ASSERT_OK(peer_->FailNext(Fault::Answer(
      200, R"({"data":{"viewer":{"websocketSubscriptionUrl":"wss://live.test/s?token=)" + escaped +
               R"("}}})")));
  ASSERT_OK(NewApi()->UpdateSubscriptionURL({}));
  EXPECT_EQ(log.Count("info updated subscription url to 'wss://live.test/s?token=<redacted>'"), 1u);
}

// The peer returns the built-in default URL. With the setting still empty, nothing is written to
// the file and nothing is logged.
TEST_F(ApiClientTest, TheBuiltInSubscriptionUrlIsNotWrittenWhileTheSettingIsEmpty) {
  testing_support::LogCapture log;
  ASSERT_OK(peer_->SetSubscriptionUrl(std::string(config::kDefaultWSSubscriptionURL)));
  const auto file = dir_ / "data/config.json";
  const std::string before = testing_support::ReadFile(file);
  clock_.Advance(1min);
  ASSERT_OK(NewApi()->UpdateSubscriptionURL({}));
  EXPECT_EQ(testing_support::ReadFile(file), before);
  EXPECT_EQ(log.CountPrefix("info updated subscription url"), 0u);
}

}  // namespace
}  // namespace enmira::api
