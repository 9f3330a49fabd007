#include "cmd/build_paths.h"

namespace enmira::cmdtest {

const std::filesystem::path& EnmiraBinary() {
  static const std::filesystem::path path(ENMIRA_BINARY);
  return path;
}

const std::filesystem::path& ShippedDefaults() {
  static const std::filesystem::path path(ENMIRA_SHIPPED_DEFAULTS);
  return path;
}

}  // namespace enmira::cmdtest
