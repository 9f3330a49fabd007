/*
 * Tests LoadInfo, which picks a hub info file from a primary and a secondary standard path and
 * falls back when a given path cannot be read. It also wraps open and decode errors with the path
 * involved, and the tests check the Info JSON mapping. The fixture writes files whose site_name is
 * v1, v2 or custom, so SiteName shows which file was read. Modification times are set through
 * utimensat, which lets the tests place times after 2038.
 */
#include "framework/hub/info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/temp_dir.h"

namespace plinth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two standard files in a temporary directory, with the site name telling
// which file was read.
class LoadInfoTest : public ::testing::Test {
 protected:
  // Writes a fixed hub_id with the given site name. The file's time is set only when modified is
  // given; otherwise it keeps its write time.
  void Write(const std::string& path, const std::string& site,
             std::optional<fs::file_time_type> modified = std::nullopt) {
    std::ofstream(path) << R"({"hub_id":"hub-1","site_name":")" << site << R"("})";
    if (!modified) return;
    // Set with the 64-bit-time call: the C++ library's own cannot set a time
    // after 2038 on the hub.
    const auto since_epoch = std::chrono::file_clock::to_sys(*modified).time_since_epoch();
    // floor keeps the sub-second remainder non-negative, which tv_nsec needs.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    timespec time{};
    time.tv_sec = static_cast<time_t>(seconds.count());
    time.tv_nsec = static_cast<long>((since_epoch - seconds) / 1ns);  // below 1e9: fits any long
    // The same time is used for both access and modification.
    const timespec times[2] = {time, time};
    // AT_FDCWD resolves a relative path against the working directory. Flags 0 follow symlinks.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  testing_support::TempDir dir_;
  InfoPaths paths_{(dir_ / "hub.json").string(), (dir_ / "hub_v2.json").string()};
  // An hour back, so base_ + 1s is still in the past.
  const fs::file_time_type base_ = fs::file_time_type::clock::now() - 1h;
  // 2040-07-01T12:00:00Z
  const fs::file_time_type later_ =
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(2224756800)));
};

TEST_F(LoadInfoTest, ChoosesBetweenTheStandardFiles) {
  struct Case {
    const char* name;
    std::optional<fs::file_time_type> primary;    // written when set
    std::optional<fs::file_time_type> secondary;  // written when set
    const char* want;
  };
  // The newer file wins and a tie goes to primary. When one file is missing, the other is chosen,
  // including for times past 2038.
  const Case cases[] = {
      {"secondary newer", base_, base_ + 1s, "v2"},
      {"primary newer", base_ + 1s, base_, "v1"},
      {"same time", base_, base_, "v1"},
      {"only secondary", std::nullopt, base_, "v2"},
      {"only primary", base_, std::nullopt, "v1"},
      {"secondary newer, after 2038", later_, later_ + 1s, "v2"},
      {"primary newer, after 2038", later_ + 1s, later_, "v1"},
      {"secondary changed after 2038", base_, later_, "v2"},
  };
  for (const Case& c : cases) {
    // Both files are removed first so no case sees the previous case's files. fs::remove returns
    // false for a missing file rather than throwing.
    fs::remove(paths_.primary);
    fs::remove(paths_.secondary);
    if (c.primary) Write(paths_.primary, "v1", c.primary);
    if (c.secondary) Write(paths_.secondary, "v2", c.secondary);
    // An empty path and the primary path must both lead to the same comparison.
    for (std::string_view path : {std::string_view(), std::string_view(paths_.primary)}) {
      auto info = LoadInfo(path, paths_);
      ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().Text();
      EXPECT_EQ(info->SiteName, c.want) << c.name << ", path " << path;
    }
  }
}

TEST_F(LoadInfoTest, ASecondaryDirectoryIsNotChosen) {
  Write(paths_.primary, "v1", base_);
  // A directory at the secondary path is skipped, so primary wins despite existing alone.
  fs::create_directory(paths_.secondary);
  auto info = LoadInfo("", paths_);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->SiteName, "v1");
}

