/*
 * Implements the header step and the auth-aware step of the request pipeline, and builds the
 * supplier's GraphQL client from them. NewGqlClient builds the chain innermost first: a curl
 * transport, then HeaderFunc around it, then AuthAwareTransport around that. A request therefore
 * runs auth-aware, then header, then curl, and the answer comes back the same way. HeaderFunc
 * reads the token anew for every request and attaches it to a successful answer as its secret, so
 * later error texts can hide it. SetHeader and Header both match names without regard to letter
 * case.
 */
#include "internal/api/http.h"

#include <strings.h>

#include <algorithm>

#include "framework/lifecycle/lifecycle.h"
#include "internal/api/bearer.h"
#include "internal/api/curl_transport.h"
#include "internal/api/graphql.h"
#include "internal/config/config.h"
#include "kovobus/util/redact.h"

namespace enmira::api {
namespace {

// The byte is read as unsigned, so bytes of 0x80 and up, such as those of UTF-8 text, are not
// controls; only 0x00–0x1f and DEL are.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool SameName(std::string_view a, std::string_view b) {
  // The lengths are compared first, so strncasecmp covers the whole of both views, which need not
  // be null-terminated; "content-type" matches "Content-Type", while "Content-Type2" does not.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void HttpRequest::SetHeader(std::string_view name, std::string value) {
  // The first header whose name matches keeps its place and its stored spelling and only gets the
  // new value; a new name is appended. Setting "authorization" after "Authorization" therefore
  // leaves one header.
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const auto& header) { return SameName(header.first, name); });
  if (it != headers.end()) {
    it->second = std::move(value);
  } else {
    headers.emplace_back(std::string(name), std::move(value));
  }
}

std::string HttpRequest::Header(std::string_view name) const {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const auto& header) { return SameName(header.first, name); });
  // An absent header and a header set to an empty value both give an empty string.
  return it != headers.end() ? it->second : std::string();
}

kovobus::Result<HttpResponse> HeaderFunc::RoundTrip(HttpRequest request) {
  // The token is read on each call, so a token stored after the client was built is used by the
  // very next request.
  std::string token = config_->AccessToken();
  if (token.empty()) return kovobus::Failf("transport: empty access token");
  // A line break would end the header and start another one of the token's
  // making; other control characters have no place in a header either.
  if (std::any_of(token.begin(), token.end(), IsControl)) {
    return kovobus::Failf("transport: access token contains a control character");
  }
  if (auto allowed = CheckBearerDestination(request.url); !allowed) {
    return kovobus::Fail(kovobus::Wrap(allowed.error(), "transport: {}"));
  }
  // These headers are set only after the destination check has passed. SetHeader replaces any
  // header of the same name that the caller set, so these values always win.
  request.SetHeader("Cache-Control", "no-cache");
  request.SetHeader("Authorization", "Bearer " + token);
  request.SetHeader("User-Agent", std::string(kUserAgent));
  auto response = next_->RoundTrip(std::move(request));
  // Only an answer carries the secret; a failed round trip returns the lower step's error
  // unchanged.
  if (response) response->secret = std::move(token);
  return response;
}

kovobus::Result<HttpResponse> AuthAwareTransport::RoundTrip(HttpRequest request) {
  auto response = next_->RoundTrip(std::move(request));
  // Only an answer with status 401 changes the states. A failed request, which has no answer, and
  // any other status leave the lifecycle as it is.
  if (response && response->status == 401 && lifecycle_) {
    lifecycle_->SetConnState(std::string(plinth::lifecycle::kConnStateDisconnected));
    lifecycle_->SetAuthState(std::string(plinth::lifecycle::kAuthStateLost));
  }
  return response;
}

std::shared_ptr<GqlClient> NewGqlClient(std::shared_ptr<const config::Service> config,
                                        std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle,
                                        std::string ca_file) {
  std::string endpoint = config->EnmiraGqlURL();
  CurlOptions curl;
  // The timeout is derived from the polling interval once, here; a later change of the interval
  // does not reach this client.
  curl.timeout = config::RequestTimeout(config->PollingInterval());
  curl.ca_file = std::move(ca_file);
  auto https = NewCurlTransport(std::move(curl));
  // Each step holds the next one, so this order fixes the request's path: AuthAwareTransport, then
  // HeaderFunc, then curl.
  auto headers = std::make_shared<HeaderFunc>(std::move(config), std::move(https));
  auto pipeline = std::make_shared<AuthAwareTransport>(std::move(lifecycle), std::move(headers));
  return NewGraphqlHttpClient(std::move(endpoint), std::move(pipeline));
}

}  // namespace enmira::api
