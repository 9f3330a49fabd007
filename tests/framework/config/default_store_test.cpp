/*
 * Checks DefaultStore, which serialises access to the framework part of a configuration record. It
 * stamps configured_at from its clock when settings change and saves through a callback or a
 * storage object. The fixture's store reads a record in memory, copies each save into saved_ or
 * fails with disk full on demand, and reads a manual clock, so every stamp can be predicted. Later
 * tests embed the framework keys in a service record and go through files on disk. They cover a
 * time zone with summer time and times beyond the 32-bit range.
 */
#include "framework/config/default_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace plinth::config {
namespace {

using namespace std::chrono_literals;
using kovobus::Result;
using storage::RecordJson;

// 2024-05-01T10:30:45.5Z
const kovobus::TimePoint kStart = kovobus::TimePoint(1714559445s) + 500ms;

// A record in memory whose saves are recorded, and that can be made to fail.
class DefaultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UTC makes local-time stamps end in Z, as the expected strings need. setenv reaches the time
    // functions only after tzset.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::shared_ptr<DefaultStore> Store() {
    return NewDefaultStore([this]() -> Default& { return record_; },
                           [this]() -> Result<> {
                             if (fail_saves_) return kovobus::Failf("disk full");
                             // Each successful save keeps a JSON copy of the whole record as it
                             // stood, so tests read what was written at each step.
                             saved_.push_back(RecordJson(record_));
                             return {};
                           },
                           clock_);
  }

  Default record_ = NewDefault("/w", "/w");
  std::vector<RecordJson> saved_;
  bool fail_saves_ = false;
  kovobus::ManualClock clock_{kStart};
};

TEST_F(DefaultStoreTest, SettersSaveWithANewStamp) {
  auto store = Store();
  TelemetryConfig telemetry{true, kStart, 1h, std::nullopt};
  struct Case {
    std::string name;
    std::function<Result<>()> set;
    std::function<bool()> check;
  };
  const Case cases[] = {
      {"level", [&] { return store->SetLevel("debug"); },
       [&] { return store->Level() == "debug"; }},
      {"format", [&] { return store->SetFormat("json"); },
       [&] { return store->Format() == "json"; }},
      {"log file", [&] { return store->SetLogFile("/tmp/x.log"); },
       [&] { return store->LogFile() == "/tmp/x.log"; }},
      {"revert timeout", [&] { return store->SetLogRevertTimeout(30min); },
       [&] { return store->LogRevertTimeout() == 30min; }},
      {"revert at", [&] { return store->SetLogRevertAt(kStart + 1h); },
       [&] { return store->LogRevertAt() == kStart + 1h; }},
      {"telemetry", [&] { return store->SetTelemetry(telemetry); },
       [&] { return store->Telemetry() == telemetry; }},
      {"save", [&] { return store->Save(); }, [] { return true; }},
  };
  for (const auto& c : cases) {
    // Advancing 1.5s before each case gives each save a stamp of its own.
    clock_.Advance(1500ms);
    const auto stamp = kovobus::FormatRFC3339Nano(clock_.Now());
    const auto saves = saved_.size();
    ASSERT_TRUE(c.set()) << c.name;
    EXPECT_TRUE(c.check()) << c.name;
    // Each case, Save included, writes exactly one save whose configured_at is the clock at that
    // moment.
    ASSERT_EQ(saved_.size(), saves + 1) << c.name;
    EXPECT_EQ(saved_.back()["configured_at"], stamp) << c.name;
  }
  EXPECT_EQ(saved_.back()["log_level"], "debug");
  // The revert timeout is written in nanoseconds: 30 min = 1800 s = 1 800 000 000 000 ns.
  EXPECT_EQ(saved_.back()["log_revert_timeout"], 1800000000000);
  EXPECT_EQ(saved_.back()["log_revert_at"], "2024-05-01T11:30:45.5Z");
}

