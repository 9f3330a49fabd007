/*
 * Implements the app's operations for the platform: building the manifest, authorising and logging
 * out, selecting homes, initialising, resetting and checking the connection. The operations read
 * and write the tokens and the selected homes through the configuration service, and fetch homes
 * from the supplier client. They turn the selected homes into things through the adapter, and
 * report health, config, auth and connection states to the lifecycle. One mutex serialises the
 * state-changing operations. A second keeps Check's token read and state writes apart from token
 * changes. GetManifest runs Check on its own thread and waits with a time-out.
 */
#include "internal/app/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "framework/auth/endpoints.h"
#include "internal/api/client.h"
#include "internal/config/config.h"
#include "internal/enmira/thing.h"
#include "internal/stream/manager.h"
#include "kovobus/util/log.h"
#include "kovobus/util/stack.h"
#include "kovobus/util/time_arith.h"
#include "kovobus/util/time_format.h"

namespace enmira::app {
namespace {

namespace lc = plinth::lifecycle;
namespace log = kovobus::log;
using kovobus::Error;
using kovobus::Fail;
using kovobus::Result;
using plinth::app::Manifest;

using Homes = std::vector<api::Home>;

// "%v" of a list of strings: "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  // An empty list gives "[]".
  return fmt::format("[{}]", fmt::join(items, " "));
}

// The homes whose id is among `ids` (compared exactly), in the supplier's order.
Homes Selected(const Homes& homes, const std::vector<std::string>& ids) {
  // The order comes from the supplier's list, not from `ids`. A home's trimmed id is compared with
  // `ids` as given, so an id with surrounding blanks never matches, and an id given twice still
  // keeps its home once.
  Homes kept;
  for (const auto& home : homes) {
    if (std::find(ids.begin(), ids.end(), home.GetID()) != ids.end()) kept.push_back(home);
  }
  return kept;
}

// One option of the homes selection: {"val": id, "label": {"en": label}}.
plinth::storage::RecordJson HomeOption(const api::Home& home) {
  plinth::storage::RecordJson option = plinth::storage::RecordJson::object();
  // The option's value is the trimmed id, the same form that setHomes stores and Selected
  // compares, so a chosen option maps back to its home.
  option["val"] = home.GetID();
  option["label"] = plinth::storage::RecordJson::object();
  option["label"]["en"] = home.GetLabel();
  return option;
}

// Holds the app's services for its whole life. Every member except the mutexes, the check's end
// signal and the check thread is fixed at construction.
class application final : public App {
 public:
  application(std::shared_ptr<config::Service> cfg, plinth::Info info,
              std::shared_ptr<lc::Lifecycle> lifecycle, ManifestLoader manifestLoader,
              plinth::adapter::AdapterPtr adapter, std::shared_ptr<api::Client> client,
              std::shared_ptr<stream::Manager> manager, Options options)
      : cfgSrv_(std::move(cfg)),
        info_(std::move(info)),
        appLifecycle_(std::move(lifecycle)),
        manifestLoader_(std::move(manifestLoader)),
        adapter_(std::move(adapter)),
        client_(std::move(client)),
        manager_(std::move(manager)),
        clock_(*options.clock) {}

