// The hub maker's partner login: where an app's OAuth2 code-grant login
// starts and where it returns to. Deployment values, kept in this one place.
#pragma once

#include <string>
#include <string_view>

#include "framework/hub/info.h"

namespace plinth::auth {

// The hub environment that selects the test system. Compared exactly: any
// other value, also an empty one or "Beta", selects production.
inline constexpr std::string_view kEnvironmentBeta = "beta";

// Base address of the partner login endpoint.
inline constexpr std::string_view kProxyURLBeta = "https://partners-beta.kestrelova.example/api";
inline constexpr std::string_view kProxyURLProduction = "https://partners.kestrelova.example/api";

// The page the OAuth2 login redirects to.
inline constexpr std::string_view kProxyCallbackURLBeta =
    "https://app-static-beta.kestrelova.example/auth/oauth2/callback";
inline constexpr std::string_view kProxyCallbackURLProduction =
    "https://app-static.kestrelova.example/auth/oauth2/callback";

// The partner login endpoint's base address for the hub's environment.
std::string ProxyURL(const Environment& environment);
// The OAuth2 redirect page for the hub's environment.
std::string ProxyCallbackURL(const Environment& environment);

}  // namespace plinth::auth
