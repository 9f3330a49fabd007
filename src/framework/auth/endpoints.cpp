/*
 * Maps a hub environment to the partner login base address and OAuth2 redirect page, choosing
 * production for anything but the exact beta name.
 */
#include "framework/auth/endpoints.h"

namespace plinth::auth {

std::string ProxyURL(const Environment& environment) {
  return std::string(environment == kEnvironmentBeta ? kProxyURLBeta : kProxyURLProduction);
}

std::string ProxyCallbackURL(const Environment& environment) {
  return std::string(environment == kEnvironmentBeta ? kProxyCallbackURLBeta
                                                     : kProxyCallbackURLProduction);
}

}  // namespace plinth::auth