  Result<Manifest> GetManifest() override {
    // The template is loaded anew on each call. GetManifest takes no operation lock; only a failed
    // load fails it, and a missing setting or block is just logged.
    auto loaded = manifestLoader_.Load();
    if (!loaded) {
      log::With({{"error", loaded.error()}}).Errorf("application: failed to load the template");
      return Fail(Error("failed to load the template", loaded.error()));
    }
    Manifest manifest = std::move(*loaded);

    // The wait is bounded by ManifestTimeout, so a slow supplier cannot hold up the manifest; the
    // state found becomes the default of the connection setting below.
    const lc::State connection = CheckConnectionWithin(cfgSrv_->ManifestTimeout());

    manifest.Auth.AuthEndpoint =
        JoinAuthEndpoint(plinth::auth::ProxyURL(info_.Environment), manifest.Auth.AuthEndpoint);
    manifest.Auth.RedirectURL = plinth::auth::ProxyCallbackURL(info_.Environment);
    manifest.Auth.ClientID = cfgSrv_->ClientID();

    if (auto* setting = Setting(manifest, kConnectionStateConfig)) {
      setting->Val.Default = connection;
    }
    if (auto* setting = Setting(manifest, kErrorsConfig)) setting->Hide();
    // The homes are fetched from the supplier only when the app is configured; otherwise the
    // setting stays as the template has it.
    if (appLifecycle_->ConfigState() == lc::kConfigStateConfigured) {
      if (auto* setting = Setting(manifest, kSelectedHomesConfig)) ShowHomes(*setting);
    }
    // The reset block is shown only while the app is running.
    if (appLifecycle_->AppHealth() == lc::kAppStateRunning) {
      if (auto* block = manifest.GetUIBlock(kResetBlock)) {
        block->Show();
      } else {
        log::Warnf("application: the manifest template has no block \"{}\"", kResetBlock);
      }
    }
    return manifest;
  }

  Result<> Authorize(const plinth::auth::OAuth2TokenResponse& tokens) override {
    // Tokens are stored under the token lock. The homes fetch, Check and the final states then run
    // outside that lock, but still under the operation lock.
    std::lock_guard operation(operation_mu_);
    log::Infof("application: authorize");
    {
      std::lock_guard token(token_mu_);
      // The old value is kept so that a failed save can put it back in memory.
      const std::string previous = cfgSrv_->AccessToken();
      if (auto stored = cfgSrv_->SetAccessToken(tokens.AccessToken); !stored) {
        RestoreAccessToken(previous);
        log::With({{"error", stored.error()}})
            .Errorf("application: failed to persist the configuration");
        return Fail(Error("failed to persist the configuration", stored.error()));
      }
      // An empty refresh token keeps the stored one. A failed save of it is only a warning and
      // does not fail authorisation.
      if (!tokens.RefreshToken.empty()) {
        if (auto stored = cfgSrv_->SetRefreshToken(tokens.RefreshToken); !stored) {
          log::With({{"error", stored.error()}})
              .Warnf("application: failed to persist refresh token");
        }
      }
      // Only a positive lifetime is stored; with zero or less, any expiry already stored stays.
      if (tokens.ExpiresIn > 0) StoreExpiry(tokens.ExpiresIn);
      // Re-authorising with the same token does not reconnect the stream; only a changed,
      // non-empty token does.
      if (!tokens.AccessToken.empty() && tokens.AccessToken != previous) {
        log::Infof(
            "application: access token rotated, triggering stream reconnect to pick up new token");
        manager_->TriggerReconnect();
      }
      // With an empty access token the auth state is left as it is; Check below then reports not
      // authenticated.
      if (!tokens.AccessToken.empty())
        appLifecycle_->SetAuthState(std::string(lc::kAuthStateAuthenticated));
    }

    // A failed fetch is only logged and authorisation still succeeds. A single home is selected at
    // once; with none or several, nothing is selected here.
    auto homes = client_->Homes();
    if (!homes) {
      log::With({{"error", homes.error()}}).Errorf("authorize: failed to retrieve available homes");
    } else if (homes->size() == 1) {
      if (auto set = setHomes(*homes); !set) {
        log::With({{"error", set.error()}}).Errorf("failed to set home after authorization");
      }
    }

    (void)Check();
    // Check reports connected only for a stored token whose auth state is not LOST, so only then
    // does the app become running and configured.
    if (appLifecycle_->ConnectionState() == lc::kConnStateConnected) {
      appLifecycle_->SetAppHealth(std::string(lc::kAppStateRunning));
      appLifecycle_->SetConfigState(std::string(lc::kConfigStateConfigured));
    } else {
      appLifecycle_->SetAppHealth(std::string(lc::kAppStateNotConfigured));
      appLifecycle_->SetConfigState(std::string(lc::kConfigStateNotConfigured));
    }
    return {};
  }

