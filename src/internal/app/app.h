// The adapter's application: what the hub's app management does to it. It
// prepares the manifest the hub shows, takes the OAuth2 tokens of a supplier
// login, turns the user's choice of homes into meter things, restores those
// things at start, checks its own health, and signs out, resets and
// uninstalls.
//
// Thread safety: every operation may be called from any thread.
//
//  * Initialize, Authorize, Configure, Logout, Reset and Uninstall run one at
//    a time under the application's operation lock. The framework's routes
//    already keep the bus commands apart, but the start-up Initialize comes
//    from a task outside them: without this lock a reset during its homes
//    fetch would end with things re-created and "RUNNING" without a token.
//    A second one waits for the first (bounded by the supplier request
//    timeout); the routes never queue more than one.
//  * Check and GetManifest stay outside that lock, so that a health check
//    or the manifest never waits for a slow authorisation. Check reads the
//    token and sets the states under the token lock, which Authorize, Logout
//    and Reset hold from storing or clearing the tokens until their states
//    are set: a check never sets "AUTHENTICATED" on a logged-out app.
//  * GetManifest runs the connection check on a thread of its own and waits
//    for it at most the configured manifest time-out; a check that outlives
//    it finishes on its own later. The time-out bounds that check only:
//    reading the time-out and the client id from the configuration comes
//    outside it, so a configuration busy saving delays the manifest. At most one such check runs at
//    a time: a manifest request while one is in flight waits for that one.
//
// Lock order: operation lock, then token lock, then the locks of the parts
// called (configuration, adapter, stream manager, lifecycle, API client).
// None of those parts calls back into the application.
//
// Tokens never reach a log line or an error text here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "framework/adapter/adapter.h"
#include "framework/app/app.h"
#include "framework/app/manifest.h"
#include "framework/hub/info.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/manifest/loader.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace enmira::api {
class Client;
}  // namespace enmira::api
namespace enmira::config {
class Service;
}  // namespace enmira::config
namespace enmira::stream {
class Manager;
}  // namespace enmira::stream

namespace enmira::app {

// The period of the health check.
inline constexpr kovobus::Nanos kCheckInterval = std::chrono::hours(1);
// The service whose instances the start-up log counts per thing.
inline constexpr std::string_view kMeterElecService = "meter_elec";

// Manifest entries the application adjusts. A template without one of them
// is served without that adjustment (logged at warning level).
inline constexpr std::string_view kConnectionStateConfig = "connection_state";
inline constexpr std::string_view kErrorsConfig = "errors";
inline constexpr std::string_view kSelectedHomesConfig = "selected_homes";
inline constexpr std::string_view kResetBlock = "reset";

using ManifestLoader = plinth::manifest::Loader<plinth::app::Manifest>;

// The adapter's application: the framework's app capabilities in one
// interface (Authorize, Check, CheckInterval, Configure, GetManifest,
// Initialize, Logout, Reset, Uninstall).
class App : public plinth::app::App,
            public plinth::app::ResettableApp,
            public plinth::app::AuthorizableApp,
            public plinth::app::InitializableApp,
            public plinth::app::CheckableApp {};

struct Options {
  // The wall clock of token expiries and the clock that times the
  // manifest's connection check; must outlive the application.
  const kovobus::Clock* clock = &kovobus::SystemClock();
};

// The application over the shared objects, all kept for its whole life.
// The application holds no data of its own besides the connection check in
// flight; the destructor waits for that check to end.
std::shared_ptr<App> New(std::shared_ptr<config::Service> cfg, plinth::Info info,
                         std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle,
                         ManifestLoader manifestLoader, plinth::adapter::AdapterPtr adapter,
                         std::shared_ptr<api::Client> client,
                         std::shared_ptr<stream::Manager> manager, Options options = {});

// The login address of the manifest: `base` followed by `path` with exactly
// one "/" between them. The path is cleaned as a path of its own: empty,
// "." and ".." segments are resolved, and ".." never climbs above the path's
// start (so never into `base`). An empty result gives `base` alone. Trailing
// slashes of `base` are dropped, the "//" after its scheme is kept.
std::string JoinAuthEndpoint(std::string_view base, std::string_view path);

// The token expiry `expiresIn` seconds after `now`, as RFC 3339 text to the
// whole second that reads back to the same instant. The sum saturates; an
// expiry at or past the latest representable instant (in the year 2262) is
// refused with an error, as is an `expiresIn` that is not positive.
kovobus::Result<std::string> TokenExpiry(kovobus::TimePoint now, std::int64_t expiresIn);

}  // namespace enmira::app