TEST_F(LoadInfoTest, UnreadableFilesFallBackToTheOtherStandardFile) {
  const std::string custom = (dir_ / "custom.json").string();
  Write(paths_.secondary, "v2");
  // The custom path does not exist, so the only standard file present is used.
  auto info = LoadInfo(custom, paths_);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->SiteName, "v2");

  // Once the custom file exists, it is read as given, and no standard file is compared.
  Write(custom, "custom");
  info = LoadInfo(custom, paths_);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->SiteName, "custom");

  fs::remove(paths_.secondary);
  Write(paths_.primary, "v1");
  // The given secondary path was just removed, so the result falls back to primary.
  info = LoadInfo(paths_.secondary, paths_);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->SiteName, "v1");
}

TEST_F(LoadInfoTest, ReportsTheFallbackThatCouldNotBeRead) {
  const std::string custom = (dir_ / "custom.json").string();
  struct Case {
    std::string path;
    std::string fallback;
  };
  // With no files at all, the error names the fallback tried last: secondary for an empty or
  // custom path, and primary for a missing secondary path.
  const Case cases[] = {
      {"", paths_.secondary},
      {custom, paths_.secondary},
      {paths_.secondary, paths_.primary},
  };
  for (const Case& c : cases) {
    auto info = LoadInfo(c.path, paths_);
    ASSERT_FALSE(info.has_value()) << c.path;
    EXPECT_EQ(info.error().Text(), "info loader: failed to load info file at path " + c.fallback +
                                       ": open " + c.fallback + ": No such file or directory");
    ASSERT_NE(info.error().Cause(), nullptr);
  }
}

TEST_F(LoadInfoTest, ReportsUndecodableFiles) {
  // These are broken syntax, a number where hub_id needs a string, and an array instead of an
  // object.
  const char* bodies[] = {"{not json", R"({"hub_id":12})", R"(["hub-1"])"};
  for (const char* body : bodies) {
    std::ofstream(paths_.primary) << body;
    auto info = LoadInfo(paths_.primary, paths_);
    ASSERT_FALSE(info.has_value()) << body;
    const std::string prefix =
        "info loader: failed to unmarshal info file at path " + paths_.primary + ": ";
    EXPECT_TRUE(info.error().Text().starts_with(prefix)) << info.error().Text();
    ASSERT_NE(info.error().Cause(), nullptr);
    // The error text is exactly the prefix followed by the cause's text.
    EXPECT_EQ(prefix + info.error().Cause()->Text(), info.error().Text());
  }
}

// What reads the parsed file recurses once per level: a file nested deeper
// than kovobus::json::kMaxDepth is refused before anything walks it.
TEST_F(LoadInfoTest, NestingIsBounded) {
  const auto nested = [](int levels) {
    // The result is levels opening brackets followed by as many closing ones.
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // 500 levels inside the outer object stays under the limit, and the unknown key is ignored.
  std::ofstream(paths_.primary) << R"({"hub_id":"hub-1","other":)" << nested(500) << "}";
  auto info = LoadInfo(paths_.primary, paths_);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->HubID, "hub-1");

  // 100000 levels is refused by the parser itself, before anything walks the tree.
  std::ofstream(paths_.primary) << R"({"hub_id":"hub-1","other":)" << nested(100000) << "}";
  info = LoadInfo(paths_.primary, paths_);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "info loader: failed to unmarshal info file at path " +
                                     paths_.primary +
                                     ": [json.exception.parse_error.101] parse error: JSON nested "
                                     "deeper than 512 levels");
}

TEST(InfoTest, JsonKeys) {
  const nlohmann::json j = nlohmann::json::parse(R"({
    "hub_id": "hub-1", "site_id": "site-1", "site_name": "Home", "site_type": "house",
    "environment": "beta", "cloud_api_root_url": "https://api.example",
    "unknown": 1})");
  Info info = j.get<Info>();
  EXPECT_EQ(info, (Info{"hub-1", "site-1", "Home", "house", "beta", "https://api.example"}));

  // Writing back produces exactly the known keys, so the unknown one is dropped from the expected
  // value.
  nlohmann::json written = info;
  nlohmann::json want = j;
  want.erase("unknown");
  EXPECT_EQ(written, want);

  // A null hub_id and a null document both decode to a default Info.
  EXPECT_EQ(nlohmann::json::parse(R"({"hub_id":null})").get<Info>(), Info{});
  EXPECT_EQ(nlohmann::json(nullptr).get<Info>(), Info{});
}

}  // namespace
}  // namespace plinth