  Result<> Logout() override {
    std::lock_guard operation(operation_mu_);
    log::Infof("application: logout");
    std::lock_guard token(token_mu_);
    // Only a failed save of the cleared access token fails logout. Clearing the refresh token and
    // the expiry is best effort, and the stream reconnect and state changes follow either way.
    const std::string previous = cfgSrv_->AccessToken();
    if (auto cleared = cfgSrv_->SetAccessToken(""); !cleared) {
      RestoreAccessToken(previous);
      log::With({{"error", cleared.error()}})
          .Errorf("application: failed to persist the configuration");
      return Fail(Error("failed to persist the configuration", cleared.error()));
    }
    if (auto cleared = cfgSrv_->SetRefreshToken(""); !cleared) {
      log::With({{"error", cleared.error()}}).Warnf("application: failed to clear refresh token");
    }
    if (auto cleared = cfgSrv_->SetTokenExpiresAt(""); !cleared) {
      log::With({{"error", cleared.error()}}).Warnf("application: failed to clear token expiry");
    }
    manager_->TriggerReconnect();
    appLifecycle_->SetAppHealth(std::string(lc::kAppStateNotConfigured));
    appLifecycle_->SetConfigState(std::string(lc::kConfigStateNotConfigured));
    appLifecycle_->SetAuthState(std::string(lc::kAuthStateNotAuthenticated));
    return {};
  }

  Result<> Configure(const plinth::app::ConfigRecord& configuration) override {
    std::lock_guard operation(operation_mu_);
    // A record of any other type fails before anything is changed.
    const config::Config* received = plinth::app::RecordValue<config::Config>(configuration);
    if (received == nullptr) {
      log::Infof("application: configure");
      log::Errorf("application: invalid config received, should be of {} type, received {} instead",
                  plinth::app::Record<config::Config>().TypeName(), configuration.TypeName());
      return Fail(Error("received an invalid configuration"));
    }
    // A configuration without the key selects nothing, as an empty list does.
    const std::vector<std::string> ids =
        received->SelectedHomes.value_or(std::vector<std::string>{});
    log::With({{"selected_homes", ListText(ids)}}).Infof("application: configure");

    Homes kept;
    // An empty selection makes no supplier request, so clearing the selection needs no connection;
    // setHomes then stores an empty list.
    if (!ids.empty()) {
      auto homes = client_->Homes();
      // A failed fetch returns before setHomes, so the stored selection stays as it was.
      if (!homes) return Fail(kovobus::Wrap(homes.error(), "configure: failed to fetch homes: {}"));
      // Ids the supplier does not know are dropped without a word.
      kept = Selected(*homes, ids);
    }
    return setHomes(kept);
  }

  Result<> Uninstall() override {
    // Uninstall and Reset run the same steps; Uninstall only logs a line of its own first.
    std::lock_guard operation(operation_mu_);
    log::Infof("application: uninstall");
    return reset();
  }

  Result<> Reset() override {
    std::lock_guard operation(operation_mu_);
    return reset();
  }

  Result<> Initialize() override {
    std::lock_guard operation(operation_mu_);
    // Things are loaded before the token is checked, so the log lists them even when
    // unauthenticated.
    if (auto initialized = adapter_->InitializeThings(); !initialized) {
      return Fail(
          kovobus::Wrap(initialized.error(), "application: failed to initialize things: {}"));
    }
    const auto things = adapter_->Things();
    log::Infof("Initialized {} things:", things.size());
    for (std::size_t i = 0; i < things.size(); ++i) {
      log::Infof("[{}] address={}, services={}", i + 1, things[i]->Address(),
                 things[i]->Services(kMeterElecService).size());
    }

    {
      std::lock_guard token(token_mu_);
      // Without a token, all four states are set to their unconfigured values and initialisation
      // still succeeds.
      if (cfgSrv_->AccessToken().empty()) {
        appLifecycle_->SetAppHealth(std::string(lc::kAppStateNotConfigured));
        appLifecycle_->SetConfigState(std::string(lc::kConfigStateNotConfigured));
        appLifecycle_->SetAuthState(std::string(lc::kAuthStateNotAuthenticated));
        appLifecycle_->SetConnState(std::string(lc::kConnStateDisconnected));
        return {};
      }
    }

    const std::vector<std::string> selected = cfgSrv_->SelectedHomes();
    // Selected ["h1"] with zero things, as after a lost registry, makes reRegister fetch the homes
    // and recreate thing h1 if the supplier still lists it. Its outcome does not change what
    // follows.
    if (!selected.empty() && things.empty()) reRegister(selected);

    // Running and configured are set whenever a token exists, whatever reRegister achieved; Check
    // then sets the auth and connection states.
    appLifecycle_->SetAppHealth(std::string(lc::kAppStateRunning));
    appLifecycle_->SetConfigState(std::string(lc::kConfigStateConfigured));
    return Check();
  }

