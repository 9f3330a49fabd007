// Where this build put the program under test, and where the defaults it
// ships with are kept.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace enmira::cmdtest {

// The command that runs this build's `enmira` binary (under the emulator of a
// cross build).
const std::vector<std::string>& EnmiraCommand();

// The source's deploy/ folder: what an installation ships besides the binary.
const std::filesystem::path& DeployDir();

// The folder whose files an installation puts into <working dir>/defaults/.
std::filesystem::path ShippedDefaults();

// Where cpack puts this build's Debian package.
const std::filesystem::path& PackageDir();

}  // namespace enmira::cmdtest
