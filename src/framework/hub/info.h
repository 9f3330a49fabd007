// The hub's information file: which hub and site this service runs on.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "kovobus/util/error.h"

namespace plinth {

// The hub's environment name; "beta" selects the supplier's test endpoints.
using Environment = std::string;

struct Info {
  std::string HubID;                // hub_id
  std::string SiteID;               // site_id
  std::string SiteName;             // site_name
  std::string SiteType;             // site_type
  plinth::Environment Environment;  // environment
  std::string CloudAPIRootURL;      // cloud_api_root_url

  friend bool operator==(const Info&, const Info&) = default;
};

// Writes the six keys. Reading (from_json) takes the keys it knows, leaves
// absent or null ones empty, ignores others, and throws nlohmann's
// type_error for a value that is not a string.
void to_json(nlohmann::json& j, const Info& info);
void from_json(const nlohmann::json& j, Info& info);

// The two places the hub writes its information file to; newer hubs write
// the second.
struct InfoPaths {
  std::string primary = "/var/lib/kestrelova/hub/hub.json";
  std::string secondary = "/var/lib/kestrelova/hub/hub_v2.json";
};

// Reads the hub information from `path`, the primary standard path when
// empty. For the primary path the secondary file is read instead when it
// exists (and is no directory) and either the primary one does not or the
// secondary one was modified later. A file that cannot be read is replaced by
// the other standard file (the secondary one for a path of the caller's).
// Errors: "info loader: failed to load info file at path <fallback>: <cause>"
// and "info loader: failed to unmarshal info file at path <path read>: <cause>".
kovobus::Result<Info> LoadInfo(std::string_view path, const InfoPaths& standard = {});

}  // namespace plinth