  Result<> Check() override {
    // A LOST auth state, which AuthAwareTransport sets on a 401, is kept while a token is stored:
    // neither state changes until Authorize sets authenticated or the token is cleared. Check
    // always succeeds.
    std::lock_guard token(token_mu_);
    if (!cfgSrv_->AccessToken().empty()) {
      if (appLifecycle_->AuthState() != lc::kAuthStateLost) {
        appLifecycle_->SetAuthState(std::string(lc::kAuthStateAuthenticated));
        appLifecycle_->SetConnState(std::string(lc::kConnStateConnected));
      }
    } else {
      appLifecycle_->SetAuthState(std::string(lc::kAuthStateNotAuthenticated));
      appLifecycle_->SetConnState(std::string(lc::kConnStateDisconnected));
    }
    return {};
  }

  kovobus::Nanos CheckInterval() override { return kCheckInterval; }

 private:
  // Reset and Uninstall; the caller holds the operation lock.
  Result<> reset() {
    // Things are destroyed before the configuration is reset; if destroying fails, the
    // configuration and the states stay untouched.
    log::Infof("application: reset");
    if (auto destroyed = adapter_->DestroyAllThings(); !destroyed) {
      log::With({{"error", destroyed.error()}}).Errorf("application: failed to destroy all things");
      return Fail(Error("failed to destroy all things", destroyed.error()));
    }
    std::lock_guard token(token_mu_);
    if (auto reset = cfgSrv_->Reset(); !reset) {
      log::With({{"error", reset.error()}}).Errorf("application: failed to reset configuration");
      return Fail(Error("failed to reset configuration", reset.error()));
    }
    appLifecycle_->SetAppHealth(std::string(lc::kAppStateNotConfigured));
    appLifecycle_->SetConfigState(std::string(lc::kConfigStateNotConfigured));
    appLifecycle_->SetConnState(std::string(lc::kConnStateDisconnected));
    appLifecycle_->SetAuthState(std::string(lc::kAuthStateNotAuthenticated));
    return {};
  }

  // Stores the selection, then makes the things match it. The caller holds
  // the operation lock.
  Result<> setHomes(const Homes& homes) {
    // Each seed is built from the trimmed id and the Info JSON of the id and label, and the ids
    // are collected in the same order.
    std::vector<plinth::adapter::ThingSeedPtr> seeds;
    std::vector<std::string> ids;
    for (const auto& home : homes) {
      std::string id = home.GetID();
      seeds.push_back(std::make_shared<plinth::adapter::ThingSeed>(
          plinth::adapter::ThingSeed{id, nlohmann::json(Info{id, home.GetLabel()}), id}));
      ids.push_back(std::move(id));
    }
    // The selection is stored before the things are ensured, so a failure to ensure is returned
    // after the new ids are already stored.
    if (auto stored = cfgSrv_->SetSelectedHomes(std::move(ids)); !stored) {
      log::With({{"error", stored.error()}}).Errorf("application: failed to set homes");
      return Fail(Error("failed to set homes", stored.error()));
    }
    if (auto ensured = adapter_->EnsureThings(plinth::adapter::ThingSeeds(std::move(seeds)));
        !ensured) {
      log::With({{"error", ensured.error()}}).Errorf("application: failed to ensure things");
      return Fail(Error("failed to ensure things", ensured.error()));
    }
    return {};
  }

