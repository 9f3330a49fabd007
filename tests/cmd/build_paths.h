// Where this build put the program under test, and where the defaults it
// ships with are kept.
#pragma once

#include <filesystem>

namespace enmira::cmdtest {

// The `enmira` binary of this build.
const std::filesystem::path& EnmiraBinary();

// The folder whose files an installation puts into <working dir>/defaults/.
const std::filesystem::path& ShippedDefaults();

}  // namespace enmira::cmdtest
