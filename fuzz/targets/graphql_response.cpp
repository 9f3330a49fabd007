// The supplier's answers to the adapter's GraphQL queries, through the
// client's own pipeline (the auth-aware and header steps, the GraphQL client,
// the API client) with an in-process transport in place of the HTTPS one.
//
// Input: the body of an answer with HTTP status 200, given to both queries:
// the homes and the live measurement endpoint.
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "internal/api/client.h"
#include "internal/api/graphql.h"
#include "internal/api/http.h"
#include "internal/api/model.h"
#include "internal/config/config.h"
#include "kovobus/util/json_extract.h"
#include "kovobus/util/json_parse.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"
#include "secret_checks.h"

namespace {

using enmira::api::Home;
using nlohmann::json;

// Shaped like a base64 token, with the "/" that some servers escape in JSON.
constexpr std::string_view kToken = "fz/Acc3ss+T0ken";

// The log lines of one run.
class Lines final : public kovobus::log::Output {
 public:
  void Write(std::string_view line) override { text.append(line); }
  std::string text;
};

class Answer final : public enmira::api::HttpTransport {
 public:
  kovobus::Result<enmira::api::HttpResponse> RoundTrip(enmira::api::HttpRequest) override {
    return enmira::api::HttpResponse{200, body, {}};
  }
  std::string body;
};

// The configuration lives in a directory of its own (in memory where the
// machine has one), since a new endpoint is saved at once.
struct World {
  World() {
    const char* shm = "/dev/shm";
    std::string tmpl =
        (std::filesystem::is_directory(shm) ? std::string(shm)
                                            : std::filesystem::temp_directory_path().string()) +
        "/fuzz-graphql-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr, "no temporary directory");
    dir = tmpl;
    config = enmira::config::NewConfigService(dir);
    auto set = config->SetAccessToken(std::string(kToken));
    FUZZ_CHECK(set.has_value(), "{}", set.error().Text());
    answer = std::make_shared<Answer>();
    auto headers = std::make_shared<enmira::api::HeaderFunc>(config, answer);
    auto pipeline = std::make_shared<enmira::api::AuthAwareTransport>(nullptr, headers);
    api = enmira::api::NewClient(
        config, enmira::api::NewGraphqlHttpClient(config->EnmiraGqlURL(), pipeline));
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string dir;
  std::shared_ptr<enmira::config::Service> config;
  std::shared_ptr<Answer> answer;
  std::shared_ptr<enmira::api::Client> api;
};

// An independent reading of an answer by the client's documented rules: an
// object with no errors; in `data`, an absent or null value keeps the
// field's default, any other value of the wrong type fails the query, and
// unknown keys are ignored. nullopt: the query fails.
struct Reading {
  bool ok = true;

  // The member `key` of object `j` when it is present and not null.
  const json* Member(const json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  }
  const json* Object(const json& j, const char* key) {
    const json* v = Member(j, key);
    if (v != nullptr && !v->is_object()) ok = false;
    return ok ? v : nullptr;
  }
  std::string String(const json& j, const char* key) {
    const json* v = Member(j, key);
    if (v == nullptr) return {};
    if (!v->is_string()) ok = false;
    return ok ? v->get<std::string>() : std::string();
  }
  bool Bool(const json& j, const char* key) {
    const json* v = Member(j, key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) ok = false;
    return ok && v->get<bool>();
  }
  int Int(const json& j, const char* key) {
    const json* v = Member(j, key);
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() <= INT_MAX) return v->get<int>();
    } else if (v->is_number_integer()) {
      const auto i = v->get<std::int64_t>();
      if (i >= INT_MIN && i <= INT_MAX) return static_cast<int>(i);
    }
    ok = false;
    return 0;
  }
};