  // Makes the things of the selection again after the registry was lost.
  // Every outcome is logged; none is an error of the initialisation.
  void reRegister(const std::vector<std::string>& selected) {
    // This runs only when a selection is stored but there are no things.
    log::Infof("No things initialized but {} homes selected, attempting to re-register things",
               selected.size());
    auto homes = client_->Homes();
    if (!homes) {
      log::With({{"error", homes.error()}})
          .Warnf("Failed to retrieve homes during initialization, things may be missing");
      return;
    }
    // The stored selection is matched against the supplier's current homes. Ids the supplier no
    // longer lists are dropped; with none left, nothing is stored or created.
    Homes kept = Selected(*homes, selected);
    if (kept.empty()) {
      log::Warnf("Selected homes {} not found in available homes, things may be missing",
                 ListText(selected));
      return;
    }
    if (auto set = setHomes(kept); !set) {
      log::With({{"error", set.error()}})
          .Warnf("Failed to re-register things during initialization");
      return;
    }
    const auto things = adapter_->Things();
    log::Infof("Re-registered {} things", things.size());
    for (std::size_t i = 0; i < things.size(); ++i) {
      log::Infof("[{}] address={} services={}", i + 1, things[i]->Address(),
                 things[i]->Services(kMeterElecService).size());
    }
  }

  // Puts `previous` back as the access token after a failed save, which
  // keeps the new value in memory: a later call then sees the token as it
  // was. Its own save fails as well and is ignored. The caller holds the
  // token lock.
  void RestoreAccessToken(std::string previous) {
    (void)cfgSrv_->SetAccessToken(std::move(previous));
  }

  // Stores the expiry of a token valid for `expiresIn` (> 0) seconds from
  // now; a failure is logged and ignored. The caller holds the token lock.
  void StoreExpiry(std::int64_t expiresIn) {
    // A TokenExpiry failure, such as an out-of-range lifetime, is logged the same way as a failed
    // save.
    auto expiry = TokenExpiry(clock_.Now(), expiresIn);
    Result<> stored =
        expiry ? cfgSrv_->SetTokenExpiresAt(std::move(*expiry)) : Result<>(Fail(expiry.error()));
    if (!stored) {
      log::With({{"error", stored.error()}}).Warnf("application: failed to persist token expiry");
    }
  }

  // The homes selection with the account's homes as options; left as the
  // template has it when the homes cannot be fetched.
  void ShowHomes(plinth::app::AppConfig& setting) {
    // On a failed fetch the setting is not shown, so the manifest still builds.
    auto homes = client_->Homes();
    if (!homes) {
      log::With({{"error", homes.error()}}).Errorf("Unable to retrieve homes for manifest");
      return;
    }
    setting.Show();
    // No homes: no options, written as null.
    plinth::storage::RecordJson options;
    for (const auto& home : *homes) options.push_back(HomeOption(home));
    setting.UI.Select = std::move(options);
  }

  static plinth::app::AppConfig* Setting(Manifest& manifest, std::string_view id) {
    // A missing setting gives null after a warning, and every caller then skips it.
    auto* setting = manifest.GetAppConfig(id);
    if (setting == nullptr) {
      log::Warnf("application: the manifest template has no setting \"{}\"", id);
    }
    return setting;
  }

  // Runs Check() on a thread of its own and waits for it at most `timeout`.
  // Gives the connection state to show: the lifecycle's after the check, or
  // "DISCONNECTED" when the time-out came first.
  lc::State CheckConnectionWithin(kovobus::Nanos timeout) {
    // SleepUntil returns at the deadline or when the check's token stops, and the stop state then
    // tells which came first. On a time-out the check thread keeps running and may later overwrite
    // the DISCONNECTED state set here.
    std::stop_token ended = StartCheck();
    const auto deadline = kovobus::SteadyDeadline(clock_.SteadyNow(), timeout);
    clock_.SleepUntil(ended, deadline);
    if (ended.stop_requested()) return appLifecycle_->ConnectionState();
    log::Warnf("application: check of connection status timeouted, assuming disconnected state");
    appLifecycle_->SetConnState(std::string(lc::kConnStateDisconnected));
    return std::string(lc::kConnStateDisconnected);
  }