TEST_F(DefaultStoreTest, IncrementRestartsCountDoesNotStamp) {
  auto store = Store();
  ASSERT_TRUE(store->SetLevel("info"));
  clock_.Advance(1h);
  // Returns the new count and saves it, but leaves configured_at at the stamp SetLevel wrote an
  // hour earlier.
  EXPECT_EQ(store->IncrementRestartsCount(), 1);
  EXPECT_EQ(store->IncrementRestartsCount(), 2);
  EXPECT_EQ(saved_.back()["restarts_count"], 2);
  EXPECT_EQ(saved_.back()["configured_at"], "2024-05-01T10:30:45.5Z");
  EXPECT_EQ(store->RestartsCount(), 2);
}

TEST_F(DefaultStoreTest, FailedSaveKeepsTheChangeInMemory) {
  auto store = Store();
  fail_saves_ = true;
  auto set = store->SetLevel("trace");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "disk full");
  EXPECT_EQ(store->Level(), "trace");
  EXPECT_EQ(record_.ConfiguredAt, "2024-05-01T10:30:45.5Z");

  auto count = store->IncrementRestartsCount();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), "disk full");
  // The count also rises to 1 in memory despite its failed save, so the next successful Save
  // writes both pending changes.
  EXPECT_EQ(store->RestartsCount(), 1);

  fail_saves_ = false;
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(saved_.back()["log_level"], "trace");
  EXPECT_EQ(saved_.back()["restarts_count"], 1);
}

TEST_F(DefaultStoreTest, TelemetrySettingsAreCopies) {
  auto store = Store();
  auto none = store->Telemetry();
  ASSERT_FALSE(none);
  // An unset telemetry section is an error with text not_found, not an empty default.
  EXPECT_EQ(none.error().Text(), "not_found");

  TelemetryConfig mine{true, kStart, 0ns,
                       SuppressedEntry{std::vector<std::string>{"panic"}, std::nullopt}};
  ASSERT_TRUE(store->SetTelemetry(mine));
  // Changing the caller's copy after SetTelemetry must not reach the store, nor may changing what
  // Telemetry returns.
  mine.Suppressed->Domains->push_back("auth");
  mine.Suppressed->Events = std::vector<std::string>{"run"};
  auto stored = store->Telemetry();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Suppressed->Domains, (std::vector<std::string>{"panic"}));
  EXPECT_FALSE(stored->Suppressed->Events) << "an absent list stays absent";
  stored->Enabled = false;
  EXPECT_TRUE(store->Telemetry()->Enabled);
}

TEST_F(DefaultStoreTest, ConcurrentUseIsSerialised) {
  auto store = Store();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(store->SetLevel(t % 2 ? "debug" : "info"));
        auto level = store->Level();
        EXPECT_TRUE(level == "debug" || level == "info") << level;
        if (i % 10 == 0) {
          ASSERT_TRUE(store->IncrementRestartsCount());
        }
      }
    });
  }
  // Clearing the jthreads joins them. Each thread saves 100 levels and 10 counts (i = 0, 10, …,
  // 90), so 4 × 110 = 440 saves and 40 increments.
  threads.clear();
  EXPECT_EQ(saved_.size(), 440u);
  EXPECT_EQ(store->RestartsCount(), 40);
}

// A service record that embeds the framework keys in its own flat object and
// serves them through a store over its storage.
struct ServiceConfig : Default {
  std::string Extra;
};
// Framework keys are written first and extra last, which fixes the key order the embedded test
// expects.
void to_json(RecordJson& j, const ServiceConfig& c) {
  to_json(j, static_cast<const Default&>(c));
  storage::WriteKey(j, "extra", c.Extra);
}
void from_json(const RecordJson& j, ServiceConfig& c) {
  from_json(j, static_cast<Default&>(c));
  storage::ReadKey(j, "extra", c.Extra);
}

