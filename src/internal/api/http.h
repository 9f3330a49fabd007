// HTTP requests to the supplier: the request pipeline and its steps.
//
// A request passes through a chain of `HttpTransport`s, outermost first; the
// innermost sends it. The supplier API client's chain is
//
//   AuthAwareTransport -> HeaderFunc -> CurlTransport
//
// (see NewGqlClient): the header step adds the bearer token and the fixed
// headers, the auth-aware step turns a 401 answer into the lost
// authentication state of the app.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace plinth::lifecycle {
class Lifecycle;
}  // namespace plinth::lifecycle

namespace enmira::config {
class Service;
}  // namespace enmira::config

namespace enmira::api {

class GqlClient;

// The User-Agent of every request to the supplier.
inline constexpr std::string_view kUserAgent = "kestrelova-edge-enmira-app";

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Aborts the request when stopped; a default token never stops.
  std::stop_token stop;

  // Sets header `name` (compared without letter case), replacing its value.
  void SetHeader(std::string_view name, std::string value);
  // The value of header `name`; empty when it is not set.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // as the server sent it
  // A credential the request carried (the access token). The answer is
  // data and stays whole; a text quoted from it into an error or a log line
  // has every copy of this hidden first.
  std::string secret;
};

// One step of the pipeline. Implementations are thread-safe.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request (or passes it on) and gives the answer, whatever its
  // status; fails only when no answer arrived.
  virtual kovobus::Result<HttpResponse> RoundTrip(HttpRequest request) = 0;
};

// The header step: reads the access token from the configuration for every
// request. Without one the request is not sent ("transport: empty access
// token"); nor is it when the token holds a control character (a line break
// would let it add headers of its own), or when the destination could expose
// the token (see CheckBearerDestination). Otherwise it sets Cache-Control "no-cache",
// Authorization "Bearer <token>" and the User-Agent, and passes it on.
class HeaderFunc final : public HttpTransport {
 public:
  HeaderFunc(std::shared_ptr<const config::Service> config, std::shared_ptr<HttpTransport> next)
      : config_(std::move(config)), next_(std::move(next)) {}
  kovobus::Result<HttpResponse> RoundTrip(HttpRequest request) override;

 private:
  const std::shared_ptr<const config::Service> config_;
  const std::shared_ptr<HttpTransport> next_;
};

// The auth-aware step: passes the request on; when the answer is a 401 and a
// lifecycle is given, sets the app's connection state "DISCONNECTED" and its
// authentication state "LOST". The answer is returned unchanged either way.
class AuthAwareTransport final : public HttpTransport {
 public:
  AuthAwareTransport(std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle,
                     std::shared_ptr<HttpTransport> next)
      : lifecycle_(std::move(lifecycle)), next_(std::move(next)) {}
  kovobus::Result<HttpResponse> RoundTrip(HttpRequest request) override;

 private:
  const std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle_;
  const std::shared_ptr<HttpTransport> next_;
};

// The supplier's GraphQL client. Reads the endpoint (EnmiraGqlURL) and the
// whole-request timeout (config::RequestTimeout of PollingInterval) from the
// configuration once, now;
// the token is read for every request. `ca_file` is a PEM file of the
// certificate authorities to trust instead of the system's (empty: the
// system's). `lifecycle` may be null.
std::shared_ptr<GqlClient> NewGqlClient(std::shared_ptr<const config::Service> config,
                                        std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle,
                                        std::string ca_file = "");

}  // namespace enmira::api