// The `data` object of a successful answer (null when it has none); nullopt
// when the answer fails the query.
std::optional<json> Data(std::string_view body) {
  if (body.empty()) return std::nullopt;
  // Deeper answers are refused whole, whatever part is nested.
  if (!kovobus::json::NestingWithinBound(body)) return std::nullopt;
  json answer = json::parse(body, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  if (auto errors = answer.find("errors"); errors != answer.end() && !errors->is_null()) {
    if (!errors->is_array() || !errors->empty()) return std::nullopt;
  }
  auto data = answer.find("data");
  if (data == answer.end() || data->is_null()) return json();
  if (!data->is_object()) return std::nullopt;
  return std::move(*data);
}

// Every home of the answer that has a live meter, in its order.
std::optional<std::vector<Home>> ExpectedHomes(const std::optional<json>& data) {
  if (!data) return std::nullopt;
  std::vector<Home> homes;
  if (data->is_null()) return homes;
  Reading r;
  const json* viewer = r.Object(*data, "viewer");
  const json* list = viewer != nullptr ? r.Member(*viewer, "homes") : nullptr;
  if (!r.ok) return std::nullopt;
  if (list == nullptr) return homes;
  if (!list->is_array()) return std::nullopt;
  for (const json& item : *list) {
    if (item.is_null()) continue;  // a home with no field set, so no live meter
    if (!item.is_object()) return std::nullopt;
    Home h;
    h.ID = r.String(item, "id");
    h.Type = r.String(item, "type");
    h.AppNickname = r.String(item, "appNickname");
    if (const json* features = r.Object(item, "features")) {
      h.Features.RealTimeConsumptionEnabled = r.Bool(*features, "realTimeConsumptionEnabled");
    }
    if (const json* address = r.Object(item, "address")) {
      h.Address = {r.String(*address, "address1"), r.String(*address, "address2"),
                   r.String(*address, "address3")};
    }
    h.Size = r.Int(item, "size");
    if (!r.ok) return std::nullopt;
    if (h.Features.RealTimeConsumptionEnabled) homes.push_back(std::move(h));
  }
  return homes;
}

// The endpoint of the answer; nullopt when the query fails (an empty one
// fails the call).
std::optional<std::string> ExpectedURL(const std::optional<json>& data) {
  if (!data) return std::nullopt;
  if (data->is_null()) return std::string();
  Reading r;
  const json* viewer = r.Object(*data, "viewer");
  std::string url = viewer != nullptr ? r.String(*viewer, "websocketSubscriptionUrl") : "";
  if (!r.ok) return std::nullopt;
  return url;
}

void CheckError(const kovobus::Error& error, std::string_view call) {
  FUZZ_CHECK(!error.Text().empty(), "{} failed without a text", call);
  FUZZ_CHECK(!fuzz::ShowsSecret(error.Text(), kToken), "{}: the token is in {:?}", call,
             error.Text());
}

}  // namespace

FUZZ_TARGET(graphql_response) {
  static World* world = [] {
    static World w;
    return &w;
  }();

  const std::string_view body = fuzz::AsText(data, size);
  world->answer->body = std::string(body);
  // Every line the calls log, the updated endpoint's too, is kept and checked.
  static const auto lines = std::make_shared<Lines>();
  lines->text.clear();
  const auto previous_output = kovobus::log::SetOutput(lines);
  const auto previous_level = kovobus::log::GetLevel();
  kovobus::log::SetLevel(kovobus::log::Level::kInfo);
  // The answer is read as sent; only texts quoted from it hide the token.
  const std::optional<json> expected = Data(body);

  auto homes = world->api->Homes();
  const auto want_homes = ExpectedHomes(expected);
  FUZZ_CHECK(homes.has_value() == want_homes.has_value(), "homes: {}",
             homes ? "succeeded" : homes.error().Text());
  if (!homes) {
    CheckError(homes.error(), "homes");
  } else {
    FUZZ_CHECK(*homes == *want_homes, "{} homes, {} expected", homes->size(), want_homes->size());
  }

  // Every input starts from the same stored endpoint, so that the line an
  // update logs does not depend on the input before.
  static const std::string first_url = world->config->WSSubscriptionURL();
  if (world->config->WSSubscriptionURL() != first_url) {
    FUZZ_CHECK(world->config->SetWSSubscriptionURL(first_url).has_value(), "endpoint reset");
  }
  const std::string before = world->config->WSSubscriptionURL();
  auto updated = world->api->UpdateSubscriptionURL({});
  const auto want_url = ExpectedURL(expected);
  FUZZ_CHECK(updated.has_value() == (want_url && !want_url->empty()), "subscription url: {}",
             updated ? "succeeded" : updated.error().Text());
  if (!updated) {
    CheckError(updated.error(), "subscription url");
    FUZZ_CHECK(world->config->WSSubscriptionURL() == before, "a failed update stored {:?}",
               world->config->WSSubscriptionURL());
  } else {
    FUZZ_CHECK(world->config->WSSubscriptionURL() == *want_url, "stored {:?}, answered {:?}",
               world->config->WSSubscriptionURL(), *want_url);
  }

  kovobus::log::SetLevel(previous_level);
  kovobus::log::SetOutput(previous_output);
  FUZZ_CHECK(!fuzz::ShowsSecret(lines->text, kToken), "the token is logged: {:?}", lines->text);
  return 0;
}