TEST_F(DefaultStoreTest, EmbeddedInAServiceRecordOverItsStorage) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "defaults");
  // The defaults file supplies a level, the service's own key and a restart count of 4.
  std::ofstream(dir / "defaults/config.json")
      << R"({"log_level": "info", "extra": "from defaults", "restarts_count": 4})";
  ServiceConfig initial;
  initial.WorkDir = dir.Path().string();
  auto files = storage::New(initial, dir.Path().string(), "config.json");
  ASSERT_TRUE(files->Load());
  // The lambda selects the Default part of the model, so the store reads and writes the framework
  // keys inside the service record.
  auto store = NewDefaultStoreFromStorage<ServiceConfig, RecordJson>(
      files, [](ServiceConfig& c) -> Default& { return c; }, clock_);

  ASSERT_TRUE(store->SetLevel("debug"));
  auto written = RecordJson::parse(testing_support::ReadFile(files->DataPath()));
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mqtt_server_uri", "mqtt_server_username", "mqtt_server_password",
                      "mqtt_client_id_prefix", "info_file", "log_file", "log_level", "log_format",
                      "log_revert_at", "restarts_count", "configured_at", "extra"}));
  EXPECT_EQ(written["log_level"], "debug");
  EXPECT_EQ(written["extra"], "from defaults");
  EXPECT_EQ(written["configured_at"], "2024-05-01T10:30:45.5Z");

  clock_.Advance(1s);
  // 4 from the defaults plus one gives 5. The stamp does not move although the clock advanced 1s.
  EXPECT_EQ(store->IncrementRestartsCount(), 5);
  written = RecordJson::parse(testing_support::ReadFile(files->DataPath()));
  EXPECT_EQ(written["restarts_count"], 5);
  EXPECT_EQ(written["configured_at"], "2024-05-01T10:30:45.5Z");

  // The store follows the storage's model through a reset.
  ASSERT_TRUE(files->Reset());
  // After the reset the level is info again, from the defaults, while the initial model's WorkDir
  // remains.
  EXPECT_EQ(store->Level(), "info");
  EXPECT_EQ(files->Model().WorkDir, dir.Path().string());
}

// The hub keeps time in 32-bit time_t unless built for 64-bit time: every
// stored time past January 2038 must survive a save and a fresh load, and the
// local-time stamp must still find the zone's offset.
TEST_F(DefaultStoreTest, TimesAfter2038SurviveASaveAndAFreshLoad) {
  // A zone at +01:00 in winter and +02:00 in summer, so a summer stamp must pick the later offset.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2040-07-01T12:00:00.123456789Z
  const kovobus::TimePoint now = kovobus::TimePoint(2224756800s) + 123456789ns;
  clock_.Set(now);
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "defaults");
  std::ofstream(dir / "defaults/config.json") << "{}";
  auto files = storage::New(ServiceConfig{}, dir.Path().string(), "config.json");
  ASSERT_TRUE(files->Load());
  auto store = NewDefaultStoreFromStorage<ServiceConfig, RecordJson>(
      files, [](ServiceConfig& c) -> Default& { return c; }, clock_);
  // Validity of 3 × 365 days from a day before now; its end is the time checked after loading.
  const TelemetryConfig telemetry{true, now - 24h, 24h * 365 * 3, std::nullopt};
  ASSERT_TRUE(store->SetLogRevertAt(now + 7 * 24h));
  ASSERT_TRUE(store->SetTelemetry(telemetry));

  // A second storage over the same directory sees only what the first wrote to disk.
  auto fresh = storage::New(ServiceConfig{}, dir.Path().string(), "config.json");
  ASSERT_TRUE(fresh->Load());
  const Default& loaded = fresh->Model();
  EXPECT_EQ(loaded.LogRevertAt, now + 7 * 24h);
  ASSERT_TRUE(loaded.Telemetry.has_value());
  EXPECT_EQ(*loaded.Telemetry, telemetry);
  EXPECT_EQ(loaded.Telemetry->EnabledAt + loaded.Telemetry->Validity,
            kovobus::TimePoint(2319278400s) + 123456789ns);  // 2043-06-30T12:00Z
  // 12:00Z in this zone's summer is 14:00+02:00, with all nine fraction digits kept.
  EXPECT_EQ(loaded.ConfiguredAt, "2040-07-01T14:00:00.123456789+02:00");
  auto stamp = kovobus::ParseRFC3339(loaded.ConfiguredAt);
  ASSERT_TRUE(stamp) << stamp.error().Text();
  // Parsing the stamp back yields now exactly, offset and nanoseconds included.
  EXPECT_EQ(*stamp, now);
}

}  // namespace
}  // namespace plinth::config
