/*
 * Checks how the service's command line is read and what a service does with it. Only -c (also
 * --c, with or without "=") is known, the last one wins, and parsing stops at "--" or the first
 * positional argument. Help flags set a flag without stopping the parse, and unknown or valueless
 * flags become problems. ResolveConfigurationDirectory prints the usage for help and logs each
 * problem as a warning.
 */
#include "framework/utils/directories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace plinth {
namespace {

TEST(DirectoriesTest, ReadsTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool help = false;
    std::vector<std::string> problems = {};
  };
  // A trailing "-c" with no value is a problem and leaves the directory empty, dropping the
  // earlier "a". Parsing goes on past an unknown flag, and test-runner flags count as unknown.
  const Case cases[] = {
      {{}, ""},
      {{"-c", "/etc/enmira"}, "/etc/enmira"},
      {{"-c=/etc/enmira"}, "/etc/enmira"},
      {{"--c", "/etc/enmira"}, "/etc/enmira"},
      {{"--c=/etc/enmira"}, "/etc/enmira"},
      {{"-c", "a", "-c", "b"}, "b"},
      {{"-c="}, ""},
      {{"--", "-c", "dir"}, ""},
      {{"positional", "-c", "dir"}, ""},
      {{"-h"}, "", true},
      {{"--help", "-c", "dir"}, "dir", true},
      {{"-help"}, "", true},
      {{"-c"}, "", false, {"flag needs an argument: -c"}},
      {{"-c", "a", "-c"}, "", false, {"flag needs an argument: -c"}},
      {{"-cx"}, "", false, {"flag provided but not defined: -cx"}},
      {{"-v", "-c", "dir"}, "dir", false, {"flag provided but not defined: -v"}},
      {{"--gtest_filter=X.Y", "-c=dir"},
       "dir",
       false,
       {"flag provided but not defined: --gtest_filter=X.Y"}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.configDir, c.dir);
    EXPECT_EQ(line.helpRequested, c.help);
    EXPECT_EQ(line.problems, c.problems);
  }
}

// A help request prints the usage, an unknown option is logged, and either
// way the service goes on: the library never ends the process.
TEST(DirectoriesTest, HelpPrintsTheUsageAndUnknownOptionsAreLogged) {
  const std::string usage = "Usage of enmira:\n  -c string\n    \tConfiguration directory.\n";
  EXPECT_EQ(CommandLineUsage("enmira"), usage);
  struct Case {
    std::vector<std::string> args;
    std::string dir, printed;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{"-c", "/etc/enmira"}, "/etc/enmira", "", {}},
      {{"--help"}, "./", usage, {}},
      {{"-x", "-c", "/etc/enmira", "-c"},
       "./",
       "",
       {"warning [plinth] Command line: flag provided but not defined: -x",
        "warning [plinth] Command line: flag needs an argument: -c"}},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture logs;
    std::ostringstream err;
    // On help or any problem the result is "./", even when a -c value was given.
    EXPECT_EQ(ResolveConfigurationDirectory("enmira", c.args, err), c.dir);
    EXPECT_EQ(err.str(), c.printed);
    EXPECT_EQ(logs.Lines(), c.logged);
  }
}

TEST(DirectoriesTest, ProcessDirectories) {
  // The test program runs without "-c".
  EXPECT_EQ(GetConfigurationDirectory(), "./");
  EXPECT_EQ(GetWorkingDirectory(), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace plinth
