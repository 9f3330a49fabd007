#include "internal/api/graphql.h"

#include <fmt/format.h>

#include <utility>

#include "kovobus/util/json_parse.h"
#include "kovobus/util/redact.h"
#include "kovobus/util/text.h"

namespace enmira::api {
namespace {

using kovobus::Result;
using nlohmann::json;

// How much of an unexpected answer goes into the error text.
constexpr std::size_t kMaxBodyInError = 256;

// A text of the server's as an error may quote it: credentials and the
// request's `secret` hidden, control characters escaped.
std::string Hidden(std::string_view text, const std::string& secret) {
  return kovobus::RedactPeerText(text, secret);
}

// The answer is the server's text: secrets in it are hidden before it is
// cut, so that a cut cannot leave a secret's start unrecognised.
std::string BodyExcerpt(const HttpResponse& response) {
  const std::string text = Hidden(response.body, response.secret);
  if (text.size() <= kMaxBodyInError) return kovobus::Quote(text);
  return kovobus::Quote(std::string_view(text).substr(0, kMaxBodyInError)) + "...";
}

// The messages of a GraphQL `errors` list, in its order.
std::string ErrorMessages(const json& errors, const std::string& secret) {
  std::vector<std::string> messages;
  for (const auto& error : errors) {
    auto message = error.is_object() ? error.find("message") : error.end();
    messages.push_back(message != error.end() && message->is_string()
                           ? Hidden(message->get<std::string>(), secret)
                           : Hidden(error.dump(), secret));
  }
  return fmt::format("{}", fmt::join(messages, "; "));
}

class GraphqlHttpClient final : public GqlClient {
 public:
  GraphqlHttpClient(std::string endpoint, std::shared_ptr<HttpTransport> http)
      : endpoint_(std::move(endpoint)), http_(std::move(http)) {}

  Result<json> Execute(std::stop_token stop, const std::string& document) override {
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint_;
    request.body = json{{"query", document}}.dump();
    request.stop = std::move(stop);
    request.SetHeader("Content-Type", "application/json");
    auto response = http_->RoundTrip(std::move(request));
    if (!response) return kovobus::Fail(kovobus::Wrap(response.error(), "graphql: {}"));
    if (response->status != 200 && response->status != 201) {
      return kovobus::Failf("graphql: unexpected http status {}: {}", response->status,
                            BodyExcerpt(*response));
    }
    if (response->body.empty()) return kovobus::Failf("graphql: empty response body");
    json answer;
    try {
      answer = kovobus::json::ParseBounded<json>(response->body, /*allow_exceptions=*/false);
    } catch (const json::parse_error& e) {
      // Nested too deep; the text quotes nothing of the body.
      return kovobus::Failf("graphql: cannot decode response body: {}", e.what());
    }
    if (!answer.is_object()) {
      return kovobus::Failf("graphql: cannot decode response body: {}", BodyExcerpt(*response));
    }
    if (auto errors = answer.find("errors"); errors != answer.end() && !errors->is_null()) {
      if (!errors->is_array())
        return kovobus::Failf("graphql: malformed errors: {}",
                              Hidden(errors->dump(), response->secret));
      if (!errors->empty()) {
        return kovobus::Failf("graphql: {}", ErrorMessages(*errors, response->secret));
      }
    }
    auto data = answer.find("data");
    return data == answer.end() ? json() : std::move(*data);
  }

 private:
  const std::string endpoint_;
  const std::shared_ptr<HttpTransport> http_;
};

}  // namespace

Result<> GqlClient::Decode(const json& data, const std::function<void(const json&)>& decode) {
  if (data.is_null()) return {};
  if (!data.is_object())
    return kovobus::Failf("graphql: data is {}, not an object", data.type_name());
  try {
    decode(data);
    return {};
  } catch (const std::exception& e) {
    return kovobus::Failf("graphql: cannot decode data: {}", e.what());
  }
}

std::shared_ptr<GqlClient> NewGraphqlHttpClient(std::string endpoint,
                                                std::shared_ptr<HttpTransport> http) {
  return std::make_shared<GraphqlHttpClient>(std::move(endpoint), std::move(http));
}

}  // namespace enmira::api
