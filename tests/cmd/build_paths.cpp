#include "cmd/build_paths.h"

namespace enmira::cmdtest {

std::vector<std::string> CommandFor(const std::filesystem::path& program) {
  std::vector<std::string> command{ENMIRA_EMULATOR};
  command.push_back(program.string());
  return command;
}

bool UnderEmulator() { return CommandFor("").size() > 1; }

const std::vector<std::string>& EnmiraCommand() {
  static const std::vector<std::string> command = CommandFor(ENMIRA_BINARY);
  return command;
}

const std::filesystem::path& DeployDir() {
  static const std::filesystem::path path(ENMIRA_DEPLOY_DIR);
  return path;
}

std::filesystem::path ShippedDefaults() { return DeployDir() / "defaults"; }

const std::filesystem::path& PackageDir() {
  static const std::filesystem::path path(ENMIRA_PACKAGE_DIR);
  return path;
}

}  // namespace enmira::cmdtest
