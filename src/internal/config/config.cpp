/*
 * Implements the configuration service over one framework storage record. Each getter goes through
 * Read under the shared lock and returns a copy. Each setter goes through Update under the
 * exclusive lock, optionally stamping configured_at, then saves the whole file. Durations and
 * endpoints are kept as stored text and turned into defaults only when read, so the file never
 * records a default it was not given. Load, Reset and Migrate also take the exclusive lock, and
 * the store built by NewDefaultStore shares the same mutex, so framework fields and adapter fields
 * are written under one lock.
 */
#include "internal/config/config.h"

#include <mutex>
#include <utility>

#include "internal/config/endpoints.h"
#include "internal/config/migration.h"
#include "kovobus/util/redact.h"
#include "kovobus/util/time_format.h"

namespace enmira::config {
namespace {

constexpr std::string_view kFileName = "config.json";

// Only an empty or unparsable text falls back: a stored "abc" gives `fallback`, while a stored
// "0s" parses and is returned as zero.
kovobus::Nanos DurationOr(const std::string& text, kovobus::Nanos fallback) {
  auto parsed = kovobus::ParseDuration(text);
  return parsed ? *parsed : fallback;
}

// Only the empty string falls back; a value of spaces is returned as it is.
std::string TextOr(const std::string& text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// A record with only its directories set.
Config EmptyConfig(const std::string& work_dir) {
  Config c;
  // Only the `Default` base is overwritten through the reference cast; the adapter's settings and
  // both tokens stay default-constructed, so SelectedHomes is empty and is written as null.
  static_cast<plinth::config::Default&>(c) = plinth::config::NewDefault(work_dir, work_dir);
  return c;
}

}  // namespace

void to_json(plinth::storage::RecordJson& j, const Config& c) {
  to_json(j, static_cast<const plinth::config::Default&>(c));
  // AppendPublicConfig adds keys to the object the `Default` conversion built; to_json for
  // PublicConfig would first reset `j` to an empty object and drop the framework keys.
  AppendPublicConfig(j, c);
  plinth::storage::WriteKey(j, "access_token", c.AccessToken);
  if (!c.RefreshToken.empty()) plinth::storage::WriteKey(j, "refresh_token", c.RefreshToken);
}

void from_json(const plinth::storage::RecordJson& j, Config& c) {
  from_json(j, static_cast<plinth::config::Default&>(c));
  from_json(j, static_cast<PublicConfig&>(c));
  plinth::storage::ReadKey(j, "access_token", c.AccessToken);
  plinth::storage::ReadKey(j, "refresh_token", c.RefreshToken);
}

Service::Service(std::string work_dir, const kovobus::Clock& clock)
    : clock_(clock),
      mu_(std::make_shared<std::shared_mutex>()),
      storage_(plinth::storage::New(EmptyConfig(work_dir), work_dir, kFileName)) {}

std::shared_ptr<Service> NewConfigService(std::string work_dir, const kovobus::Clock& clock) {
  return std::make_shared<Service>(std::move(work_dir), clock);
}

kovobus::Result<> Service::Load() {
  std::unique_lock lock(*mu_);
  return storage_->Load();
}

kovobus::Result<> Service::Save() {
  std::shared_lock lock(*mu_);
  return storage_->Save();
}

kovobus::Result<> Service::Reset() {
  std::unique_lock lock(*mu_);
  // The storage reads the defaults over the record in memory, which would keep
  // every key the defaults file leaves out (the tokens, the selected homes) and
  // write it back with the next save. A reset starts from an empty record.
  Config& model = storage_->Model();
  // The old record, tokens and selected homes included, is kept in `previous` for the rollback;
  // only the working directory is carried into the fresh record.
  Config previous = std::exchange(model, EmptyConfig(model.WorkDir));
  auto reset = storage_->Reset();
  // The rollback happens while the exclusive lock is still held, so no reader sees the emptied
  // record of a failed reset.
  if (!reset) model = std::move(previous);
  return reset;
}

std::shared_ptr<plinth::config::DefaultStore> Service::NewDefaultStore() const {
  // The lambda projects the record onto its `Default` base, so the framework store changes only
  // its own fields but saves through this same storage and lock.
  return plinth::config::NewDefaultStoreFromStorage<Config>(
      storage_, [](Config& c) -> plinth::config::Default& { return c; }, clock_, mu_);
}

template <typename F>
auto Service::Read(F&& read) const {
  std::shared_lock lock(*mu_);
  // std::as_const selects the const Model overload, so a reader cannot change the record while it
  // holds only the shared lock.
  return read(std::as_const(*storage_).Model());
}

template <typename F>
kovobus::Result<> Service::Update(bool stamp, F&& change) {
  std::unique_lock lock(*mu_);
  Config& c = storage_->Model();
  // The stamp is written before `change`, so both land in the same save; when the save fails,
  // neither is undone in memory.
  if (stamp) c.ConfiguredAt = kovobus::FormatRFC3339(clock_.Now());
  change(c);
  // The save runs inside the exclusive lock, so another setter cannot slip its change into this
  // write.
  return storage_->Save();
}

kovobus::Nanos Service::ManifestTimeout() const {
  // The text is parsed on every call: a stored "" gives the five-second default, and any text that
  // parses is given as the stored span.
  return Read(
      [](const Config& c) { return DurationOr(c.ManifestTimeout, kDefaultManifestTimeout); });
}
kovobus::Result<> Service::SetManifestTimeout(kovobus::Nanos timeout) {
  return Update(true, [&](Config& c) { c.ManifestTimeout = kovobus::FormatDuration(timeout); });
}

kovobus::Nanos Service::PollingInterval() const {
  return Read(
      [](const Config& c) { return DurationOr(c.PollingInterval, kDefaultPollingInterval); });
}
kovobus::Result<> Service::SetPollingInterval(kovobus::Nanos interval) {
  return Update(true, [&](Config& c) { c.PollingInterval = kovobus::FormatDuration(interval); });
}

std::string Service::EnmiraGqlURL() const {
  return Read([](const Config& c) { return TextOr(c.EnmiraGqlURL, kDefaultEnmiraGqlURL); });
}
kovobus::Result<> Service::SetEnmiraGqlURL(std::string url) {
  return Update(true, [&](Config& c) { c.EnmiraGqlURL = std::move(url); });
}

std::string Service::WSSubscriptionURL() const {
  return Read(
      [](const Config& c) { return TextOr(c.WSSubscriptionURL, kDefaultWSSubscriptionURL); });
}
kovobus::Result<> Service::SetWSSubscriptionURL(std::string url) {
  return Update(true, [&](Config& c) { c.WSSubscriptionURL = std::move(url); });
}

std::string Service::ClientID() const {
  return Read([](const Config& c) { return c.ClientID; });
}
kovobus::Result<> Service::SetClientID(std::string id) {
  return Update(true, [&](Config& c) { c.ClientID = std::move(id); });
}

std::string Service::AccessToken() const {
  return Read([](const Config& c) { return c.AccessToken; });
}
namespace {

// "<redacted>" stands for a token in reports and logs; stored as one, it
// would go to the supplier and lose the real token.
kovobus::Result<> RefusePlaceholder(const std::string& token, std::string_view which) {
  // The comparison is exact, so only the bare placeholder is refused.
  if (token != kovobus::kRedacted) return {};
  return kovobus::Failf("config: \"{}\" is the placeholder the {} report shows, not a token",
                        kovobus::kRedacted, which);
}

}  // namespace

kovobus::Result<> Service::SetAccessToken(std::string token) {
  // The refusal comes before Update, so a refused token leaves the record and configured_at
  // untouched and triggers no save.
  if (auto allowed = RefusePlaceholder(token, "access token"); !allowed) return allowed;
  return Update(true, [&](Config& c) { c.AccessToken = std::move(token); });
}

std::string Service::RefreshToken() const {
  return Read([](const Config& c) { return c.RefreshToken; });
}
kovobus::Result<> Service::SetRefreshToken(std::string token) {
  if (auto allowed = RefusePlaceholder(token, "refresh token"); !allowed) return allowed;
  return Update(true, [&](Config& c) { c.RefreshToken = std::move(token); });
}

std::string Service::TokenExpiresAt() const {
  return Read([](const Config& c) { return c.TokenExpiresAt; });
}
kovobus::Result<> Service::SetTokenExpiresAt(std::string expires_at) {
  return Update(true, [&](Config& c) { c.TokenExpiresAt = std::move(expires_at); });
}

std::string Service::LogLevel() const {
  return Read([](const Config& c) { return c.LogLevel; });
}
kovobus::Result<> Service::SetLogLevel(std::string level) {
  return Update(true, [&](Config& c) { c.LogLevel = std::move(level); });
}

std::vector<std::string> Service::SelectedHomes() const {
  // A list never set and one set to empty both come back empty; callers cannot tell them apart
  // here.
  return Read([](const Config& c) { return c.SelectedHomes.value_or(std::vector<std::string>{}); });
}
kovobus::Result<> Service::SetSelectedHomes(std::vector<std::string> homes) {
  return Update(true, [&](Config& c) { c.SelectedHomes = std::move(homes); });
}

kovobus::Nanos Service::StreamInitialBackoff() const {
  return Read([](const Config& c) {
    return DurationOr(c.Stream.InitialBackoff, kDefaultStreamInitialBackoff);
  });
}
kovobus::Result<> Service::SetStreamInitialBackoff(kovobus::Nanos backoff) {
  return Update(true,
                [&](Config& c) { c.Stream.InitialBackoff = kovobus::FormatDuration(backoff); });
}

kovobus::Nanos Service::StreamRepeatedBackoff() const {
  return Read([](const Config& c) {
    return DurationOr(c.Stream.RepeatedBackoff, kDefaultStreamRepeatedBackoff);
  });
}
kovobus::Result<> Service::SetStreamRepeatedBackoff(kovobus::Nanos backoff) {
  return Update(true,
                [&](Config& c) { c.Stream.RepeatedBackoff = kovobus::FormatDuration(backoff); });
}

kovobus::Nanos Service::StreamFinalBackoff() const {
  return Read([](const Config& c) {
    return DurationOr(c.Stream.FinalBackoff, kDefaultStreamFinalBackoff);
  });
}
kovobus::Result<> Service::SetStreamFinalBackoff(kovobus::Nanos backoff) {
  return Update(true, [&](Config& c) { c.Stream.FinalBackoff = kovobus::FormatDuration(backoff); });
}

std::uint32_t Service::StreamInitialFailureCount() const {
  return Read([](const Config& c) { return c.Stream.InitialFailureCount; });
}
kovobus::Result<> Service::SetStreamInitialFailureCount(std::uint32_t count) {
  return Update(false, [&](Config& c) { c.Stream.InitialFailureCount = count; });
}

std::uint32_t Service::StreamRepeatedFailureCount() const {
  return Read([](const Config& c) { return c.Stream.RepeatedFailureCount; });
}
kovobus::Result<> Service::SetStreamRepeatedFailureCount(std::uint32_t count) {
  return Update(false, [&](Config& c) { c.Stream.RepeatedFailureCount = count; });
}

PublicConfig Service::PublicConfig() const {
  // A plain copy: the record's strings and list are copied with it. The
  // endpoint is kept as the supplier gave it; one that carries the token
  // shows it hidden.
  return Read([](const Config& c) {
    // The cast slices the record to its public part, so neither token is copied into the result.
    config::PublicConfig p = static_cast<const config::PublicConfig&>(c);
    // The stored value is redacted as it stands; an empty setting stays empty here, whereas
    // ShownWSSubscriptionURL first puts the built-in endpoint in its place.
    p.WSSubscriptionURL = kovobus::RedactSecret(p.WSSubscriptionURL, c.AccessToken);
    return p;
  });
}

std::string Service::ShownWSSubscriptionURL() const {
  return Read([](const Config& c) {
    return kovobus::RedactSecret(TextOr(c.WSSubscriptionURL, kDefaultWSSubscriptionURL),
                                 c.AccessToken);
  });
}

plinth::storage::RecordJson Service::Model() const {
  // This goes through to_json for Config, so the snapshot carries both tokens.
  return Read([](const Config& c) { return plinth::storage::RecordJson(c); });
}

// PublicConfig takes and releases the lock itself; the conversion of its copy to JSON happens
// afterwards, outside the lock.
plinth::storage::RecordJson Service::PublicModel() const { return PublicConfig(); }

kovobus::Result<> Service::Migrate() {
  std::unique_lock lock(*mu_);
  Config& c = storage_->Model();
  // The steps are chosen from the record while the exclusive lock is held, so no setter can change
  // it between choosing and applying them.
  auto migrated = c.Migrate(MigrationSteps(c));
  if (!migrated.Status) return migrated.Status;
  // When no step was applied, nothing is saved and an up-to-date file is not rewritten.
  if (migrated.Applied == 0) return {};
  return storage_->Save();
}

}  // namespace enmira::config
