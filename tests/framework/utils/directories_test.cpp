#include "framework/utils/directories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace plinth {
namespace {

TEST(DirectoriesTest, ReadsTheConfigurationOption) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"-c", "/etc/enmira"}, "/etc/enmira"},
      {{"-c=/etc/enmira"}, "/etc/enmira"},
      {{"--c", "/etc/enmira"}, "/etc/enmira"},
      {{"--c=/etc/enmira"}, "/etc/enmira"},
      {{"-c", "a", "-c", "b"}, "b"},
      {{"-v", "-c", "dir"}, "dir"},
      {{"--gtest_filter=X.Y", "-c=dir"}, "dir"},
      {{"-c"}, ""},
      {{"-c="}, ""},
      {{"-cx"}, ""},
      {{"--", "-c", "dir"}, ""},
      {{"positional", "-c", "dir"}, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(ParseConfigurationDirectory(c.args), c.want) << joined;
  }
}

TEST(DirectoriesTest, ProcessDirectories) {
  // The test program runs without "-c".
  EXPECT_EQ(GetConfigurationDirectory(), "./");
  EXPECT_EQ(GetWorkingDirectory(), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace plinth
