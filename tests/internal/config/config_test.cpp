/*
 * Tests the configuration service, which keeps one record in data/config.json under a work
 * directory, reads it with Load and writes the whole record again after each setter. The fixture
 * gives every test a temporary directory, a manual clock that starts at kStart and the UTC zone.
 * Loaded builds a fresh service over the file as it is now, so calling it a second time stands for
 * a restart. The framework store from NewDefaultStore works on the same record and the same file
 * as the service, and Reset rebuilds that record from defaults/config.json.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "internal/config/endpoints.h"
#include "support/assert_result.h"
#include "support/temp_dir.h"

namespace enmira::config {
namespace {

using namespace std::chrono_literals;
using kovobus::Nanos;
using kovobus::Result;
using plinth::storage::RecordJson;
using testing_support::ReadFile;
using testing_support::TempDir;

// 2024-05-01T10:30:45.5Z
const kovobus::TimePoint kStart = kovobus::TimePoint(1714559445s) + 500ms;

class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stamps and times in the file are formatted in local time, so fixing the zone makes the
    // expected strings hold on any machine; the restart test changes it per case.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::filesystem::path DataFile() const { return dir_ / "data/config.json"; }

  // Creates the data directory first, so a test can write the file before any service exists.
  void WriteDataFile(const std::string& text) const {
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream(DataFile()) << text;
  }

  RecordJson DataJson() const { return RecordJson::parse(ReadFile(DataFile())); }

  // A service over the data file as it is now.
  std::shared_ptr<Service> Loaded() {
    // Each call builds a new service over the same directory and clock, so a second call reads
    // only what the first one saved.
    auto service = NewConfigService(dir_.Path().string(), clock_);
    auto loaded = service->Load();
    EXPECT_TRUE(loaded) << loaded.error().Text();
    return service;
  }

  TempDir dir_;
  kovobus::ManualClock clock_{kStart};
};

TEST_F(ConfigServiceTest, WritesOneFlatObjectInKeyOrderWithItsOmissionRules) {
  // An empty object gives a service with nothing but defaults; the empty token set next forces a
  // save of that state.
  WriteDataFile("{}");
  auto service = Loaded();
  ASSERT_OK(service->SetAccessToken(""));

  std::vector<std::string> keys;
  const auto file = DataJson();
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  // Framework keys first, then the adapter's, then the credentials; empty
  // optional fields are left out, but never the stream or the access token.
  const std::vector<std::string> want = {"mqtt_server_uri",
                                         "mqtt_server_username",
                                         "mqtt_server_password",
                                         "mqtt_client_id_prefix",
                                         "info_file",
                                         "log_file",
                                         "log_level",
                                         "log_format",
                                         "log_revert_at",
                                         "configured_at",
                                         "manifest_timeout",
                                         "polling_interval",
                                         "enmira_gql_url",
                                         "client_id",
                                         "ws_subscription_url",
                                         "selected_homes",
                                         "stream",
                                         "access_token"};
  EXPECT_EQ(keys, want);
  // Never set, the homes list is written as null; compare the empty-list test below, where an
  // explicit empty set is written as an array.
  EXPECT_TRUE(file["selected_homes"].is_null());
  // The stream block is written whole even when unset: empty strings stand for unset backoffs and
  // zeros for unset counts.
  EXPECT_EQ(file["stream"].dump(), R"({"initialBackoff":"","repeatedBackoff":"","finalBackoff":"",)"
                                   R"("initialFailureCount":0,"repeatedFailureCount":0})");
}

TEST_F(ConfigServiceTest, AFileItWroteReadsBackUnchanged) {
  // The file mixes keys this test never sets, and one duration that cannot be parsed, with what
  // the setters write next.
  WriteDataFile(R"({"mqtt_server_uri":"tcp://localhost:1883","mqtt_server_password":"pw",
                    "config_version":2,"restarts_count":4,"linked_home_id":"old",
                    "manifest_timeout":"not a duration"})");
  auto service = Loaded();
  ASSERT_OK(service->SetPollingInterval(90s));
  ASSERT_OK(service->SetEnmiraGqlURL("https://gql.test/v1"));
  ASSERT_OK(service->SetClientID("client-1"));
  ASSERT_OK(service->SetAccessToken("access-1"));
  ASSERT_OK(service->SetRefreshToken("refresh-1"));
  ASSERT_OK(service->SetTokenExpiresAt("2024-05-02T10:30:45Z"));
  ASSERT_OK(service->SetWSSubscriptionURL("wss://ws.test/sub"));
  ASSERT_OK(service->SetSelectedHomes({"h-1", "h-2"}));
  ASSERT_OK(service->SetStreamInitialBackoff(1500ms));
  ASSERT_OK(service->SetStreamRepeatedBackoff(1min));
  ASSERT_OK(service->SetStreamFinalBackoff(72h + 3min + 500ms));
  ASSERT_OK(service->SetStreamInitialFailureCount(3));
  // The largest unsigned 32-bit count, which the file must carry without loss.
  ASSERT_OK(service->SetStreamRepeatedFailureCount(4294967295u));
  const std::string written = ReadFile(DataFile());
  // Durations are written as unit text: 90 seconds becomes one minute and thirty seconds, and 72h
  // + 3min + 500ms keeps the half second as 0.5s.
  EXPECT_EQ(DataJson()["polling_interval"], "1m30s");
  EXPECT_EQ(DataJson()["stream"]["finalBackoff"], "72h3m0.5s");

  auto again = Loaded();
  // The reloaded model must equal the one in memory; a Save from it must then give the same bytes,
  // so nothing changes across reads and writes.
  EXPECT_EQ(again->Model(), service->Model());
  ASSERT_OK(again->Save());
  EXPECT_EQ(ReadFile(DataFile()), written);
}

// The longest spans the bus accepts and the deadlines made from them (held
// at the last instant, in 2262) are written so that a restart reads them back,
// in zones east and west of UTC, together with everything else in the file.
TEST_F(ConfigServiceTest, TheLongestSpansAndLatestTimesReadBackAfterARestart) {
  const plinth::config::TelemetryConfig telemetry{
      true, kovobus::TimePoint::max(), Nanos::max(),
      plinth::config::SuppressedEntry{std::vector<std::string>{"panic"}, std::nullopt}};
  // UTC, fourteen hours east of it and twelve hours west, as POSIX TZ strings; extreme times must
  // survive the local-time conversion in each.
  for (const char* zone : {"UTC", "<+14>-14", "<-12>12"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    WriteDataFile("{}");
    auto service = Loaded();
    auto store = service->NewDefaultStore();
    ASSERT_OK(service->SetAccessToken("access-1"));
    ASSERT_OK(service->SetSelectedHomes({"h-1"}));
    ASSERT_OK(store->IncrementRestartsCount());
    ASSERT_OK(service->SetPollingInterval(Nanos::max()));
    ASSERT_OK(service->SetStreamInitialBackoff(Nanos::max()));
    // The minimum span is stored for the final backoff to show that negative extremes read back
    // too.
    ASSERT_OK(service->SetStreamFinalBackoff(Nanos::min()));
    ASSERT_OK(store->SetLogRevertTimeout(Nanos::max()));
    ASSERT_OK(store->SetLogRevertAt(kovobus::TimePoint::max()));
    ASSERT_OK(store->SetTelemetry(telemetry));

    auto again = Loaded();
    EXPECT_EQ(again->Model(), service->Model());
    EXPECT_EQ(again->AccessToken(), "access-1");
    EXPECT_EQ(again->SelectedHomes(), std::vector<std::string>{"h-1"});
    EXPECT_EQ(again->Model().RestartsCount, 1);
    EXPECT_EQ(again->PollingInterval(), Nanos::max());
    EXPECT_EQ(again->StreamFinalBackoff(), Nanos::min());
    EXPECT_EQ(again->Model().LogRevertAt, kovobus::TimePoint::max());
    EXPECT_EQ(again->NewDefaultStore()->Telemetry(), telemetry);
  }
  // The earliest instant short of the zero time reads back too.
  auto service = Loaded();
  // One nanosecond past the minimum, so the value is not itself the minimum.
  ASSERT_OK(service->NewDefaultStore()->SetLogRevertAt(kovobus::TimePoint::min() + 1ns));
  EXPECT_EQ(Loaded()->Model().LogRevertAt, kovobus::TimePoint::min() + 1ns);
}

// A time the program cannot hold (written by hand, or by another program)
// costs that time only: the file is read, and not replaced by its backup.
TEST_F(ConfigServiceTest, AnUnreadableTimeCostsOnlyThatTime) {
  // log_revert_at lies past the last instant the program can hold, and telemetry enabled_at is not
  // a time at all; every other key is readable.
  WriteDataFile(R"({"access_token":"from-data","selected_homes":["h-1"],"restarts_count":7,
                    "log_level":"debug","log_revert_at":"2300-01-01T00:00:00Z",
                    "telemetry":{"enabled":true,"enabled_at":"soon","validity":5}})");
  // A backup with a different token: if it were used, the access token would read back as the
  // backup's.
  std::ofstream(dir_ / "data/config.json.bak") << R"({"access_token":"from-backup"})";
  auto service = Loaded();
  EXPECT_EQ(service->AccessToken(), "from-data");
  EXPECT_EQ(service->SelectedHomes(), std::vector<std::string>{"h-1"});
  EXPECT_EQ(service->Model().RestartsCount, 7);
  EXPECT_EQ(service->Model().LogLevel, "debug");
  // The time that cannot be held reads as the zero time; the other keys still come from the data
  // file.
  EXPECT_EQ(service->Model().LogRevertAt, kovobus::kZeroTime);
  EXPECT_EQ(service->NewDefaultStore()->Telemetry(),
            (plinth::config::TelemetryConfig{true, kovobus::kZeroTime, 5ns, std::nullopt}));
}

// A polling interval of zero or less must not leave supplier requests and
// the stream's handshake without a bound.
TEST(RequestTimeoutTest, IsThePollingIntervalOrItsDefault) {
  // Zero, negative and minimum intervals fall back to sixty seconds; positive ones, up to the
  // maximum, are used as they are.
  const std::pair<Nanos, Nanos> cases[] = {
      {0s, 60s}, {-5s, 60s}, {Nanos::min(), 60s}, {300ms, 300ms}, {Nanos::max(), Nanos::max()}};
  for (const auto& [interval, timeout] : cases) {
    EXPECT_EQ(RequestTimeout(interval), timeout) << interval.count();
  }
}

TEST_F(ConfigServiceTest, EmptySelectedHomesStayAnEmptyListNotNull) {
  WriteDataFile("{}");
  auto service = Loaded();
  ASSERT_OK(service->SetSelectedHomes({}));
  EXPECT_EQ(DataJson()["selected_homes"], RecordJson::array());
  EXPECT_TRUE(Loaded()->SelectedHomes().empty());
}

TEST_F(ConfigServiceTest, GettersFallBackOnEmptyOrMalformedValues) {
  struct Case {
    std::string file;
    std::function<bool(const Service&)> check;
  };
  const Case cases[] = {
      {R"({"polling_interval":"abc"})", [](auto& s) { return s.PollingInterval() == 60s; }},
      {R"({"polling_interval":""})", [](auto& s) { return s.PollingInterval() == 60s; }},
      {R"({"polling_interval":"0s"})", [](auto& s) { return s.PollingInterval() == 0s; }},
      {R"({"polling_interval":"90s"})", [](auto& s) { return s.PollingInterval() == 90s; }},
      {R"({"polling_interval":"-5s"})", [](auto& s) { return s.PollingInterval() == -5s; }},
      {R"({"polling_interval":"5"})", [](auto& s) { return s.PollingInterval() == 60s; }},
      {R"({"manifest_timeout":""})", [](auto& s) { return s.ManifestTimeout() == 5s; }},
      {R"({"manifest_timeout":"1.5s"})", [](auto& s) { return s.ManifestTimeout() == 1500ms; }},
      {"{}", [](auto& s) { return s.StreamInitialBackoff() == 5s; }},
      {"{}", [](auto& s) { return s.StreamRepeatedBackoff() == 30s; }},
      {"{}", [](auto& s) { return s.StreamFinalBackoff() == 2min; }},
      {"{}", [](auto& s) { return s.StreamInitialFailureCount() == 0; }},
      {"{}", [](auto& s) { return s.StreamRepeatedFailureCount() == 0; }},
      {R"({"stream":{"finalBackoff":"x","repeatedBackoff":"0"}})",
       [](auto& s) { return s.StreamFinalBackoff() == 2min && s.StreamRepeatedBackoff() == 0s; }},
      {R"({"stream":{"initialBackoff":"2s","initialFailureCount":3,"repeatedFailureCount":7}})",
       [](auto& s) {
         return s.StreamInitialBackoff() == 2s && s.StreamInitialFailureCount() == 3 &&
                s.StreamRepeatedFailureCount() == 7;
       }},
      {R"({"enmira_gql_url":""})",
       [](auto& s) { return s.EnmiraGqlURL() == kDefaultEnmiraGqlURL; }},
      {R"({"ws_subscription_url":""})",
       [](auto& s) { return s.WSSubscriptionURL() == kDefaultWSSubscriptionURL; }},
      {R"({"enmira_gql_url":"not a url"})",
       [](auto& s) { return s.EnmiraGqlURL() == "not a url"; }},
      {R"({"ws_subscription_url":"wss://x/y"})",
       [](auto& s) { return s.WSSubscriptionURL() == "wss://x/y"; }},
      {R"({"client_id":"","access_token":""})",
       [](auto& s) { return s.ClientID().empty() && s.AccessToken().empty(); }},
      {R"({"selected_homes":null})", [](auto& s) { return s.SelectedHomes().empty(); }},
  };
  // Each case rewrites the file and loads a fresh service, so no case sees another's state.
  for (const auto& c : cases) {
    WriteDataFile(c.file);
    EXPECT_TRUE(c.check(*Loaded())) << c.file;
  }
}

TEST_F(ConfigServiceTest, SettersStampConfiguredAtToTheSecondExceptTheFailureCounts) {
  // A configured_at that is no time at all, so the test can tell whether a setter replaced it.
  WriteDataFile(R"({"configured_at":"before"})");
  auto service = Loaded();
  struct Case {
    std::string name;
    std::function<Result<>()> set;
    bool stamps;
  };
  const Case cases[] = {
      {"manifest timeout", [&] { return service->SetManifestTimeout(3s); }, true},
      {"polling interval", [&] { return service->SetPollingInterval(2min); }, true},
      {"gql url", [&] { return service->SetEnmiraGqlURL("https://a.test"); }, true},
      {"client id", [&] { return service->SetClientID("c"); }, true},
      {"access token", [&] { return service->SetAccessToken("t"); }, true},
      {"refresh token", [&] { return service->SetRefreshToken("r"); }, true},
      {"token expiry", [&] { return service->SetTokenExpiresAt("soon"); }, true},
      {"log level", [&] { return service->SetLogLevel("debug"); }, true},
      {"ws url", [&] { return service->SetWSSubscriptionURL("wss://a.test"); }, true},
      {"selected homes", [&] { return service->SetSelectedHomes({"h"}); }, true},
      {"initial backoff", [&] { return service->SetStreamInitialBackoff(1s); }, true},
      {"repeated backoff", [&] { return service->SetStreamRepeatedBackoff(2s); }, true},
      {"final backoff", [&] { return service->SetStreamFinalBackoff(3s); }, true},
      {"initial failure count", [&] { return service->SetStreamInitialFailureCount(3); }, false},
      {"repeated failure count", [&] { return service->SetStreamRepeatedFailureCount(4); }, false},
  };
  std::string stamp = "before";
  for (const auto& c : cases) {
    // Each case moves the clock on a minute, so every stamp differs from the one before.
    clock_.Advance(1min);
    ASSERT_OK(c.set());
    if (c.stamps) stamp = kovobus::FormatRFC3339(clock_.Now());
    EXPECT_EQ(DataJson()["configured_at"], stamp) << c.name;
  }
  // Thirteen stamping setters, one minute each, put the clock thirteen minutes past kStart; its
  // half second is dropped, leaving a stamp that ends in :43:45.
  EXPECT_EQ(stamp, "2024-05-01T10:43:45Z");  // the whole second, local time
  EXPECT_EQ(DataJson()["stream"]["repeatedFailureCount"], 4);
}

TEST_F(ConfigServiceTest, AFailedSaveIsReturnedAndTheValueStaysInMemory) {
  auto service = NewConfigService(dir_.Path().string(), clock_);
  // A plain file where the data directory must go makes creating that directory, and so the save,
  // fail.
  std::ofstream(dir_ / "data") << "a file where the data directory belongs";
  auto saved = service->SetClientID("c-1");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Text().find("storage: cannot create a configuration directory"),
            std::string::npos)
      << saved.error().Text();
  // The setter changed memory before it tried to save, and a failed save does not undo that.
  EXPECT_EQ(service->ClientID(), "c-1");

  std::filesystem::remove(dir_ / "data");
  // With the obstacle gone, the next save, even one from a setter that does not stamp, writes the
  // whole record, so the client id kept in memory reaches the file.
  ASSERT_OK(service->SetStreamInitialFailureCount(2));
  EXPECT_EQ(DataJson()["client_id"], "c-1");
}

// The placeholder that reports and logs show for a token is refused as a
// token on every path (a set route, cmd.auth.set_tokens): stored, it would
// replace the real one. Clearing stays possible.
TEST_F(ConfigServiceTest, TheTokenPlaceholderIsNeverStoredAsAToken) {
  struct Case {
    const char* name;
    // Pointers to the setter and getter, so the same steps run for the access and the refresh
    // token.
    kovobus::Result<> (Service::*set)(std::string);
    std::string (Service::*get)() const;
    const char* error;
  };
  const Case cases[] = {
      {"access", &Service::SetAccessToken, &Service::AccessToken,
       "config: \"<redacted>\" is the placeholder the access token report shows, not a token"},
      {"refresh", &Service::SetRefreshToken, &Service::RefreshToken,
       "config: \"<redacted>\" is the placeholder the refresh token report shows, not a token"},
  };
  auto service = NewConfigService(dir_.Path().string(), clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(((*service).*c.set)("token-1"));
    // The placeholder is refused with its own error, and the stored token is left unchanged.
    auto refused = ((*service).*c.set)("<redacted>");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.error);
    EXPECT_EQ(((*service).*c.get)(), "token-1");
    // The empty string still clears the token.
    ASSERT_OK(((*service).*c.set)(""));
    EXPECT_EQ(((*service).*c.get)(), "");
  }
}

TEST_F(ConfigServiceTest, PublicConfigCarriesNoCredentialAndSharesNothing) {
  WriteDataFile(R"({"mqtt_server_password":"mqtt-secret","access_token":"access-secret",
                    "refresh_token":"refresh-secret","selected_homes":["h-1"]})");
  auto service = Loaded();

  // PublicConfig hands out a copy: growing and editing its homes list must not reach the service's
  // own list.
  auto copy = service->PublicConfig();
  ASSERT_TRUE(copy.SelectedHomes);
  copy.SelectedHomes->push_back("h-2");
  copy.SelectedHomes->front() = "changed";
  EXPECT_EQ(service->SelectedHomes(), std::vector<std::string>{"h-1"});

  const auto model = service->PublicModel();
  // The public model is the public config turned into a record, so both views leave out the same
  // credentials.
  EXPECT_EQ(model, RecordJson(service->PublicConfig()));
  const std::string text = model.dump();
  for (const char* secret : {"mqtt-secret", "access-secret", "refresh-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  for (const char* key : {"access_token", "refresh_token", "mqtt_server_password"}) {
    EXPECT_FALSE(model.contains(key)) << key;
  }
}

TEST_F(ConfigServiceTest, TheFileIsOwnerOnlyInAnOwnerOnlyDirectory) {
  auto service = NewConfigService(dir_.Path().string(), clock_);
  ASSERT_OK(service->SetAccessToken("secret"));
  namespace fs = std::filesystem;
  // Only the permission bits are compared: the file is owner read and write, the directory owner
  // only.
  EXPECT_EQ(fs::status(DataFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  // A second save keeps the file before it as config.json.bak, and that backup must carry the same
  // owner-only bits.
  ASSERT_OK(service->SetAccessToken("secret-2"));  // the backup too
  EXPECT_EQ(fs::status(dir_ / "data/config.json.bak").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigServiceTest, FrameworkStoreServesTheSameRecordAndFile) {
  WriteDataFile(R"({"log_level":"info","client_id":"c-0"})");
  auto service = Loaded();
  // The store serves the level and restart count of the record that the service's setters change.
  auto store = service->NewDefaultStore();
  EXPECT_EQ(store->Level(), "info");

  ASSERT_OK(store->SetLevel("debug"));
  ASSERT_OK(service->SetClientID("c-1"));
  auto count = store->IncrementRestartsCount();
  ASSERT_OK(count);
  // No restarts_count in the file reads as zero, so the first increment returns one and saves it.
  EXPECT_EQ(*count, 1);

  const auto file = DataJson();
  EXPECT_EQ(file["log_level"], "debug");
  EXPECT_EQ(file["client_id"], "c-1");
  EXPECT_EQ(file["restarts_count"], 1);
  EXPECT_EQ(service->Model().LogLevel, "debug");

  // The service's own accessors of the level reach the same field.
  EXPECT_EQ(service->LogLevel(), "debug");
  ASSERT_OK(service->SetLogLevel("trace"));
  EXPECT_EQ(store->Level(), "trace");
  EXPECT_EQ(DataJson()["log_level"], "trace");
}

TEST_F(ConfigServiceTest, ResetLeavesTheDefaultsAndNothingElse) {
  WriteDataFile(R"({"log_level":"debug","client_id":"c-1","access_token":"secret",
                    "refresh_token":"secret-2","selected_homes":["h-1"]})");
  auto service = Loaded();
  auto store = service->NewDefaultStore();

  // Without a defaults file nothing is reset.
  ASSERT_FALSE(service->Reset());
  EXPECT_EQ(service->AccessToken(), "secret");
  EXPECT_TRUE(std::filesystem::exists(DataFile()));

  std::filesystem::create_directories(dir_ / "defaults");
  std::ofstream(dir_ / "defaults/config.json")
      << R"({"log_level":"warn","polling_interval":"2m0s"})";
  ASSERT_OK(service->Reset());
  // A successful reset deletes the data file and rebuilds the record from the defaults alone:
  // their level and interval apply, and all credentials, the client id and the homes are gone.
  EXPECT_FALSE(std::filesystem::exists(DataFile()));
  EXPECT_EQ(store->Level(), "warn");
  EXPECT_EQ(service->PollingInterval(), 2min);
  EXPECT_EQ(service->AccessToken(), "");
  EXPECT_EQ(service->RefreshToken(), "");
  EXPECT_EQ(service->ClientID(), "");
  EXPECT_TRUE(service->SelectedHomes().empty());
  // The work directory is kept across the reset, so later saves still reach the same place.
  EXPECT_EQ(service->Model().WorkDir, dir_.Path().string());

  ASSERT_OK(service->Save());
  // The save after a reset writes neither token back.
  EXPECT_EQ(ReadFile(DataFile()).find("secret"), std::string::npos);
}

// Both owners of the record save all of it: run against each other, a
// sanitizer build finds any access that one lock does not cover.
TEST_F(ConfigServiceTest, FrameworkStoreAndServiceChangeTheRecordConcurrently) {
  WriteDataFile("{}");
  auto service = Loaded();
  auto store = service->NewDefaultStore();
  constexpr int kRounds = 20;
  // One thread changes the level through the store while the other changes the client id through
  // the service; each save writes the whole record.
  std::jthread framework([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_OK(store->SetLevel(i % 2 == 0 ? "debug" : "info"));
      EXPECT_FALSE(store->Level().empty());
    }
  });
  std::jthread adapter([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_OK(service->SetClientID("c-" + std::to_string(i)));
      EXPECT_FALSE(service->PublicConfig().ClientID.empty());
    }
  });
  // Both threads must end before the file is read, so the last save of each is in it.
  framework.join();
  adapter.join();
  const auto file = DataJson();
  // The last round has i = 19, which is odd, so the store's final level is "info" and the
  // service's final id is c-19; neither save may drop the other's field.
  EXPECT_EQ(file["log_level"], "info");
  EXPECT_EQ(file["client_id"], "c-" + std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace enmira::config
