// The Debian package as a hub receives it: its control fields and files, and
// the adapter started from the unpacked files against a real broker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/build_paths.h"
#include "cmd/enmira_fixture.h"
#include "support/child_process.h"
#include "support/emulation.h"

namespace enmira::cmdtest {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ReadFile;

// What `argv` printed; fails the test when it does not end with status 0.
std::string RunTool(const std::vector<std::string>& argv) {
  auto child = ChildProcess::Start(argv, {.capture_stdout = true, .capture_stderr = true});
  EXPECT_TRUE(child) << child.error().Text();
  if (!child) return "";
  std::string output = (*child)->ReadAll();
  EXPECT_EQ(testing_support::DescribeWaitStatus((*child)->Wait()), "exit status 0")
      << argv[0] << ": " << output;
  return output;
}

class PackageTest : public EnmiraTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EnmiraTest::SetUp());
    package_ = PackageDir() / ("enmira_" ENMIRA_VERSION "_" ENMIRA_PACKAGE_ARCHITECTURE ".deb");
    ASSERT_TRUE(fs::exists(package_)) << package_;
    root_ = dir_ / "root";
    RunTool({"dpkg-deb", "-x", package_.string(), root_.string()});
  }

  std::string Field(const std::string& name) {
    std::string value = RunTool({"dpkg-deb", "-f", package_.string(), name});
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  fs::path package_;
  fs::path root_;
};

TEST_F(PackageTest, HoldsTheBinaryTheShippedDefaultsAndTheService) {
  EXPECT_EQ(Field("Package"), "enmira");
  EXPECT_EQ(Field("Version"), ENMIRA_VERSION);
  EXPECT_EQ(Field("Architecture"), ENMIRA_PACKAGE_ARCHITECTURE);
  // The libraries the binary needs come with their packages.
  const std::string depends = Field("Depends");
  for (const char* library : {"libmosquitto1", "libcurl4", "libssl3", "libspdlog", "libc6"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }

  struct stat binary {};
  ASSERT_EQ(::stat((root_ / "usr/bin/enmira").c_str(), &binary), 0);
  EXPECT_TRUE(binary.st_mode & S_IXOTH);
  for (const char* name : {"config.json", "app-manifest.json"}) {
    EXPECT_EQ(ReadFile(root_ / "var/lib/enmira/defaults" / name),
              ReadFile(ShippedDefaults() / name))
        << name;
  }
  const std::string unit = ReadFile(DeployDir() / "enmira.service");
  EXPECT_EQ(ReadFile(root_ / "usr/lib/systemd/system/enmira.service"), unit);
  for (const char* line : {"ExecStart=/usr/bin/enmira\n", "WorkingDirectory=/var/lib/enmira\n",
                           "Restart=on-failure\n", "KillSignal=SIGTERM\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
}

// The unpacked binary in its unpacked working directory, with the package's
// own defaults: only the data file points it at the test's broker, hub file
// and log, as a hub's settings would.
TEST_F(PackageTest, TheUnpackedAdapterStartsAndStops) {
  work_ = root_ / "var/lib/enmira";
  command_ = testing_support::CommandFor(root_ / "usr/bin/enmira");
  fs::create_directories(work_ / "log");
  log_ = std::make_unique<testing_support::FileFollower>(LogFile());
  fs::create_directories(work_ / "data");
  std::ofstream(work_ / "data" / "config.json") << json{
      {"mqtt_server_uri", broker_.Uri()},
      {"info_file", HubFile().string()},
      {"log_file", LogFile().string()},
  }.dump();

  const std::size_t from = LogMark();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(ParseLogLine(LogLines()[from]).text,
            "--- Start enmira v" ENMIRA_VERSION " log=info ---");
  EXPECT_TRUE(WaitForLogLine("I", "Working dir=" + fs::canonical(work_).string(), from));
  const std::size_t started = LogMark();
  EXPECT_EQ(testing_support::DescribeWaitStatus(Stop()), "exit status 0") << Output();
  EXPECT_TRUE(WaitForLogLine("I", "+++ Stop enmira v" ENMIRA_VERSION " +++", started));
  // The shipped defaults lie under the data file.
  EXPECT_EQ(DataConfig().value("polling_interval", ""), "1m0s");
}

}  // namespace
}  // namespace enmira::cmdtest
