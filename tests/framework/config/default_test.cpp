/*
 * Tests the default config record: its JSON form in both directions, how SetConfiguredAt writes a
 * time in the local zone, how Migrate walks a list of version steps, and Deduplicate. Full sets
 * every field to a value that differs from the default, so that each field shows up in the JSON,
 * and the same text is then parsed back into an equal record. SetUp pins the zone to UTC so that
 * time text does not depend on the host, and one test overrides it with a zone of its own.
 */
#include "framework/config/default.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "framework/config/list.h"
#include "support/log_capture.h"

namespace plinth::config {
namespace {

using namespace std::chrono_literals;
using storage::RecordJson;
using testing_support::LogCapture;

class DefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset must follow setenv so that the C library rereads TZ. Under UTC the configured_at text
    // of Full ends in "Z" rather than a numeric offset.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

Default Full() {
  Default d = NewDefault("/work", "/conf");
  d.ConfigVersion = 2;
  d.MQTTServerURI = "tcp://localhost:1883";
  d.MQTTUsername = "user";
  d.MQTTPassword = "secret";
  d.MQTTClientIDPrefix = "enmira";
  d.InfoFile = "/var/hub.json";
  d.LogFile = "/var/log/enmira.log";
  d.LogLevel = "debug";
  d.LogFormat = "ostrev";
  d.LogRevertTimeout = 90s;
  // The extra nanoseconds check that all nine fraction digits survive: the expected text is
  // "...45.123456789Z".
  d.LogRevertAt = kovobus::TimePoint(1714559445s) + 123456789ns;
  d.RestartsCount = 7;
  d.Telemetry = TelemetryConfig{true, kovobus::TimePoint(1714559445s), 2h,
                                SuppressedEntry{std::vector<std::string>{"panic"}, std::nullopt}};
  // 500ms is written as ".5": trailing zeros of the fraction are dropped, and a whole second has
  // no fraction at all.
  d.SetConfiguredAt(kovobus::TimePoint(1714559445s) + 500ms);
  return d;
}

TEST_F(DefaultTest, JsonForm) {
  // A fresh record leaves out config_version, log_revert_timeout, restarts_count and telemetry,
  // but keeps the empty strings. The zero revert time is written as "0001-01-01T00:00:00Z", and
  // configured_at is the empty string.
  EXPECT_EQ(RecordJson(NewDefault("/work", "/conf")).dump(),
            R"({"mqtt_server_uri":"","mqtt_server_username":"","mqtt_server_password":"",)"
            R"("mqtt_client_id_prefix":"","info_file":"","log_file":"","log_level":"",)"
            R"("log_format":"","log_revert_at":"0001-01-01T00:00:00Z","configured_at":""})");

  // Durations are written as integer nanoseconds: 90s becomes 90000000000 and 2h becomes
  // 7200000000000.
  const std::string full =
      R"({"config_version":2,"mqtt_server_uri":"tcp://localhost:1883",)"
      R"("mqtt_server_username":"user","mqtt_server_password":"secret",)"
      R"("mqtt_client_id_prefix":"enmira","info_file":"/var/hub.json",)"
      R"("log_file":"/var/log/enmira.log","log_level":"debug","log_format":"ostrev",)"
      R"("log_revert_timeout":90000000000,"log_revert_at":"2024-05-01T10:30:45.123456789Z",)"
      R"("restarts_count":7,"telemetry":{"enabled":true,"enabled_at":"2024-05-01T10:30:45Z",)"
      R"("validity":7200000000000,"suppressed":{"domains":["panic"],"events":null}},)"
      R"("configured_at":"2024-05-01T10:30:45.5Z"})";
  EXPECT_EQ(RecordJson(Full()).dump(), full);

  Default read = NewDefault("/work", "/conf");
  // Parsing into a record made by NewDefault lets any field absent from the JSON keep that
  // record's value. Equality with Full then shows the round trip loses nothing, nanoseconds
  // included.
  RecordJson::parse(full).get_to(read);
  EXPECT_EQ(read, Full());
}

TEST_F(DefaultTest, TelemetryJsonLeavesOutEmptyValues) {
  // A default TelemetryConfig writes only enabled_at. A SuppressedEntry, by contrast, keeps an
  // empty list and writes null for an absent events value.
  EXPECT_EQ(RecordJson(TelemetryConfig{}).dump(), R"({"enabled_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(nlohmann::json(SuppressedEntry{std::vector<std::string>{}, std::nullopt}).dump(),
            R"({"domains":[],"events":null})");
}

TEST_F(DefaultTest, SetConfiguredAtUsesTheLocalOffset) {
  // With this POSIX rule, 1 May falls in summer time, so the offset is +02:00 and 10:30:45 UTC
  // becomes 12:30:45. 120ms is written as ".12".
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  Default d;
  d.SetConfiguredAt(kovobus::TimePoint(1714559445s) + 120ms);
  EXPECT_EQ(d.ConfiguredAt, "2024-05-01T12:30:45.12+02:00");
  d.SetConfiguredAt(kovobus::TimePoint(1714559445s));
  EXPECT_EQ(d.ConfiguredAt, "2024-05-01T12:30:45+02:00");
}

TEST_F(DefaultTest, Migrate) {
  // Each case gives a start version, steps as (from, to) pairs with no action, the expected count
  // of steps applied, the error text and the version left behind.
  struct Case {
    std::string name;
    int version;
    std::vector<std::pair<int, int>> steps;
    int applied;
    std::string error;  // empty: success
    int final_version;
  };
  // In "cycle", 0->1 is applied and 1->0 would return to a version already seen, so the run stops
  // at version 1 with one step applied. In "first matching step wins", 0->2 is taken over the
  // later 0->1 and is then followed by 2->4. With no step starting at version 5, the run succeeds
  // with nothing applied.
  const Case cases[] = {
      {"two steps", 0, {{0, 1}, {1, 2}}, 2, "", 2},
      {"cycle", 0, {{0, 1}, {1, 0}}, 1, "config migration cycle detected at version 0", 1},
      {"no advance", 3, {{3, 3}}, 0, "config migration 3->3 does not advance version", 3},
      {"nothing for the version", 5, {{0, 1}, {1, 2}}, 0, "", 5},
      {"first matching step wins", 0, {{0, 2}, {0, 1}, {2, 4}}, 2, "", 4},
  };
  for (const auto& c : cases) {
    Default d;
    d.ConfigVersion = c.version;
    std::vector<MigrationStep> steps;
    // A null action is accepted: the "two steps" case still advances the version by 2.
    for (auto [from, to] : c.steps) steps.push_back({from, to, nullptr});
    auto result = d.Migrate(steps);
    EXPECT_EQ(result.Applied, c.applied) << c.name;
    EXPECT_EQ(result.Status ? "" : result.Status.error().Text(), c.error) << c.name;
    EXPECT_EQ(d.ConfigVersion, c.final_version) << c.name;
  }
}

TEST_F(DefaultTest, MigrateRunsStepsAndLogsThem) {
  LogCapture logs;
  Default d;
  std::vector<int> ran;
  std::vector<MigrationStep> steps = {
      {0, 1,
       [&] {
         // The version is recorded inside each action; the expected {0, 1} shows the action sees
         // the old version.
         ran.push_back(d.ConfigVersion);
         return kovobus::Result<>{};
       }},
      {1, 2,
       [&] {
         ran.push_back(d.ConfigVersion);
         return kovobus::Result<>{};
       }},
  };
  EXPECT_EQ(d.Migrate(steps).Applied, 2);
  EXPECT_EQ(ran, (std::vector<int>{0, 1})) << "each step runs before the version moves";
  auto lines = logs.Entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[plinth] Migrate config from 0 to 1");
  EXPECT_EQ(lines[0].level, kovobus::log::Level::kInfo);
  EXPECT_EQ(lines[1].message, "[plinth] Migrate config from 1 to 2");

  // At version 2 no step matches, so nothing is applied, the result is a success and no new log
  // line is written.
  auto again = d.Migrate(steps);
  EXPECT_EQ(again.Applied, 0);
  EXPECT_TRUE(again.Status);
  EXPECT_EQ(logs.Entries().size(), 2u);
}

TEST_F(DefaultTest, FailingMigrationStepKeepsTheVersion) {
  Default d;
  // A failing action leaves the version at 0 and counts nothing as applied. The returned error
  // prefixes the step's versions and keeps the action's own error as its Cause.
  auto result = d.Migrate({{0, 1, [] { return kovobus::Result<>(kovobus::Failf("boom")); }}});
  EXPECT_EQ(result.Applied, 0);
  ASSERT_FALSE(result.Status);
  EXPECT_EQ(result.Status.error().Text(), "config migration 0->1 failed: boom");
  ASSERT_NE(result.Status.error().Cause(), nullptr);
  EXPECT_EQ(result.Status.error().Cause()->Text(), "boom");
  EXPECT_EQ(d.ConfigVersion, 0);
}

TEST(DeduplicateTest, KeepsEachValueOnce) {
  auto got = Deduplicate<std::string>({"a", "b", "a"});
  // Sorted first because the tests do not rely on the order Deduplicate returns.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Deduplicate<std::string>({}).empty());
}

}  // namespace
}  // namespace plinth::config
