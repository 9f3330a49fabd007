/*
 * Loads the hub's identity (hub, site, environment, cloud API root) from a JSON file. A table
 * pairs each JSON key with an `Info` member, and both conversions walk it, so adding a field means
 * adding one entry there. `Choose` picks the primary or secondary standard file, or a caller's
 * path as given. `LoadInfo` falls back to the other standard file when the read fails, then
 * parses, turning any JSON error into a wrapped error.
 */
#include "framework/hub/info.h"

#include <sys/stat.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "kovobus/util/file.h"
#include "kovobus/util/json_parse.h"

namespace plinth {
namespace {

using kovobus::Error;
using kovobus::Fail;
using kovobus::Result;

struct Key {
  const char* name;
  std::string Info::*field;
};

// Six keys; to_json writes them all, and from_json reads each one present.
constexpr Key kKeys[] = {
    {"hub_id", &Info::HubID},
    {"site_id", &Info::SiteID},
    {"site_name", &Info::SiteName},
    {"site_type", &Info::SiteType},
    {"environment", &Info::Environment},
    {"cloud_api_root_url", &Info::CloudAPIRootURL},
};

Result<std::string> ReadInfoFile(const std::string& path) {
  auto text = kovobus::ReadWholeFile(path);
  if (!text) {
    const kovobus::FileFailure& f = text.error();
    return kovobus::Failf("{} {}: {}", f.op, f.path, std::strerror(f.err));
  }
  return std::move(*text);
}

// Which file to read for `path`. The files' times are read here rather than
// through std::filesystem, whose code is in the C++ library: the hub's is
// built with a 32-bit time_t and fails on a file changed after January 2038.
std::string Choose(std::string_view path, const InfoPaths& standard) {
  // An explicit path other than the primary is used as given; an empty path means the primary.
  std::string chosen = path.empty() ? standard.primary : std::string(path);
  if (chosen != standard.primary) return chosen;
  struct stat secondary {};
  // A secondary that is missing or is a directory leaves the primary in use.
  if (::stat(standard.secondary.c_str(), &secondary) != 0 || S_ISDIR(secondary.st_mode)) {
    return chosen;
  }
  struct stat primary {};
  if (::stat(standard.primary.c_str(), &primary) != 0) return standard.secondary;
  const auto modified = [](const struct stat& s) {
    return std::pair(s.st_mtim.tv_sec, s.st_mtim.tv_nsec);
  };
  // The pairs compare as (seconds, nanoseconds). For example, equal seconds with secondary 500 ns
  // against primary 200 ns gives the secondary. On a tie the primary is used.
  if (modified(secondary) > modified(primary)) return standard.secondary;
  return chosen;
}

}  // namespace

void to_json(nlohmann::json& j, const Info& info) {
  j = nlohmann::json::object();
  for (const Key& k : kKeys) j[k.name] = info.*k.field;
}

void from_json(const nlohmann::json& j, Info& info) {
  // A JSON null leaves every field as it was.
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("hub info must be an object, not ") + j.type_name(), &j);
  }
  for (const Key& k : kKeys) {
    auto it = j.find(k.name);
    // Missing or null keys keep the field's current value.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      throw nlohmann::json::type_error::create(
          302, std::string(k.name) + " must be a string, not " + it->type_name(), &*it);
    }
    info.*k.field = it->get<std::string>();
  }
}

Result<Info> LoadInfo(std::string_view path, const InfoPaths& standard) {
  std::string read_path = Choose(path, standard);
  Result<std::string> text = ReadInfoFile(read_path);
  if (!text) {
    // The other file is tried: the primary after the secondary, and otherwise the secondary,
    // including after a caller's own path.
    read_path = read_path == standard.secondary ? standard.primary : standard.secondary;
    text = ReadInfoFile(read_path);
    if (!text) {
      return Fail(kovobus::Wrap(text.error(),
                                "info loader: failed to load info file at path {}: {}", read_path));
    }
  }
  try {
    return kovobus::json::ParseBounded<nlohmann::json>(*text).get<Info>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(kovobus::Wrap(
        Error(e.what()), "info loader: failed to unmarshal info file at path {}: {}", read_path));
  }
}

}  // namespace plinth