  // The end signal of the connection check in flight, starting one when
  // none is.
  std::stop_token StartCheck() {
    // A manifest request made while a check is still running shares that check's signal instead of
    // starting another thread, so only one Check runs on this path at a time.
    std::lock_guard lock(check_mu_);
    if (check_ended_ && !check_ended_->stop_requested()) return check_ended_->get_token();
    std::stop_source ended;
    // Assigning joins the previous thread, which has ended its check and
    // only has its return left.
    check_thread_ = std::jthread([this, ended]() mutable {
      try {
        (void)Check();
      } catch (...) {
        log::With({{"stack", kovobus::CurrentStack()}})
            .Errorf("application: connection check failed: {}", kovobus::CurrentExceptionText());
      }
      // The stop is requested after Check returns or throws. The waiter then wakes, and the next
      // StartCheck sees this check as ended and starts a new one.
      ended.request_stop();
    });
    // The source and the thread are replaced together under check_mu_, so another caller sees
    // either the old pair or the new one.
    check_ended_ = ended;
    return ended.get_token();
  }

  const std::shared_ptr<config::Service> cfgSrv_;
  const plinth::Info info_;
  const std::shared_ptr<lc::Lifecycle> appLifecycle_;
  const ManifestLoader manifestLoader_;
  const plinth::adapter::AdapterPtr adapter_;
  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<stream::Manager> manager_;
  // A reference to *options.clock, so that clock must outlive the application.
  const kovobus::Clock& clock_;

  // Serialises Initialize, Authorize, Configure, Logout, Reset, Uninstall.
  std::mutex operation_mu_;
  // Held by Check from reading the token to setting the states, and by the
  // operations that store or clear tokens until their states are set.
  std::mutex token_mu_;

  std::mutex check_mu_;  // guards check_ended_ and check_thread_
  // Empty until the first check; a stopped source marks a check that has ended.
  std::optional<std::stop_source> check_ended_;
  // Declared last: destroyed (joined) first, while what the check uses lives.
  std::jthread check_thread_;
};

}  // namespace

std::shared_ptr<App> New(std::shared_ptr<config::Service> cfg, plinth::Info info,
                         std::shared_ptr<lc::Lifecycle> lifecycle, ManifestLoader manifestLoader,
                         plinth::adapter::AdapterPtr adapter, std::shared_ptr<api::Client> client,
                         std::shared_ptr<stream::Manager> manager, Options options) {
  return std::make_shared<application>(std::move(cfg), std::move(info), std::move(lifecycle),
                                       std::move(manifestLoader), std::move(adapter),
                                       std::move(client), std::move(manager), options);
}

std::string JoinAuthEndpoint(std::string_view base, std::string_view path) {
  // Trailing slashes go, the scheme's "//" stays.
  const auto scheme = base.find("://");
  const std::size_t keep = scheme == std::string_view::npos ? 0 : scheme + 3;
  while (base.size() > keep && base.back() == '/') base.remove_suffix(1);

  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The `<=` reads the segment after the last slash as well, even an empty one; start ends past
  // the end of the path.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  if (segments.empty()) return std::string(base);
  return fmt::format("{}/{}", base, fmt::join(segments, "/"));
}

Result<std::string> TokenExpiry(kovobus::TimePoint now, std::int64_t expiresIn) {
  // An expiresIn of 3600 gives now plus one hour, in RFC 3339 form.
  if (expiresIn <= 0)
    return kovobus::Failf("token expiry: expires_in {} is not positive", expiresIn);
  const auto expiry =
      kovobus::SaturatingAdd(now, kovobus::SaturatingNanos(std::chrono::seconds(expiresIn)));
  // The latest instant stands for "never": it is where the sum saturates.
  if (expiry == kovobus::TimePoint::max()) {
    return kovobus::Failf("token expiry: expires_in {} s is out of range", expiresIn);
  }
  return kovobus::FormatRFC3339(expiry);
}

}  // namespace enmira::app
