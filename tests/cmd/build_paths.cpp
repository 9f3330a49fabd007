/*
 * Paths fixed by the build. Each static is built once on first call and then shared by every test.
 */
#include "cmd/build_paths.h"

#include "support/emulation.h"

namespace enmira::cmdtest {

const std::vector<std::string>& EnmiraCommand() {
  static const std::vector<std::string> command = testing_support::CommandFor(ENMIRA_BINARY);
  return command;
}

const std::filesystem::path& DeployDir() {
  static const std::filesystem::path path(ENMIRA_DEPLOY_DIR);
  return path;
}

// A new path on each call, under the deploy folder.
std::filesystem::path ShippedDefaults() { return DeployDir() / "defaults"; }

const std::filesystem::path& PackageDir() {
  static const std::filesystem::path path(ENMIRA_PACKAGE_DIR);
  return path;
}

}  // namespace enmira::cmdtest
