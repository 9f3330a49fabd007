/*
 * Checks that the config service upgrades an older config file to kConfigVersion and saves it, and
 * that a file already at the current version is left unwritten. Each parameterized case writes its
 * JSON to data/config.json under a temp dir, calls Load, then Migrate while capturing logs. It
 * then re-reads the saved file and checks the version, the wanted keys, the keys that must be gone
 * and the logged step lines. Load has to run before Migrate.
 */
#include "internal/config/migration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "support/assert_result.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace enmira::config {
namespace {

using plinth::storage::RecordJson;
using testing_support::ReadFile;
using testing_support::TempDir;

struct Case {
  std::string name;
  std::string file;
  RecordJson want;                  // keys the migrated file holds
  std::vector<std::string> absent;  // keys it must not hold
  // The log lines Migrate must emit, compared in order and in full.
  std::vector<std::string> logged;
};

// Names the case in test output instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MigrationTest : public ::testing::TestWithParam<Case> {};

TEST_P(MigrationTest, MigratesAnOlderFileAndSavesIt) {
  const Case& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "data/config.json") << c.file;
  auto service = NewConfigService(dir.Path().string());
  ASSERT_OK(service->Load());

  // Capture starts after Load, so only Migrate's lines are compared.
  testing_support::LogCapture log;
  ASSERT_OK(service->Migrate());
  EXPECT_EQ(log.Lines(), c.logged);

  const auto file = RecordJson::parse(ReadFile(dir / "data/config.json"));
  // Every case must end at the current version, whatever version it starts from.
  EXPECT_EQ(file["config_version"], kConfigVersion);
  for (const auto& [key, value] : c.want.items()) EXPECT_EQ(file[key], value) << key;
  for (const auto& key : c.absent) EXPECT_FALSE(file.contains(key)) << key;
}

// A file with no config_version starts at 0, so it passes through both steps, logged in this
// order.
const std::vector<std::string> kBothSteps = {"info [plinth] Migrate config from 0 to 1",
                                             "info [plinth] Migrate config from 1 to 2"};

INSTANTIATE_TEST_SUITE_P(
    Files, MigrationTest,
    ::testing::Values(
        Case{"unversioned home id",
             R"({"log_level":"debug","log_format":"json","home_id":"  h-1 "})",
             {{"log_level", "info"}, {"log_format", "ostrev"}, {"selected_homes", {"h-1"}}},
             {"linked_home_id", "home_id", "included_home_id"},
             kBothSteps},
        Case{"version 1 keeps its list",
             R"({"config_version":1,"log_level":"debug","selected_homes":["a"],
                 "linked_home_id":"b"})",
             {{"log_level", "debug"}, {"selected_homes", {"a"}}},
             {"linked_home_id"},
             {"info [plinth] Migrate config from 1 to 2"}},
        Case{"first non-blank legacy field wins",
             R"({"config_version":1,"selected_homes":[],"linked_home_id":" \t",
                 "home_id":"h-2","included_home_id":"h-3"})",
             {{"selected_homes", {"h-2"}}},
             {"linked_home_id", "home_id", "included_home_id"},
             {"info [plinth] Migrate config from 1 to 2"}},
        Case{"no legacy home",
             R"({"config_version":1})",
             {{"selected_homes", nullptr}},
             {},
             {"info [plinth] Migrate config from 1 to 2"}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_', e.g. "version 1 keeps its list" becomes version_1_keeps_its_list.
      std::string name;
      for (char ch : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(MigrationCurrentTest, AFileAtTheCurrentVersionIsNotWritten) {
  TempDir dir;
  std::filesystem::create_directories(dir / "defaults");
  // The file sits under defaults/, not data/; at version 2 Migrate has nothing to do, so
  // data/config.json must not appear, yet the model still takes HomeID from the loaded file.
  std::ofstream(dir / "defaults/config.json") << R"({"config_version":2,"home_id":"h"})";
  auto service = NewConfigService(dir.Path().string());
  ASSERT_OK(service->Load());
  ASSERT_OK(service->Migrate());
  EXPECT_FALSE(std::filesystem::exists(dir / "data/config.json"));
  EXPECT_EQ(service->Model().HomeID, "h");
}

}  // namespace
}  // namespace enmira::config
